// HttpListener: the --http listening socket and its accept loop. Each
// accepted connection becomes an HttpSession on a strand of its own; one
// beyond --max-connections is answered 503 and closed.
//
// Thread-safety: Listen and Endpoint on the thread that builds the server;
// Accept once, then Close from any thread (it runs on the acceptor's
// strand, as the accept handler does).

#ifndef HALVEX_TOOLS_SERVER_HTTP_LISTENER_H_
#define HALVEX_TOOLS_SERVER_HTTP_LISTENER_H_

#include <chrono>
#include <string>

#include "HttpConnection.h"

namespace Halvex {
namespace Server {

class HttpListener {
 public:
  enum class ListenResult { Listening, NotAnAddress, Failed };

  explicit HttpListener(HttpContext& context);

  // Binds --http; otherwise a one-line `error`: NotAnAddress for an address
  // that is no IP address (bad usage), Failed for one that cannot be bound.
  ListenResult Listen(std::string& error);
  // The address and port actually bound, as "ADDR:PORT" ("[V6]:PORT").
  std::string Endpoint() const;

  void Accept();
  void Close();

 private:
  void OnAccept(error_code ec, tcp::socket socket);
  // Out of descriptors: accepting again at once would fail at once, so
  // the listener waits, longer each time up to MaxBackoff, and says so once
  // per episode.
  void BackOff(const error_code& ec);

  static constexpr std::chrono::milliseconds FirstBackoff{10};
  static constexpr std::chrono::milliseconds MaxBackoff{1000};

  HttpContext& context_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoffTimer_;            // on the acceptor's strand
  std::chrono::milliseconds backoff_{0};       // 0: not backing off
  uint64_t refusedInEpisode_ = 0;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_LISTENER_H_
