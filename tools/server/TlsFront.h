// TlsFront: a TLS listener in front of a plain one (--https before the
// HTTP side). It accepts, makes the TLS handshake within the header
// timeout, then relays the decrypted bytes through a local socket pair and
// hands the pair's other end, with the client's real address, to the same
// session start the plain listener uses. Every role behind it is the one
// plain connections get, unchanged; the cost is a copy of every byte
// through the pair (measured in bench/server).
//
// A connection still in its handshake counts against --max-connections and
// holds one of its address's places (--max-connections-per-address); over
// either, it is closed at once. A client that does not speak TLS 1.2 or
// later, or not at all, is closed without an answer.
//
// Thread-safety: Listen and Endpoint on the thread that builds the server;
// Accept once, then Close from any thread. The hand-off is called on the
// io_context's threads.

#ifndef HALVEX_TOOLS_SERVER_TLS_FRONT_H_
#define HALVEX_TOOLS_SERVER_TLS_FRONT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "ListenSupport.h"
#include "PeerLimits.h"
#include "ServerCounters.h"
#include "TlsCredentials.h"

namespace Halvex {
namespace Server {

class TlsFront {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // The plain end's descriptor, which the callee owns from then on (and
  // adopts on an io_context of its choice), and the client's "ADDR:PORT".
  using HandOff = std::function<void(int plain, std::string peer)>;

  struct Settings {
    std::string what;  // "https", "rtmps": for the log and errors
    size_t maxConnections = 0;
    double handshakeSeconds = 10.0;
    bool verbose = false;
  };

  TlsFront(boost::asio::io_context& ioc, TlsCredentials& credentials,
           PeerLimits& peers, ServerCounters& counters, Settings settings,
           HandOff handOff);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  BindResult Listen(const std::string& host, uint16_t port, std::string& error);
  std::string Endpoint() const;

  void Accept();
  void Close();

  struct Shared;

 private:
  void OnAccept(boost::system::error_code ec, Socket socket);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_;  // on the acceptor's strand
  std::shared_ptr<Shared> shared_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_TLS_FRONT_H_
