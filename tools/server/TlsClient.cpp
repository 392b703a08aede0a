/*
 * Opens outgoing TLS connections and reports each as a plain descriptor or a reason for failure. A
 * Dial goes through name check, resolve, connect, handshake and relay, each step started by the
 * handler of the one before, with one timer over them all. Every failure and the success end in
 * Finish, which calls the callback once. The context from MakeClientContext makes the handshake
 * verify the peer, and Dial adds the name it must match.
 */
#include "TlsClient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

#include <boost/asio/ssl.hpp>

#include "TlsCredentials.h"
#include "TlsRelay.h"

namespace Halvex {
namespace Server {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One attempt to connect. Nobody else owns it: the pending handlers hold shared pointers to it,
// and it goes when the last of them is done.
class Dial : public std::enable_shared_from_this<Dial> {
 public:
  using Done = std::function<void(int, const std::string&)>;

  Dial(asio::io_context& ioc, std::shared_ptr<ssl::context> context, Done done)
      : resolver_(asio::make_strand(ioc)),
        relay_(std::make_shared<TlsRelay>(
            std::move(context), tcp::socket(resolver_.get_executor()))),
        done_(std::move(done)) {}

  void Start(const std::string& host, uint16_t port,
             std::chrono::milliseconds timeout) {
    // The expected name must be set before the handshake, which checks it. A failure here calls
    // done before Start returns.
    if (!Expect(host)) return Finish(-1, "cannot check the name " + host);
    auto self = shared_from_this();
    relay_->Timer().expires_after(timeout);
    // On expiry the flag is set first, then whatever step is pending is made to fail; its handler
    // calls Finish, which reads the flag. A cancelled timer arrives with an error and does
    // nothing.
    relay_->Timer().async_wait([self](error_code ec) {
      if (!ec) {
        self->timedOut_ = true;
        self->resolver_.cancel();
        self->relay_->CloseAll();
      }
    });
    resolver_.async_resolve(
        host, std::to_string(port),
        [self](error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->Finish(-1, "cannot resolve: " + ec.message());
          asio::async_connect(self->relay_->Tls().lowest_layer(), results,
                              [self](error_code failed, const tcp::endpoint&) {
                                if (failed) {
                                  return self->Finish(-1, "cannot connect: " +
                                                              failed.message());
                                }
                                self->Handshake();
                              });
        });
  }

 private:
  // The name (for SNI too) or the IP address the certificate must show.
  bool Expect(const std::string& host) {
    SSL* native = relay_->Tls().native_handle();
    error_code ec;
    // Only the error code matters: it tells whether the host parses as an IP address. An address
    // is matched against the certificate's IP entries and sent without SNI, which carries host
    // names only.
    asio::ip::make_address(host, ec);
    if (!ec) {
      return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native),
                                           host.c_str()) == 1;
    }
    // SSL_set_tlsext_host_name, without the macro's C cast.
    return SSL_ctrl(native, SSL_CTRL_SET_TLSEXT_HOSTNAME,
                    TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(host.c_str())) == 1 &&
           SSL_set1_host(native, host.c_str()) == 1;
  }

  void Handshake() {
    auto self = shared_from_this();
    relay_->Tls().async_handshake(
        ssl::stream_base::client, [self](error_code ec) {
          if (ec) {
            // A rejected certificate leaves its own verdict, which says more than the general
            // handshake error. The verdict stays X509_V_OK when the handshake failed for another
            // reason, and then the error's text is used.
            const long verdict =
                SSL_get_verify_result(self->relay_->Tls().native_handle());
            return self->Finish(
                -1, verdict != X509_V_OK
                        ? std::string("the certificate is not trusted: ") +
                              X509_verify_cert_error_string(verdict)
                        : "TLS handshake: " + ec.message());
          }
          // The timer stops before the relay starts, or its expiry would close a connection
          // already handed on.
          self->relay_->Timer().cancel();
          const int plain = self->relay_->Relay();
          self->Finish(plain, plain < 0 ? "no socket pair" : "");
        });
  }

  // The callback is moved out before it is called, so a later Finish finds none and returns. After
  // a timeout the pending step fails as cancelled, so the reason is replaced by the timeout; a
  // descriptor that was obtained is still delivered.
  void Finish(int plain, const std::string& why) {
    if (!done_) return;
    Done done = std::move(done_);
    done_ = nullptr;
    if (plain < 0) relay_->CloseAll();
    done(plain, timedOut_ && plain < 0 ? "no answer in time" : why);
  }

  // Declared before relay_, whose socket is built on this resolver's strand.
  tcp::resolver resolver_;
  const std::shared_ptr<TlsRelay> relay_;
  Done done_;
  bool timedOut_ = false;
};

}  // namespace

std::shared_ptr<ssl::context> MakeClientContext(const std::string& caFile,
                                                std::string& error) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(native)
                                    : SSL_CTX_load_verify_locations(
                                          native, caFile.c_str(), nullptr);
  if (loaded != 1) {
    error = caFile.empty() ? "cannot load the system's certificate store"
                           : "cannot read CA certificates from " + caFile +
                                 ": " + TlsErrorText("unreadable");
    return nullptr;
  }
  // Without this a client context would accept any certificate, and the name set by Dial would not
  // be enforced.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

void DialTls(asio::io_context& ioc, std::shared_ptr<ssl::context> context,
             const std::string& host, uint16_t port,
             std::chrono::milliseconds timeout,
             std::function<void(int, const std::string&)> done) {
  std::make_shared<Dial>(ioc, std::move(context), std::move(done))
      ->Start(host, port, timeout);
}

}  // namespace Server
}  // namespace Halvex
