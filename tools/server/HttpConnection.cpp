/*
 * Sets up a connection counted as HTTP, names its peer, closes it once, and turns seconds into
 * milliseconds.
 */
#include "HttpConnection.h"

namespace Halvex {
namespace Server {
namespace {

std::string PeerOf(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

// The peer is read from the stream, not from the moved-from argument, so `stream` must stay
// declared before `peer`.
HttpConnection::HttpConnection(ServerCounters& counters, tcp::socket socket)
    : counted(counters, Protocol::Http),
      stream(std::move(socket)),
      peer(PeerOf(stream.socket())) {}

HttpConnection::HttpConnection(ServerCounters& counters, tcp::socket socket,
                               std::string peerText)
    : counted(counters, Protocol::Http),
      stream(std::move(socket)),
      peer(std::move(peerText)) {}

void HttpConnection::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// Truncates toward zero: 0.0015 gives 1 ms, and anything under 0.001 gives 0.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

}  // namespace Server
}  // namespace Halvex
