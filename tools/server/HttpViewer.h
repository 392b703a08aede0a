// HttpViewer: a GET /live/NAME.ts once its viewer place is taken. It waits
// for the stream's source to be decided, joins through the viewer seam,
// answers 200 with video/mp2t (chunked for HTTP/1.1, raw to the close for
// HTTP/1.0) and drains the viewer's queue into the socket on its shard
// (ViewerShards: the socket moves onto the shard's strand, whose one
// handler per batch of packets pumps it with the shard's other ready
// viewers). Everything queued, at most MaxWriteBytes, goes as one chunk
// in one non-blocking gather write (the chunk's header and end in the same
// write), and only a full socket makes it wait for the socket to take more.
// Once the header is out, the request's read buffer and parser are given back.
// A viewer sends nothing after its request, so any byte or the end of its side
// tells that it left.
//
// Its end: the stream ended and everything was sent (the last chunk, then
// close), --viewer-drain passed since the stream ended, the queue passed
// its bound (cut as too slow), the viewer left, or the server stops.
// Closing gives the viewer place back.
//
// Thread-safety: everything runs on the shard's strand; Start and Stop may
// be called from any thread.

#ifndef HALVEX_TOOLS_SERVER_HTTP_VIEWER_H_
#define HALVEX_TOOLS_SERVER_HTTP_VIEWER_H_

#include <memory>
#include <optional>
#include <vector>

#include "HttpRole.h"

namespace Halvex {
namespace Server {

class HttpViewer final : public HttpRole, public ViewerShards::Member {
 public:
  // One write to a viewer takes at most this many queued bytes.
  static constexpr size_t MaxWriteBytes = 256 * 1024;
  // Pieces of one gather write; a longer batch takes more than one.
  static constexpr size_t MaxWritePieces = 64;

  HttpViewer(HttpContext& context, std::unique_ptr<HttpConnection> connection,
             std::unique_ptr<LiveViewer> place);

  // Registers with the connection set and waits for the stream.
  void Start();
  // On the shard's strand, when the queue may have something to send.
  void Pump() override;

 private:
  HttpViewer(HttpContext& context, size_t shard,
             std::unique_ptr<HttpConnection> connection,
             std::unique_ptr<LiveViewer> place);
  void Begin();
  void OnDecided(bool live);
  void WriteHeader();
  void WatchForClose();
  // Starts a batch: frames what Take gave (chunk header and end).
  void Frame();
  // Sends from the batch until it is done or the socket is full; false
  // when the socket failed.
  bool Send(bool& full);
  void AwaitWritable();
  void StartDrainTimer();
  void StartDecideTimer();
  void Finish();
  void Close() override;

  const size_t shard_;
  ViewerShards::Ticket ticket_;  // from Begin to Close
  std::unique_ptr<LiveViewer> place_;
  bool joined_ = false;
  std::optional<http::response<http::empty_body>> response_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  bool chunked_ = false;
  bool headerSent_ = false;  // the response header is out
  // The socket's descriptor from then on, read once: finding it through
  // the stream costs a few cold loads on every write.
  int fd_ = -1;
  bool writing_ = false;
  std::vector<Chunk> outgoing_;  // the batch being sent
  size_t batchPayload_ = 0;      // its media bytes
  size_t batchSent_ = 0;         // of the framed batch, already written
  char chunkHead_[24] = {};
  size_t chunkHeadSize_ = 0;
  std::optional<asio::steady_timer> drainTimer_;
  std::optional<asio::steady_timer> decideTimer_;
  unsigned char scratch_[512];
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_VIEWER_H_
