// HttpServer: the server's HTTP/1.1 side on Boost.Beast: the listener, one
// session per connection, the publish and play sessions, the pages, and
// the edge's pulls from its origin.
//
// Every connection owns its socket. A viewer owns a ViewerQueue bounded in
// bytes, filled by the observer and drained by the session's writes; a
// publisher's body goes through a bounded ByteQueue to its Ingest thread,
// and the session stops reading while that queue is full. No thread that
// serves the service's observer ever waits for a socket.
//
// Thread-safety: construct, Listen and Run on one thread. Run returns after
// SIGINT or SIGTERM once every connection is closed and every ingest has
// ended.

#ifndef HALVEX_TOOLS_SERVER_HTTP_SERVER_H_
#define HALVEX_TOOLS_SERVER_HTTP_SERVER_H_

#include <memory>
#include <string>

#include "Halvex/LiveMediaService.h"
#include "ServerCounters.h"
#include "ServerOptions.h"
#include "StreamRegistry.h"

namespace Halvex {
namespace Server {

class HttpServer {
 public:
  HttpServer(const ServerOptions& options, LiveMediaService& service,
             StreamRegistry& registry, ServerCounters& counters);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  enum class ListenResult { Listening, NotAnAddress, Failed };
  // Binds the listener; otherwise a one-line `error`: NotAnAddress for an
  // --http address that is no IP address (bad usage), Failed for one that
  // cannot be bound (in use, not this machine's).
  ListenResult Listen(std::string& error);
  // The address and port actually bound, as "ADDR:PORT".
  std::string Endpoint() const;

  // Serves until SIGINT or SIGTERM, then closes every connection, stops
  // every publish and pull, and returns.
  void Run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_SERVER_H_
