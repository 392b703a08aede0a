/*
 * Carries one watching caller from the wait for its stream's decision, through joining it, to
 * sending and draining. Service drives these steps: it waits until Writer holds a decision, joins
 * the place once, then calls Pump, which OnWritable calls too once the viewer has joined. Pump
 * moves bytes from the place's queue through chunks_ and Fill into payload_, and out as messages.
 * The session's calls return false to have the connection closed.
 */
#include "SrtViewer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "ServerLog.h"

namespace Halvex {
namespace Server {

// What the seam and the stream's source reach: a wake, and the decision.
class SrtViewer::Writer final : public ViewerWriter {
 public:
  explicit Writer(std::function<void()> wake) : wake_(std::move(wake)) {}
  void Wake() override { wake_(); }
  void Decide(bool live) {
    // Stored before the wake, so the pass that it brings finds the decision.
    decision_.store(live ? Decision::Live : Decision::Failed);
    wake_();
  }
  Decision Decided() const { return decision_.load(); }

 private:
  const std::function<void()> wake_;
  std::atomic<Decision> decision_{Decision::Waiting};
};

SrtViewer::SrtViewer(ServerCounters& counters,
                     std::unique_ptr<LiveViewer> place,
                     std::chrono::milliseconds drainLimit, std::string peer,
                     std::function<void()> wake)
    : counted_(counters, Protocol::Srt),
      place_(std::move(place)),
      drainLimit_(drainLimit),
      peer_(std::move(peer)),
      wake_(std::move(wake)),
      writer_(std::make_shared<Writer>(wake_)) {
  // The callback holds the writer and not the session, so a decision that comes after the session
  // is gone still has a live object to write to.
  std::shared_ptr<Writer> writer = writer_;
  place_->WhenDecided([writer](bool live) { writer->Decide(live); });
}

SrtViewer::~SrtViewer() = default;

bool SrtViewer::OnReadable(SrtConnection& connection) {
  // A viewer has nothing to say; whatever it sends is read and dropped.
  unsigned char message[SrtConnection::MaxReceiveBytes];
  size_t size = 0;
  while (true) {
    const SrtConnection::Result result = connection.Receive(message, size);
    if (result == SrtConnection::Result::Again) return true;
    if (result == SrtConnection::Result::Closed) return false;
  }
}

bool SrtViewer::OnWritable(SrtConnection& connection) {
  return !joined_ || Pump(connection, Clock::now());
}

bool SrtViewer::Service(SrtConnection& connection, Clock::time_point now) {
  if (!place_) return false;
  if (!joined_) {
    const Decision decision = writer_->Decided();
    if (decision == Decision::Waiting) return true;
    Refusal refusal = Refusal::NotFound;
    if (!place_->Join(decision == Decision::Live, writer_, refusal)) {
      Log("[" + place_->Name() + "] srt viewer " + peer_ +
          ": the stream is gone");
      return false;
    }
    joined_ = true;
  }
  return Pump(connection, now);
}

void SrtViewer::OnClosed(bool) { place_.reset(); }

bool SrtViewer::Fill() {
  bool filled = false;
  while (payloadSize_ < sizeof payload_ && chunkIndex_ < chunks_.size()) {
    const Chunk& chunk = chunks_[chunkIndex_];
    // With chunks of 1000 bytes each, the first 1316-byte payload takes 1000 and 316; the next
    // starts at offset 316 of the second chunk.
    const size_t copy =
        std::min(chunk.size - chunkOffset_, sizeof payload_ - payloadSize_);
    std::memcpy(payload_ + payloadSize_, chunk.data + chunkOffset_, copy);
    payloadSize_ += copy;
    chunkOffset_ += copy;
    filled = filled || copy > 0;
    if (chunkOffset_ == chunk.size) {
      ++chunkIndex_;
      chunkOffset_ = 0;
    }
  }
  return filled;
}

bool SrtViewer::Pump(SrtConnection& connection, Clock::time_point now) {
  // Cut while its last send waited for room: nothing more goes out.
  if (place_->CurrentState() == ViewerQueue::State::Cut) {
    place_->CutSlow();
    return false;
  }
  size_t sent = 0;
  while (true) {
    if (payloadSize_ == sizeof payload_ || (ended_ && payloadSize_ > 0)) {
      const SrtConnection::Result result =
          connection.Send(payload_, payloadSize_);
      // payload_ keeps its bytes, and the same message is tried again on the next call.
      if (result == SrtConnection::Result::Again) return true;
      if (result == SrtConnection::Result::Closed) return false;
      place_->Sent(payloadSize_);
      lastSend_ = now;
      sent += payloadSize_;
      payloadSize_ = 0;
      // With 1316-byte messages this stops after the 399th, at 525084 bytes. The wake is needed
      // because no room is being waited for.
      if (sent >= TurnBytes) {
        wake_();  // the rest on the next pass
        return true;
      }
      continue;
    }
    if (Fill()) continue;
    if (ended_) {
      // Everything is with libsrt: close once the caller has it all, and
      // has had the time to hand on what its receiver still holds.
      if (now >= drainDeadline_) return false;
      if (connection.UnsentBytes() > 0) return true;
      // With a latency of 120 ms, the close comes 620 ms after the last message.
      return now < lastSend_ + connection.PeerLatency() + DeliveryMargin;
    }
    chunks_.clear();
    chunkIndex_ = 0;
    chunkOffset_ = 0;
    const ViewerQueue::State state = place_->Take(chunks_, TakeBytes);
    if (state == ViewerQueue::State::Cut) {
      place_->CutSlow();
      return false;
    }
    if (chunks_.empty()) {
      if (state != ViewerQueue::State::Ended) return true;  // until woken
      // Reached only with no chunks left. A part-filled payload then goes out short on the next
      // turn of the loop, ahead of the drain checks.
      ended_ = true;
      drainDeadline_ = now + drainLimit_;
    }
  }
}

}  // namespace Server
}  // namespace Halvex
