// HttpListener: the --http listening socket and its accept loop. Each
// accepted connection becomes an HttpSession on a strand of its own; one
// beyond --max-connections is answered 503 and closed. A turn of the
// accept handler takes every pending connection (up to AcceptBurst), so a
// crowd joins at the pace of the kernel, not one per trip through the
// io_context.
//
// --max-connections-per-address counts the connections still sending their
// request header; one whose header already waits in the socket when it is
// accepted is not among them (in a burst, it has had no turn to be read,
// and its client holds the server waiting for nothing); one over the limit
// is looked at again after HeaderGrace before it is refused. Out of file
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
#include <cstddef>
#include <string>

#include "HttpConnection.h"

namespace Halvex {
namespace Server {

class HttpListener {
 public:
  enum class ListenResult { Listening, NotAnAddress, Failed };
  static constexpr auto DescriptorBackoff = std::chrono::milliseconds(100);
  // How long a connection over its address's limit may take to show its
  // header before it is refused.
  static constexpr auto HeaderGrace = std::chrono::milliseconds(100);
  // Pending connections taken in one turn of the accept handler.
  static constexpr size_t AcceptBurst = 256;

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
  // `lookedAgain`: the second look at one over its address's limit.
  void StartSession(tcp::socket socket, std::string peer,
                    bool lookedAgain = false);

 private:
  void OnAccept(error_code ec, tcp::socket socket);
  // False when out of descriptors: accepting backs off.
  bool AcceptPending();
  static std::string PeerText(const tcp::socket& socket);
  void LookAgain(tcp::socket socket, std::string peer);
  bool HeaderAlreadyIn(tcp::socket& socket);
  void BackOff(error_code ec);

  HttpContext& context_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;  // on the acceptor's strand
  bool starved_ = false;        // in an episode without descriptors
  std::string peek_;            // on the acceptor's strand
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_LISTENER_H_
