// TlsClient: the server's TLS connections out, to an https:// origin (an
// edge's pulls) and to https:// hooks. Dial connects, makes the handshake
// and checks the peer's certificate (the CA file given, else the system's
// store; the name or IP address dialled must be the certificate's), then
// hands on the plain end of a TlsRelay, so that the HTTP client code is the
// one plain connections use.
//
// Thread-safety: MakeClientContext at start-up; Dial from any thread, its
// callback on a strand of the io_context.

#ifndef HALVEX_TOOLS_SERVER_TLS_CLIENT_H_
#define HALVEX_TOOLS_SERVER_TLS_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>

namespace Halvex {
namespace Server {

// Null after a one-line `error`: a context that verifies peers against
// `caFile` (PEM), or against the system's store when it is empty.
std::shared_ptr<boost::asio::ssl::context> MakeClientContext(
    const std::string& caFile, std::string& error);

// `done` gets the plain end's descriptor (which it owns from then on) and
// an empty reason, or -1 and why not; `timeout` bounds the connect and the
// handshake together.
void DialTls(boost::asio::io_context& ioc,
             std::shared_ptr<boost::asio::ssl::context> context,
             const std::string& host, uint16_t port,
             std::chrono::milliseconds timeout,
             std::function<void(int plain, const std::string& why)> done);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_TLS_CLIENT_H_
