#include "HttpListener.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string_view>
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
  // Lets OnAccept take what else is pending without blocking.
  if (!ec) acceptor_.non_blocking(true, ec);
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
  if (!ec) {
    std::string peer = PeerText(socket);
    StartSession(std::move(socket), std::move(peer));
  }
  if (AcceptPending()) Accept();
}

// A crowd joining at once: every pending connection in this turn rather
// than one per trip through the io_context, up to a bound so that a flood
// cannot hold this strand forever.
bool HttpListener::AcceptPending() {
  for (size_t taken = 0; taken < AcceptBurst && !context_.stopping.load();
       ++taken) {
    error_code ec;
    tcp::socket next(asio::make_strand(context_.ioc));
    acceptor_.accept(next, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The backlog is empty: a shortage of descriptors is over only then,
      // not at the first connection a freed descriptor lets in.
      if (starved_) {
        starved_ = false;
        Log("accept: descriptors are free again");
      }
      break;
    }
    if (ec == asio::error::no_descriptors ||
        ec == error_code(ENFILE, asio::error::get_system_category())) {
      BackOff(ec);
      return false;
    }
    if (ec) break;
    std::string peer = PeerText(next);
    StartSession(std::move(next), std::move(peer));
  }
  return true;
}

std::string HttpListener::PeerText(const tcp::socket& socket) {
  error_code unknown;
  const tcp::endpoint peer = socket.remote_endpoint(unknown);
  return unknown
             ? "?"
             : peer.address().to_string() + ":" + std::to_string(peer.port());
}

void HttpListener::StartSession(tcp::socket socket, std::string peer,
                                bool lookedAgain) {
  const std::string address = AddressOf(peer);
  // Only a connection still sending its header holds one of its address's
  // places: one accepted in a burst may have had no turn to read it yet.
  const bool headerIn = HeaderAlreadyIn(socket);
  PeerLimits::Slot slot;
  if (!headerIn)
    slot = context_.peers.Take(PeerLimits::Kind::Connection, address);
  if (!headerIn && !slot && !lookedAgain)
    return LookAgain(std::move(socket), std::move(peer));
  auto session = std::make_shared<HttpSession>(context_, std::move(socket),
                                               std::move(peer));
  if (context_.server.counters.connections.load() >
      context_.server.options.maxConnections) {
    session->RefuseOverLimit();
  } else if (!slot && !headerIn) {
    session->RefuseOverLimit(
        "too many connections from your address "
        "(--max-connections-per-address)\n");
  } else {
    session->Start(std::move(slot));
  }
}

// A crowd that connects faster than the server reads its headers: the
// header of a connection over its address's limit may be on its way, so it
// is judged again after HeaderGrace, holding no place meanwhile.
void HttpListener::LookAgain(tcp::socket socket, std::string peer) {
  auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor());
  auto held = std::make_shared<tcp::socket>(std::move(socket));
  timer->expires_after(HeaderGrace);
  timer->async_wait([this, timer, held, peer](error_code ec) {
    if (ec || context_.stopping.load()) return;
    StartSession(std::move(*held), peer, true);
  });
}

// Whether the whole request header waits in the socket already; looked at,
// not read, so the session reads it as usual.
bool HttpListener::HeaderAlreadyIn(tcp::socket& socket) {
  peek_.resize(context_.server.options.maxHeaderBytes);
  const ssize_t n = ::recv(socket.native_handle(), &peek_[0], peek_.size(),
                           MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  return std::string_view(peek_.data(), static_cast<size_t>(n))
             .find("\r\n\r\n") != std::string_view::npos;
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
