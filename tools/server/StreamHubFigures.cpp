// StreamHub's accounting: the bytes its source sends and the figures the
// status pages and the control API show.

#include "StreamHub.h"

#include <utility>

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

// The window of the incoming bitrate.
constexpr auto BitrateWindow = std::chrono::seconds(5);

}  // namespace

// The stats counter is updated outside the mutex with relaxed order, since it is a plain total
// that orders no other data.
void StreamHub::CountIn(uint64_t bytes) {
  const Clock::time_point now = Clock::now();
  if (stats_) stats_->bytesIn.fetch_add(bytes, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(mutex_);
  bytesIn_ += bytes;
  if (samples_.empty() ||
      now - samples_.back().first >= std::chrono::seconds(1)) {
    samples_.emplace_back(now, bytesIn_);
    // Drops samples older than the window but keeps at least one. With samples at 0 to 6 s, the
    // one at 0 goes and the one at 1 s, exactly 5 s old, stays.
    while (samples_.size() > 1 &&
           now - samples_.front().first > BitrateWindow) {
      samples_.pop_front();
    }
  }
}

HubFigures StreamHub::Figures() const {
  const Clock::time_point now = Clock::now();
  HubFigures figures;
  figures.name = name_;
  figures.pulled = pulled_;
  figures.protocol = protocol_;
  figures.uptimeSeconds = std::chrono::duration<double>(now - created_).count();
  std::lock_guard<std::mutex> hold(mutex_);
  figures.media = media_;
  figures.awaitingPublisher = awaiting_;
  figures.bytesIn = bytesIn_;
  if (!samples_.empty()) {
    const double seconds =
        std::chrono::duration<double>(now - samples_.front().first).count();
    // Very short spans would give wild rates, so the bitrate stays 0 until 0.2 s have passed. For
    // example, 1,250,000 bytes over 5 s give 2,000,000 bit/s. The span runs to now, not to the
    // last sample, so the rate falls when the source goes silent.
    if (seconds > 0.2) {
      figures.bitrateIn = static_cast<uint64_t>(
          static_cast<double>(bytesIn_ - samples_.front().second) * 8 /
          seconds);
    }
  }
  figures.viewers = CountedViewersLocked();
  if (!group_.empty() && group_.front()->frameType == KeyFrameType) {
    PacketMarks marks;
    ReadMarks(group_.front().get(), marks);
    figures.hasKeyFrame = true;
    figures.keyFrameSequence = marks.sequence;
  }
  figures.groupPackets = follower_.GroupLength();
  if (!group_.empty() && groupFirstDts_ != UnknownTime &&
      groupLastDts_ != UnknownTime && groupLastDts_ >= groupFirstDts_) {
    // 90 ticks make a millisecond, so first and last times 180000 ticks apart give 2000 ms. The
    // last frame's own duration is not included.
    figures.groupMs =
        static_cast<double>(groupLastDts_ - groupFirstDts_) / 90.0;
  }
  return figures;
}

}  // namespace Server
}  // namespace Halvex
