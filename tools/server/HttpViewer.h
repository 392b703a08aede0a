// HttpViewer: a GET /live/NAME.ts once its viewer place is taken. It waits
// for the stream's source to be decided, joins through the viewer seam,
// answers 200 with video/mp2t (chunked for HTTP/1.1, raw to the close for
// HTTP/1.0) and drains the viewer's queue into the socket, at most
// MaxWriteBytes a write. A viewer sends nothing after its request, so any
// byte or the end of its side tells that it left.
//
// Its end: the stream ended and everything was sent (the last chunk, then
// close), --viewer-drain passed since the stream ended, the queue passed
// its bound (cut as too slow), the viewer left, or the server stops.
// Closing gives the viewer place back.
//
// Thread-safety: everything runs on the connection's strand; Start, Stop
// and Wake may be called from any thread.

#ifndef HALVEX_TOOLS_SERVER_HTTP_VIEWER_H_
#define HALVEX_TOOLS_SERVER_HTTP_VIEWER_H_

#include <memory>
#include <optional>
#include <vector>

#include "HttpRole.h"

namespace Halvex {
namespace Server {

class HttpViewer final : public HttpRole, public ViewerWriter {
 public:
  // One write to a viewer takes at most this many queued bytes.
  static constexpr size_t MaxWriteBytes = 256 * 1024;

  HttpViewer(HttpContext& context, std::unique_ptr<HttpConnection> connection,
             std::unique_ptr<LiveViewer> place);

  // Registers with the connection set and waits for the stream.
  void Start();
  void Wake() override;

 private:
  void OnDecided(bool live);
  void WriteHeader();
  void WatchForClose();
  void Pump();
  void Write(size_t bytes);
  void StartDrainTimer();
  void StartDecideTimer();
  void Finish();
  void Close() override;

  std::unique_ptr<LiveViewer> place_;
  bool joined_ = false;
  std::optional<http::response<http::empty_body>> response_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  bool chunked_ = false;
  bool writing_ = false;
  std::vector<Chunk> outgoing_;
  std::vector<asio::const_buffer> buffers_;
  std::optional<asio::steady_timer> drainTimer_;
  std::optional<asio::steady_timer> decideTimer_;
  unsigned char scratch_[512];
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_VIEWER_H_
