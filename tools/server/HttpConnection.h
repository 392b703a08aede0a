// HttpConnection: what one HTTP connection is made of, handed whole from
// the request session to the role the request asks for (publisher,
// viewer): the stream, the read buffer, which may already hold body bytes,
// and the parser that has read the header. Moving the three together is
// what keeps a body's first bytes from being lost at the hand-off.
//
// HttpContext: what every HTTP role shares; it outlives every handler of
// its io_context (HttpServer's contract), so roles hold it by reference.
//
// Thread-safety: a connection belongs to one role at a time and is used on
// its stream's strand only.

#ifndef HALVEX_TOOLS_SERVER_HTTP_CONNECTION_H_
#define HALVEX_TOOLS_SERVER_HTTP_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ConnectionSet.h"
#include "Operations.h"
#include "HlsStreams.h"
#include "PeerLimits.h"
#include "PublishSeam.h"
#include "ServerContext.h"
#include "ServerCounters.h"
#include "SnapshotCache.h"
#include "ViewerSeam.h"
#include "ViewerShards.h"

namespace Halvex {
namespace Server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

using RequestParser = http::request_parser<http::buffer_body>;

struct HttpContext {
  ServerContext server;
  asio::io_context& ioc;
  ConnectionSet& connections;
  PublishSeam& publishing;
  ViewerSeam& viewing;
  const std::atomic<bool>& stopping;
  SnapshotCache& snapshots;
  const Operations& operations;
  HlsStreams& hls;
  PeerLimits& peers;
  ViewerShards& shards;
};

struct HttpConnection {
  HttpConnection(ServerCounters& counters, tcp::socket socket);
  // A socket whose far end is not the client (a TLS front's pair): the
  // client's "ADDR:PORT" comes with it.
  HttpConnection(ServerCounters& counters, tcp::socket socket,
                 std::string peer);

  CountedConnection counted;
  beast::tcp_stream stream;
  const std::string peer;  // "ADDR:PORT", for the log
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  unsigned version = 11;   // of the request being answered
  bool keepAlive = false;  // after the answer, read the next request
  bool head = false;       // a HEAD request: answers carry no body
  // Its place among its address's connections still sending a header.
  PeerLimits::Slot peerSlot;

  // Half-closes, then closes; idempotent.
  void Close();
  bool Closed() const { return closed_; }

 private:
  bool closed_ = false;
};

std::chrono::milliseconds Millis(double seconds);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_CONNECTION_H_
