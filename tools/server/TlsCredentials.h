// TlsCredentials: the server's certificate and key (--tls-cert, --tls-key)
// as a TLS context for new connections, TLS 1.2 and later only. A load
// refuses a file that cannot be read, a key that does not fit the
// certificate, and a certificate that has expired or is not valid yet;
// Reload (SIGHUP) keeps the context it has when the new files are refused.
//
// A connection holds the context it started with for its whole life, so a
// reload changes what new connections see and leaves open ones as they are.
//
// Thread-safety: Current and Reload may be called from any thread.

#ifndef HALVEX_TOOLS_SERVER_TLS_CREDENTIALS_H_
#define HALVEX_TOOLS_SERVER_TLS_CREDENTIALS_H_

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace Halvex {
namespace Server {

class TlsCredentials {
 public:
  // Null after a one-line `error` that names the file and the reason.
  static std::unique_ptr<TlsCredentials> Load(const std::string& certFile,
                                              const std::string& keyFile,
                                              std::string& error);

  // The context for a connection that starts now; never null.
  std::shared_ptr<boost::asio::ssl::context> Current() const;
  // Reads both files again. False after a one-line `error`, the current
  // context being kept; true with `serial` of the new certificate.
  bool Reload(std::string& error, std::string& serial);
  // The certificate's serial number in hex, for the log.
  std::string Serial() const;

 private:
  TlsCredentials(std::string certFile, std::string keyFile);

  const std::string certFile_;
  const std::string keyFile_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;  // guarded by mutex_
  std::string serial_;                                  // guarded by mutex_
};

// OpenSSL's reason for the last error on this thread, or `fallback`; the
// thread's error queue is emptied.
std::string TlsErrorText(const char* fallback);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_TLS_CREDENTIALS_H_
