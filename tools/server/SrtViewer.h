// SrtViewer: the session of an SRT caller that watches. It takes what an
// HTTP-TS viewer gets from the viewer seam: PAT/PMT, the group from its key
// frame, then the live flow, through the same bounded queue and the same
// cut rule; it only frames the bytes otherwise: SRT messages of 7 transport
// packets (1316 bytes) each. A shorter message goes out only as the last
// one, at the end of the stream: a demuxer completes a frame only when the
// next one begins anyway, so holding back the last few packets of a frame
// costs a viewer nothing.
//
// After the stream's end the session waits, at most --viewer-drain
// seconds, until the caller has acknowledged everything and its receiver's
// latency has passed since the last message: a close drops what libsrt
// still holds on either side.
//
// Thread-safety: the session's calls come on the SRT listener's thread;
// what it hands the viewer seam to wake it may be called from any thread.

#ifndef HALVEX_TOOLS_SERVER_SRT_VIEWER_H_
#define HALVEX_TOOLS_SERVER_SRT_VIEWER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServerCounters.h"
#include "SrtListener.h"
#include "ViewerQueue.h"
#include "ViewerSeam.h"

namespace Halvex {
namespace Server {

class SrtViewer final : public SrtSession {
 public:
  // Bytes one call sends at most before it lets other sessions have a turn.
  static constexpr size_t TurnBytes = 512 * 1024;
  // Bytes taken from the viewer's queue at once.
  static constexpr size_t TakeBytes = 256 * 1024;
  // Beyond the receiver's latency, before the connection closes: the time
  // its application may take to read what libsrt handed on.
  static constexpr std::chrono::milliseconds DeliveryMargin{500};

  SrtViewer(ServerCounters& counters, std::unique_ptr<LiveViewer> place,
            std::chrono::milliseconds drainLimit, std::string peer,
            std::function<void()> wake);
  ~SrtViewer() override;

  bool OnReadable(SrtConnection& connection) override;
  bool OnWritable(SrtConnection& connection) override;
  bool Service(SrtConnection& connection, Clock::time_point now) override;
  void OnClosed(bool broken) override;

 private:
  class Writer;
  enum class Decision { Waiting, Live, Failed };

  // Sends what can go now; false to close.
  bool Pump(SrtConnection& connection, Clock::time_point now);
  // Fills payload_ from the chunks taken; false when they are used up.
  bool Fill();

  CountedConnection counted_;
  std::unique_ptr<LiveViewer> place_;
  const std::chrono::milliseconds drainLimit_;
  const std::string peer_;
  const std::function<void()> wake_;
  std::shared_ptr<Writer> writer_;
  bool joined_ = false;
  bool ended_ = false;  // the queue ended and everything was taken
  Clock::time_point drainDeadline_;
  Clock::time_point lastSend_;
  std::vector<Chunk> chunks_;
  size_t chunkIndex_ = 0;
  size_t chunkOffset_ = 0;
  unsigned char payload_[SrtConnection::MaxPayloadBytes];
  size_t payloadSize_ = 0;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SRT_VIEWER_H_
