// TlsRelay: one TLS connection relayed to a local socket pair, for the TLS
// front (accepted connections) and TlsClient (dialled ones). Once its
// handshake is made, Relay makes the pair and copies both ways: what the
// peer sends to the pair's plain end, what the plain end writes to the peer.
// One read waits for its write, so back-pressure passes through the
// sockets' buffers; nothing else is buffered. The plain end closing ends
// the TLS side with close_notify (bounded); the peer ending shuts the
// plain end's reading side; a failed write closes both.
//
// Thread-safety: every operation on the connection's strand (the socket's
// executor). It lives as long as a handler holds it.

#ifndef HALVEX_TOOLS_SERVER_TLS_RELAY_H_
#define HALVEX_TOOLS_SERVER_TLS_RELAY_H_

#include <array>
#include <memory>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace Halvex {
namespace Server {

class TlsRelay : public std::enable_shared_from_this<TlsRelay> {
 public:
  // One read's worth: a full TLS record's payload.
  static constexpr size_t ChunkBytes = 16 * 1024;

  TlsRelay(std::shared_ptr<boost::asio::ssl::context> context,
           boost::asio::ip::tcp::socket socket);

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& Tls() { return tls_; }
  // A timer on the strand, for the handshake's bound.
  boost::asio::steady_timer& Timer() { return timer_; }

  // After the handshake: the plain end's descriptor (the caller owns it),
  // or -1 when no pair could be made (everything is closed then).
  int Relay();
  void CloseAll();

 private:
  using Chunk = std::array<char, ChunkBytes>;
  template <typename From, typename To>
  void Pump(From& from, To& to, Chunk& chunk, void (TlsRelay::*atEnd)());
  void PeerDone();
  void ShutDownTls();

  // Held for the connection's life: a reload does not touch it.
  const std::shared_ptr<boost::asio::ssl::context> context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls_;
  boost::asio::local::stream_protocol::socket local_;
  boost::asio::steady_timer timer_;
  Chunk up_{};    // peer to plain end
  Chunk down_{};  // plain end to peer
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_TLS_RELAY_H_
