// HttpListener: the --http listening socket and its accept loop. Each
// accepted connection becomes an HttpSession on a strand of its own; one
// beyond --max-connections is answered 503 and closed. Out of file
// descriptors (EMFILE, ENFILE), accepting pauses for DescriptorBackoff at a
// time, the pending connections waiting in the backlog, and the log says so
// once when it starts and once when it is over.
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
  static constexpr auto DescriptorBackoff = std::chrono::milliseconds(100);

  explicit HttpListener(HttpContext& context);

  // Binds --http; otherwise a one-line `error`: NotAnAddress for an address
  // that is no IP address (bad usage), Failed for one that cannot be bound.
  ListenResult Listen(std::string& error);
  // The address and port actually bound, as "ADDR:PORT" ("[V6]:PORT").
  std::string Endpoint() const;

  void Accept();
  void Close();
  // Starts a session on a socket accepted elsewhere (a TLS front's plain
  // end), under the same limits; `peer` is the client's "ADDR:PORT".
  void StartSession(tcp::socket socket, std::string peer);

 private:
  void OnAccept(error_code ec, tcp::socket socket);
  void BackOff(error_code ec);

  HttpContext& context_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;  // on the acceptor's strand
  bool starved_ = false;        // in an episode without descriptors
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_LISTENER_H_
