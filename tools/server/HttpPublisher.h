// HttpPublisher: a POST or PUT /live/NAME.ts once its name is claimed. It
// starts the ingest through the publish seam, answers Expect:
// 100-continue, and reads the body (chunked or with a Content-Length) into
// the claim's bounded queue: it stops reading while the queue is full, and
// while the body is ahead of --max-publish-rate. Its end follows
// PublishLifecycle: 200 at a clean end, 400 for a body that is not MPEG-TS
// with a video stream or whose chunked framing is broken, 503 when the
// service refuses the stream, and a close without an answer when the body
// broke off.
//
// Thread-safety: everything runs on the connection's strand; Start and
// Stop may be called from any thread.

#ifndef HALVEX_TOOLS_SERVER_HTTP_PUBLISHER_H_
#define HALVEX_TOOLS_SERVER_HTTP_PUBLISHER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "HttpRole.h"
#include "PublishLifecycle.h"

namespace Halvex {
namespace Server {

class HttpPublisher final : public HttpRole {
 public:
  // Body bytes read per read.
  static constexpr size_t BodyReadBytes = 64 * 1024;

  HttpPublisher(HttpContext& context,
                std::unique_ptr<HttpConnection> connection,
                Publication publication);

  // Registers with the connection set, starts the ingest and the reading.
  void Start();

 private:
  void Do(PublishLifecycle::Action action);
  // The next read, once the rate limit lets it.
  void ReadBody();
  void ReadSome();
  void OnBody(error_code ec);
  void OnOutcome(Ingest::Outcome outcome, const std::string& detail);
  void Answer(Ingest::Outcome outcome);
  void Close() override;

  Publication publication_;
  std::string detail_;  // why the ingest refused the body
  PublishLifecycle lifecycle_;
  uint64_t bodyBytes_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::optional<asio::steady_timer> pauseTimer_;
  unsigned char chunk_[BodyReadBytes];
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HTTP_PUBLISHER_H_
