// HttpServer: the server's HTTP/1.1 side on Boost.Beast, put together: the
// listener, the connection set, the publish and viewer seams, an edge's
// pulls, and the stop.
//
// Who does what (each in its own file): HttpListener accepts; HttpSession
// reads a request and answers the small ones through ResponseWriter; a
// publish becomes an HttpPublisher, a play an HttpViewer; an edge's pulls
// are EdgeOrigin's, each an OriginPull. Every connection owns its socket; a
// viewer's bytes wait in its bounded ViewerQueue, a publisher's in the
// bounded ByteQueue of its claim, and no thread that serves the service's
// observer ever waits for a socket.
//
// Lifetime: every role holds the shared parts (HttpContext) by reference,
// and its own handlers own it. The parts outlive the io_context's handlers:
// they are members declared before the io_context, or destroyed only after
// it has stopped and every ingest has been joined.
//
// Stopping, on SIGINT or SIGTERM: the listener closes, every connection and
// pull is asked to close and every ingest to end (the other protocols'
// too); Run returns as soon as the last connection and the last ingest are
// gone and the end hook has answered for every publish (each says so;
// nothing polls), or after StopGrace, whatever is still open then being
// dropped.
//
// Thread-safety: construct, Listen and Run on one thread.

#ifndef HALVEX_TOOLS_SERVER_HTTP_SERVER_H_
#define HALVEX_TOOLS_SERVER_HTTP_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "Halvex/LiveMediaService.h"
#include "Operations.h"
#include "PublishSeam.h"
#include "ServerCounters.h"
#include "ServerOptions.h"
#include "StreamRegistry.h"

namespace Halvex {
namespace Server {

class HttpServer {
 public:
  // `operations`: the recorder and the control API's token, if any; they
  // outlive the server.
  HttpServer(const ServerOptions& options, LiveMediaService& service,
             StreamRegistry& registry, ServerCounters& counters,
             const Operations& operations = {});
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
  // With --https (and operations.tls): binds the TLS listener, the same
  // results as Listen; Listening without --https.
  ListenResult ListenTls(std::string& error);
  // The TLS listener's "ADDR:PORT"; empty without one.
  std::string TlsEndpoint() const;
  // With --rtmps: binds a TLS listener that hands each decrypted stream's
  // descriptor (which the callee owns) and the client's "ADDR:PORT" to
  // `handOff`, on this server's threads. Listening without --rtmps.
  ListenResult ListenRtmps(std::function<void(int, std::string)> handOff,
                           std::string& error);
  std::string RtmpsEndpoint() const;

  // Gives `seam` (another protocol's) the same publish hooks as HTTP's:
  // the same URLs, timeout and /metrics counts. Their calls run on this
  // server's threads, so a slow back end holds none of the other
  // protocol's; a call made once Run has returned is never answered. The
  // server outlives the seam.
  void LendHooks(PublishSeam& seam) const;
  // Lends `seam` what HTTP's own publishes get besides: each stream it
  // claims is packaged for LL-HLS. Before the seam's first publish.
  void LendPackager(PublishSeam& seam);
  // The server's stop stops `seam`'s publishes as well (another protocol's,
  // whose listener may stop them too), and Run returns only once they have
  // ended and the end hook has answered for each, within StopGrace. Call
  // before Run; the server outlives the seam.
  void StopWith(PublishSeam& seam);

  // Serves until SIGINT or SIGTERM, then closes every connection, stops
  // every publish and pull, and returns.
  void Run();

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_SERVER_H_
