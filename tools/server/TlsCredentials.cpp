/*
 * Loads a certificate chain and its key into a TLS server context and keeps the newest good one
 * for connections to share. MakeContext does all the reading and checking on a context of its own,
 * and Reload puts it in place only if everything passed. Load is a first Reload on a new object,
 * returned only on success, so Current has a context from the start.
 */
#include "TlsCredentials.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>

#include <utility>

namespace Halvex {
namespace Server {
namespace {

namespace ssl = boost::asio::ssl;

// The number in hexadecimal, so 255 gives FF, or "?" if it cannot be converted. Both the BIGNUM
// and the text from BN_bn2hex are allocated by OpenSSL and freed here, after the copy is made.
std::string SerialOf(const X509* certificate) {
  BIGNUM* number =
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
  if (number == nullptr) return "?";
  char* hex = BN_bn2hex(number);
  std::string text = hex != nullptr ? hex : "?";
  OPENSSL_free(hex);
  BN_free(number);
  return text;
}

// A certificate a client would refuse on its dates; empty if none.
std::string DateProblem(const X509* certificate, const std::string& file) {
  // The comparison gives a negative result for a time that has passed and 0 for one it cannot
  // read, so an unreadable end date counts as expired.
  if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) {
    return "the certificate in " + file + " has expired";
  }
  if (X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0) {
    return "the certificate in " + file + " is not valid yet";
  }
  return {};
}

std::shared_ptr<ssl::context> MakeContext(const std::string& certFile,
                                          const std::string& keyFile,
                                          std::string& error,
                                          std::string& serial) {
  // Errors left on this thread by earlier calls would otherwise be reported as the reason for a
  // failure below.
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  context->set_options(ssl::context::default_workarounds |
                       ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use);
  if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    error = "cannot read a certificate from " + certFile + ": " +
            TlsErrorText("unreadable");
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) !=
      1) {
    // The certificate is loaded first, so OpenSSL compares the key with it while loading. The
    // error is only peeked at, which leaves the queue for TlsErrorText when the cause is another.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      error = "the key in " + keyFile + " does not fit the certificate in " +
              certFile;
      return nullptr;
    }
    error = "cannot read a private key from " + keyFile + ": " +
            TlsErrorText("unreadable");
    return nullptr;
  }
  // A key of another type than the certificate, such as RSA beside ECDSA, is not compared while
  // loading and is caught here.
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    error = "the key in " + keyFile + " does not fit the certificate in " +
            certFile;
    return nullptr;
  }
  // Borrowed from the context, so it must not be freed.
  const X509* certificate = SSL_CTX_get0_certificate(native);
  error = DateProblem(certificate, certFile);
  if (!error.empty()) return nullptr;
  serial = SerialOf(certificate);
  return context;
}

}  // namespace

std::string TlsErrorText(const char* fallback) {
  // Takes the oldest queued error, then drops the rest so that they do not show up in a later
  // message.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

TlsCredentials::TlsCredentials(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

std::unique_ptr<TlsCredentials> TlsCredentials::Load(
    const std::string& certFile, const std::string& keyFile,
    std::string& error) {
  std::unique_ptr<TlsCredentials> credentials(
      new TlsCredentials(certFile, keyFile));
  std::string serial;
  if (!credentials->Reload(error, serial)) return nullptr;
  return credentials;
}

std::shared_ptr<ssl::context> TlsCredentials::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

bool TlsCredentials::Reload(std::string& error, std::string& serial) {
  // The files are read without the mutex, so Current does not wait for the disk. The context and
  // its serial then change under one lock, and a failure touches neither.
  std::shared_ptr<ssl::context> next =
      MakeContext(certFile_, keyFile_, error, serial);
  if (!next) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(next);
  serial_ = serial;
  return true;
}

std::string TlsCredentials::Serial() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serial_;
}

}  // namespace Server
}  // namespace Halvex
