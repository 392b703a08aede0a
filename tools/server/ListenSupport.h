// ListenSupport: what every TCP listener of the server does the same way:
// bind and listen on ADDR:PORT, and name a socket's ends in logs and in its
// "listening on" line.
//
// Thread-safety: plain functions on sockets the caller owns.

#ifndef HALVEX_TOOLS_SERVER_LISTEN_SUPPORT_H_
#define HALVEX_TOOLS_SERVER_LISTEN_SUPPORT_H_

#include <cstdint>
#include <string>

#include <boost/asio.hpp>

namespace Halvex {
namespace Server {

enum class BindResult { Listening, NotAnAddress, Failed };

// Opens, binds and listens; otherwise a one-line `error` that starts with
// `what` ("cannot listen for RTMP on ADDR:PORT: ...").
inline BindResult BindAndListen(boost::asio::ip::tcp::acceptor& acceptor,
                                const std::string& host, uint16_t port,
                                const std::string& what, std::string& error) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    error = "'" + host + "' is not an IP address";
    return BindResult::NotAnAddress;
  }
  const asio::ip::tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error =
        what + " " + host + ":" + std::to_string(port) + ": " + ec.message();
    return BindResult::Failed;
  }
  return BindResult::Listening;
}

// "ADDR:PORT" or "[V6ADDR]:PORT"; "?" if the socket has none.
inline std::string EndpointText(
    const boost::asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

inline std::string LocalEndpointText(
    const boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  return ec ? "?" : EndpointText(endpoint);
}

inline std::string PeerText(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? "?" : EndpointText(endpoint);
}

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_LISTEN_SUPPORT_H_
