/*
 * Holds one stream's sliding window of segments and answers readers from it, all under one mutex.
 * BeginInit opens a generation, AddPart fills its segments and End closes the last one; parts
 * given before the first BeginInit are ignored. Each change raises the version, which outdates the
 * rendered playlist, and takes the waiting callbacks out under the lock. They run after it is
 * released, because they may call back into the window and the mutex is not recursive.
 */
#include "HlsWindow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <utility>

namespace Halvex {
namespace Server {
namespace {

// Always eight digits, zero-padded, so 0xbeef becomes "0000beef". Drawn once per window and kept
// when a new publisher continues it.
std::string DrawEpoch() {
  std::random_device random;
  char text[HlsEpochLength + 1];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
  return text;
}

}  // namespace

HlsWindow::HlsWindow(size_t segments, double partTargetSeconds)
    : keep_(segments < 1 ? 1 : segments),
      partTarget_(partTargetSeconds),
      epoch_(DrawEpoch()) {}

void HlsWindow::BeginInit(HlsBytes init) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Must come before the generation moves on: the open segment belongs to the old one, and its
    // time is fixed together with the others below.
    CloseCurrentLocked();
    for (SegmentEntry& segment : segments_) {
      if (segment.view.init == generation_ && haveInit_) {
        // The base is about to be reset, so the old generation's segments get their final
        // wall-clock time now; Playlist computes it only for the current generation.
        segment.view.programTimeMs =
            static_cast<int64_t>(baseMs_ + segment.mediaStartMs);
      }
    }
    // The first init section is generation 0, the second 1.
    if (haveInit_) ++generation_;
    haveInit_ = true;
    inits_[generation_] = std::move(init);
    mediaMs_ = 0;
    // The largest value, so that the first part's base always replaces it.
    baseMs_ = std::numeric_limits<double>::max();
    pendingDiscontinuity_ = !segments_.empty();
    ended_ = false;
    ChangedLocked(callbacks);
  }
  for (auto& callback : callbacks) callback();
}

void HlsWindow::AddPart(HlsBytes bytes, double seconds, bool independent,
                        bool startsSegment) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!haveInit_ || !bytes) return;
    const bool open = !segments_.empty() && !segments_.back().view.complete;
    // A part also begins a segment without being asked to when none is open, as after BeginInit or
    // End, or when the open one is full.
    if (startsSegment || !open ||
        segments_.back().parts.size() >= MaxHlsPartsPerSegment) {
      CloseCurrentLocked();
      SegmentEntry segment;
      segment.view.msn = nextMsn_++;
      segment.view.init = static_cast<uint32_t>(generation_);
      segment.view.discontinuity = pendingDiscontinuity_;
      segment.mediaStartMs = mediaMs_;
      // Only the first segment of the new generation carries the discontinuity.
      pendingDiscontinuity_ = false;
      segments_.push_back(std::move(segment));
    }
    // A part is cut as the frame after it arrives, so its end came about
    // now. Arrivals are late, never early (the join's group comes in one
    // burst): the earliest base over all parts is the closest to when the
    // source sent the media.
    mediaMs_ += seconds * 1000.0;
    const double nowMs = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    // With 200 ms parts arriving at 10500, 10650 and 10900 ms, the bases are 10300, 10250 and
    // 10300, and 10250 is kept. A lower base also moves the times of this generation's earlier
    // segments at the next rendering.
    if (nowMs - mediaMs_ < baseMs_) baseMs_ = nowMs - mediaMs_;
    SegmentEntry& current = segments_.back();
    current.bytes += bytes->size();
    heldBytes_ += bytes->size();
    current.view.seconds += seconds;
    current.view.parts.push_back(HlsPartView{seconds, independent});
    current.parts.push_back(std::move(bytes));
    TrimLocked();
    ChangedLocked(callbacks);
  }
  for (auto& callback : callbacks) callback();
}

double HlsWindow::CurrentSegmentSeconds() const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (segments_.empty() || segments_.back().view.complete) return 0;
  return segments_.back().view.seconds;
}

size_t HlsWindow::CurrentSegmentBytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (segments_.empty() || segments_.back().view.complete) return 0;
  return segments_.back().bytes;
}

double HlsWindow::MaxSegmentSeconds() const {
  // For a target of 4 the limit is 4.49, which still rounds to 4, while 4.5 would round to 5.
  std::lock_guard<std::mutex> hold(mutex_);
  // Within the target once rounded, as every segment must be.
  return targetSeconds_ == 0 ? MaxFirstSegmentSeconds : targetSeconds_ + 0.49;
}

void HlsWindow::End() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A repeated End changes nothing, so the time of the first one stands and nobody is woken
    // again.
    if (ended_) return;
    CloseCurrentLocked();
    ended_ = true;
    endedAt_ = std::chrono::steady_clock::now();
    ChangedLocked(callbacks);
  }
  for (auto& callback : callbacks) callback();
}

void HlsWindow::CloseCurrentLocked() {
  if (segments_.empty() || segments_.back().view.complete) return;
  SegmentEntry& current = segments_.back();
  current.view.complete = true;
  // Set by the first segment closed and fixed from then on, across generations too. At 3.4 seconds
  // it is 3; at 0.3 it is 1, since 0 means not set yet.
  if (targetSeconds_ == 0) {
    targetSeconds_ =
        std::max(1, static_cast<int>(std::lround(current.view.seconds)));
  }
  TrimLocked();
}

void HlsWindow::TrimLocked() {
  size_t complete = 0;
  for (const SegmentEntry& segment : segments_)
    complete += segment.view.complete ? 1 : 0;
  // Only the last segment can be unfinished, so the front is always a whole one. With keep_ at 4,
  // closing a fifth drops the oldest, and as keep_ is at least 1 a whole segment always remains.
  // Readers that hold its buffers keep them alive.
  while (complete > keep_) {
    const SegmentEntry& oldest = segments_.front();
    heldBytes_ -= oldest.bytes;
    // The tag goes with its segment; the sequence counts it from now on.
    if (oldest.view.discontinuity) ++discontinuitySequence_;
    segments_.pop_front();
    --complete;
  }
  // An init section no segment needs any more goes too, the newest stays.
  const uint64_t oldestNeeded =
      segments_.empty() ? generation_ : segments_.front().view.init;
  // Generations are in ascending order in the map, so the ones to drop are at its front.
  while (!inits_.empty() && inits_.begin()->first < oldestNeeded)
    inits_.erase(inits_.begin());
}

void HlsWindow::ChangedLocked(std::vector<std::function<void()>>& callbacks) {
  ++version_;
  // `callbacks` must come in empty: the swap leaves an empty waiter list, so each callback runs
  // once, and one that registers again while running waits for the next change.
  callbacks.swap(waiters_);
}

std::shared_ptr<const std::string> HlsWindow::Playlist(
    uint64_t& version) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Set even when null is returned, and read under the same lock as the playlist, so the two
  // belong together.
  version = version_;
  if (targetSeconds_ == 0) return nullptr;
  // Rendering also happens under the lock, so readers arriving together after a change share one
  // string instead of each rendering it.
  if (rendered_ && renderedVersion_ == version_) return rendered_;
  HlsPlaylistView view;
  view.epoch = epoch_;
  view.targetSeconds = targetSeconds_;
  view.partTargetSeconds = partTarget_;
  view.discontinuitySequence = discontinuitySequence_;
  view.ended = ended_;
  view.segments.reserve(segments_.size());
  for (const SegmentEntry& segment : segments_) {
    view.segments.push_back(segment.view);
    // Only the current generation's clock is known; earlier ones keep the
    // time they had when their generation ended.
    if (segment.view.init == generation_) {
      // Computed afresh at each rendering, because the base may have dropped since the last one.
      view.segments.back().programTimeMs =
          static_cast<int64_t>(baseMs_ + segment.mediaStartMs);
    }
  }
  rendered_ = std::make_shared<const std::string>(RenderPlaylist(view));
  renderedVersion_ = version_;
  return rendered_;
}

HlsPosition HlsWindow::PositionLocked() const {
  HlsPosition position;
  position.ended = ended_;
  // Nothing is published until a playlist can be.
  if (targetSeconds_ == 0 || segments_.empty()) return position;
  position.any = true;
  position.firstMsn = segments_.front().view.msn;
  position.lastMsn = segments_.back().view.msn;
  position.lastParts = segments_.back().parts.size();
  position.lastComplete = segments_.back().view.complete;
  return position;
}

HlsPosition HlsWindow::Position() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return PositionLocked();
}

HlsBytes HlsWindow::Init(uint64_t generation) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = inits_.find(generation);
  return found == inits_.end() ? nullptr : found->second;
}

HlsBytes HlsWindow::Part(uint64_t msn, uint64_t part) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Must precede the subtraction, which is unsigned and would wrap. Numbers in the deque are
  // consecutive, so with 7 at the front, 9 is at index 2. Parts of the segment being built are
  // found as well.
  if (segments_.empty() || msn < segments_.front().view.msn) return nullptr;
  const uint64_t index = msn - segments_.front().view.msn;
  if (index >= segments_.size()) return nullptr;
  const SegmentEntry& segment = segments_[static_cast<size_t>(index)];
  if (part >= segment.parts.size()) return nullptr;
  return segment.parts[static_cast<size_t>(part)];
}

std::vector<HlsBytes> HlsWindow::Segment(uint64_t msn) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (segments_.empty() || msn < segments_.front().view.msn) return {};
  const uint64_t index = msn - segments_.front().view.msn;
  if (index >= segments_.size()) return {};
  const SegmentEntry& segment = segments_[static_cast<size_t>(index)];
  // A segment being built is not given out whole, as its list of parts still grows. The result
  // copies pointers, not media.
  if (!segment.view.complete) return {};
  return segment.parts;
}

bool HlsWindow::IsNextPart(uint64_t msn, uint64_t part) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (ended_ || segments_.empty()) return false;
  const SegmentEntry& last = segments_.back();
  // After a finished segment 9 the next is part 0 of 10; with 9 open and holding parts 0 to 2, it
  // is part 3 of 9.
  if (last.view.complete) return msn == last.view.msn + 1 && part == 0;
  return msn == last.view.msn && part == last.parts.size();
}

bool HlsWindow::WhenChanged(std::function<void()> callback) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A change made before the registration does not run the callback, so a caller that looked at
  // the window first has to look again afterwards.
  if (waiters_.size() >= MaxWaiters) return false;
  waiters_.push_back(std::move(callback));
  return true;
}

bool HlsWindow::EndedSince(std::chrono::steady_clock::time_point& since) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Means something only when true is returned: BeginInit clears the ended flag but leaves the old
  // time in place.
  since = endedAt_;
  return ended_;
}

size_t HlsWindow::HeldBytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Init sections are not counted, nor are trimmed buffers that a reader still holds.
  return heldBytes_;
}

}  // namespace Server
}  // namespace Halvex
