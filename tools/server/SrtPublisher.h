// SrtPublisher: the session of an SRT caller that publishes. What it sends
// is MPEG-TS; every message goes into its publication's body queue, which
// the ingest started through the publish seam demuxes.
//
// Reading pauses while the body queue is full and resumes once the ingest
// has drained it. SRT's live mode does not slow its sender meanwhile: what
// arrives waits in libsrt's receive buffer, and beyond it is lost, as on
// any live link, so the queue is the margin.
//
// The stream ends when the caller closes its connection, or loses it. SRT
// has no end marker, and a caller's close drops what its libsrt has not
// sent yet (GStreamer's srtsink always, FFmpeg's without a linger), so the
// last bytes may be the cut-off part of a packet: every end is taken as a
// body that broke off, whose cut-off rest the ingest drops, rather than
// hand viewers a broken last frame. A caller that sends nothing for
// --publish-idle seconds is ended, and so is the connection once the
// ingest has ended (a body that is no MPEG-TS, or a server that stops).
//
// Thread-safety: the session's calls come on the SRT listener's thread.
// The resume and outcome callbacks it hands out may be called from any
// thread, also after the session ended; they only raise flags and wake it.

#ifndef HALVEX_TOOLS_SERVER_SRT_PUBLISHER_H_
#define HALVEX_TOOLS_SERVER_SRT_PUBLISHER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Ingest.h"
#include "PublishSeam.h"
#include "ServerCounters.h"
#include "SrtListener.h"

namespace Halvex {
namespace Server {

class SrtPublisher final : public SrtSession {
 public:
  // Messages read from libsrt before they go to the body queue at once.
  static constexpr size_t ReadBytes = 64 * 1024;

  // `wake` is the connection's waker.
  SrtPublisher(ServerCounters& counters, Publication publication,
               std::chrono::milliseconds idleLimit, std::string peer,
               std::function<void()> wake);
  ~SrtPublisher() override;

  // For PublishSeam::Start: ends the connection once the ingest ended.
  PublishSeam::OutcomeCallback WhenIngestEnds() const;

  bool OnReadable(SrtConnection& connection) override;
  bool OnWritable(SrtConnection& connection) override;
  bool Service(SrtConnection& connection, Clock::time_point now) override;
  void OnClosed(bool broken) override;

 private:
  struct Signals;

  CountedConnection counted_;
  Publication publication_;
  const std::chrono::milliseconds idleLimit_;
  const std::string peer_;
  std::shared_ptr<Signals> signals_;
  bool paused_ = false;
  bool finished_ = false;
  Clock::time_point lastData_;
  unsigned char buffer_[ReadBytes];
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SRT_PUBLISHER_H_
