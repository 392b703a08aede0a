/*
 * Moves what an SRT caller sends into its publication's body queue, many messages to a push. When
 * a push reports the queue full, reading pauses until the queue's resume callback raises a flag
 * and wakes the session, and the next Service call reads on. The end of the ingest arrives through
 * the same shared flags and closes the connection. The body is finished from OnClosed, or from the
 * destructor if OnClosed never came.
 */
#include "SrtPublisher.h"

#include <atomic>
#include <utility>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

struct SrtPublisher::Signals {
  explicit Signals(std::function<void()> wakeSession)
      : wake(std::move(wakeSession)) {}
  const std::function<void()> wake;
  std::atomic<bool> resumed{false};
  std::atomic<bool> ingestEnded{false};
};

SrtPublisher::SrtPublisher(ServerCounters& counters, Publication publication,
                           std::chrono::milliseconds idleLimit,
                           std::string peer, std::function<void()> wake)
    : counted_(counters, Protocol::Srt),
      publication_(std::move(publication)),
      idleLimit_(idleLimit),
      peer_(std::move(peer)),
      signals_(std::make_shared<Signals>(std::move(wake))),
      lastData_(Clock::now()) {
  std::shared_ptr<Signals> signals = signals_;
  publication_.body->SetResume([signals] {
    signals->resumed.store(true);
    signals->wake();
  });
}

SrtPublisher::~SrtPublisher() {
  // Closed without OnClosed (a listener that could not take the caller).
  if (!finished_) publication_.body->Finish(false);
}

PublishSeam::OutcomeCallback SrtPublisher::WhenIngestEnds() const {
  std::shared_ptr<Signals> signals = signals_;
  return [signals](Ingest::Outcome, const std::string&) {
    signals->ingestEnded.store(true);
    signals->wake();
  };
}

bool SrtPublisher::OnReadable(SrtConnection& connection) {
  if (paused_ || finished_) return true;
  while (true) {
    size_t filled = 0;
    SrtConnection::Result result = SrtConnection::Result::Again;
    // Stops while a largest message would still fit: with 1316-byte messages it reads 49 (64484
    // bytes), as fewer than 1500 bytes are then left, pushes them and starts over.
    while (filled + SrtConnection::MaxReceiveBytes <= sizeof buffer_) {
      size_t size = 0;
      result = connection.Receive(buffer_ + filled, size);
      if (result != SrtConnection::Result::Done) break;
      filled += size;
    }
    if (filled > 0) {
      lastData_ = Clock::now();
      // Pushed before `result` is looked at, so what arrived ahead of a close is not dropped.
      // After false the same bytes are not offered again, so this relies on the queue having kept
      // them.
      if (!publication_.body->Push(buffer_, filled)) {
        paused_ = true;
        connection.PauseReading(true);
        return true;
      }
    }
    if (result == SrtConnection::Result::Closed) return false;
    if (result == SrtConnection::Result::Again) return true;
  }
}

bool SrtPublisher::OnWritable(SrtConnection&) { return true; }

bool SrtPublisher::Service(SrtConnection& connection, Clock::time_point now) {
  if (signals_->ingestEnded.load()) return false;
  if (paused_) {
    // The exchange clears the flag for the next pause. A resume raised before `paused_` was set is
    // not lost, as the flag stays up until this reads it.
    if (!signals_->resumed.exchange(false)) return true;
    paused_ = false;
    connection.PauseReading(false);
    // The idle time starts afresh, or a pause longer than `idleLimit_` would count as the caller's
    // silence.
    lastData_ = now;
    return OnReadable(connection);
  }
  if (now - lastData_ >= idleLimit_) {
    Log("[" + publication_.hub->Name() + "] srt publisher " + peer_ +
        " sent nothing for " + std::to_string(idleLimit_.count()) + " ms");
    return false;
  }
  return true;
}

void SrtPublisher::OnClosed(bool) {
  finished_ = true;
  publication_.body->Finish(false);
}

}  // namespace Server
}  // namespace Halvex
