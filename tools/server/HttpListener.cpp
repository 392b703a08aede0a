#include "HttpListener.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "HttpSession.h"
#include "ServerLog.h"

namespace Halvex {
namespace Server {

HttpListener::HttpListener(HttpContext& context)
    : context_(context),
      acceptor_(asio::make_strand(context.ioc)),
      backoff_(acceptor_.get_executor()) {}

HttpListener::ListenResult HttpListener::Listen(std::string& error) {
  const ServerOptions& options = context_.server.options;
  error_code ec;
  const auto address = asio::ip::make_address(options.httpAddress, ec);
  if (ec) {
    error = "--http: '" + options.httpAddress + "' is not an IP address";
    return ListenResult::NotAnAddress;
  }
  const tcp::endpoint endpoint(address, options.httpPort);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + options.httpAddress + ":" +
            std::to_string(options.httpPort) + ": " + ec.message();
    return ListenResult::Failed;
  }
  return ListenResult::Listening;
}

std::string HttpListener::Endpoint() const {
  error_code ec;
  const tcp::endpoint local = acceptor_.local_endpoint(ec);
  if (ec) return "?";
  const std::string address = local.address().is_v6()
                                  ? "[" + local.address().to_string() + "]"
                                  : local.address().to_string();
  return address + ":" + std::to_string(local.port());
}

void HttpListener::Accept() {
  // The listener lives as long as the server's io_context (HttpServer).
  acceptor_.async_accept(asio::make_strand(context_.ioc),
                         [this](error_code ec, tcp::socket socket) {
                           OnAccept(ec, std::move(socket));
                         });
}

void HttpListener::Close() {
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  });
}

void HttpListener::OnAccept(error_code ec, tcp::socket socket) {
  if (context_.stopping.load() || ec == asio::error::operation_aborted) return;
  // EMFILE, and ENFILE by value: comparing with an error condition calls
  // into the category, which UBSan's vptr check trips over in Boost 1.74.
  if (ec == asio::error::no_descriptors ||
      ec == error_code(ENFILE, asio::error::get_system_category())) {
    return BackOff(ec);
  }
  if (starved_) {
    starved_ = false;
    Log("accept: descriptors are free again");
  }
  if (!ec) {
    error_code unknown;
    const tcp::endpoint peer = socket.remote_endpoint(unknown);
    std::string text = unknown ? "?"
                               : peer.address().to_string() + ":" +
                                     std::to_string(peer.port());
    StartSession(std::move(socket), std::move(text));
  }
  Accept();
}

void HttpListener::StartSession(tcp::socket socket, std::string peer) {
  PeerLimits::Slot slot =
      context_.peers.Take(PeerLimits::Kind::Connection, AddressOf(peer));
  auto session = std::make_shared<HttpSession>(context_, std::move(socket),
                                               std::move(peer));
  if (context_.server.counters.connections.load() >
      context_.server.options.maxConnections) {
    session->RefuseOverLimit();
  } else if (!slot) {
    session->RefuseOverLimit(
        "too many connections from your address "
        "(--max-connections-per-address)\n");
  } else {
    session->Start(std::move(slot));
  }
}

// Out of file descriptors: the pending connections wait in the backlog
// until one is free; trying again at once would only spin.
void HttpListener::BackOff(error_code ec) {
  if (!starved_) {
    starved_ = true;
    Log("accept: " + ec.message() +
        "; accepting pauses until descriptors are free");
  }
  backoff_.expires_after(DescriptorBackoff);
  backoff_.async_wait([this](error_code waitError) {
    if (!waitError && !context_.stopping.load()) Accept();
  });
}

}  // namespace Server
}  // namespace Halvex
