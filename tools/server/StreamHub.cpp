/*
 * Takes a stream from undecided through live to ended, and fans the packets the service shows out
 * to viewers' queues and taps. OnVideo and OnAudio copy a new packet once, Forward offers that
 * copy to everyone attached, and group_ and joinAudio_ keep what ShareGroup hands to a joiner. One
 * mutex guards the changing state; decision callbacks and the ending of queues and taps are
 * swapped out under it and run after it is released. SetMedia has to come before Decide(true), and
 * Subscribe refuses viewers before that decision and after End.
 */
#include "StreamHub.h"

#include <algorithm>
#include <utility>

#include "ViewerShards.h"

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t SequenceOf(const Stream& packet) {
  PacketMarks marks;
  ReadMarks(&packet, marks);
  return marks.sequence;
}

}  // namespace

// idleSince_ starts at the creation time, so a hub that no viewer ever joins can be retired too.
StreamHub::StreamHub(std::string name, bool pulled, Protocol protocol,
                     size_t keptAudioBytes)
    : name_(std::move(name)),
      pulled_(pulled),
      protocol_(protocol),
      created_(Clock::now()),
      follower_(ServerIdentity()),
      joinAudio_(keptAudioBytes),
      idleSince_(created_) {}

void StreamHub::SetMedia(
    const StreamId& id, MediaInfo media,
    std::shared_ptr<const std::vector<unsigned char>> header) {
  std::lock_guard<std::mutex> hold(mutex_);
  id_ = id;
  media_ = std::move(media);
  header_ = std::move(header);
}

// The first decision stands: a later call returns at once. End sets decided_ as well, so a hub
// that has ended cannot be made live afterwards.
void StreamHub::Decide(bool live) {
  std::vector<std::pair<uint64_t, std::function<void(bool)>>> waiting;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (decided_) return;
    decided_ = true;
    live_ = live && !ended_;
    live = live_;
    // Emptying the list under the same lock that sets decided_ means a callback is either in this
    // batch or finds the decision already made in WhenDecided. It can neither be missed nor run
    // twice.
    waiting.swap(waiting_);
  }
  for (auto& entry : waiting) entry.second(live);
}

uint64_t StreamHub::WhenDecided(std::function<void(bool live)> callback) {
  bool live = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!decided_) {
      // Tickets count from 1, which leaves 0 free to mean that the callback has already run and
      // there is nothing to cancel.
      const uint64_t ticket = nextTicket_++;
      waiting_.emplace_back(ticket, std::move(callback));
      return ticket;
    }
    live = live_ && !ended_;
  }
  // Runs on the caller's thread with the lock released, so the callback may call back into the
  // hub, for instance to subscribe.
  callback(live);
  return 0;
}

bool StreamHub::CancelWait(uint64_t ticket) {
  std::function<void(bool)> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto at = std::find_if(
        waiting_.begin(), waiting_.end(),
        [ticket](const auto& entry) { return entry.first == ticket; });
    if (ticket == 0 || at == waiting_.end()) return false;
    dropped = std::move(at->second);
    waiting_.erase(at);
  }
  // What the callback holds (a connection) goes without the hub's lock.
  return true;
}

size_t StreamHub::Waiting() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return waiting_.size();
}

bool StreamHub::Deciding() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return !decided_ && !ended_;
}

bool StreamHub::IsLive() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return live_ && !ended_;
}

// The caller holds mutex_, which keeps viewers_ and taps_ steady during the loops and gives every
// queue the packets in the same order.
void StreamHub::Forward(const SharedPacket& packet) {
  for (const std::shared_ptr<ViewerQueue>& viewer : viewers_) {
    viewer->Live(packet);
  }
  for (const std::shared_ptr<PacketTap>& tap : taps_) tap->Live(packet);
}

void StreamHub::AddTap(std::shared_ptr<PacketTap> tap) {
  if (!tap) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!ended_) {
      taps_.push_back(std::move(tap));
      return;
    }
  }
  // Reached only when the hub has ended: End has already emptied taps_, so this late tap would
  // otherwise never hear of the end.
  tap->End();
}

void StreamHub::SetStats(std::shared_ptr<StreamStats> stats) {
  stats_ = std::move(stats);
  AddTap(stats_);
}

SharedPacket StreamHub::GroupKeyFrame() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // group_ can begin with something other than a key frame, as when copying the key frame failed
  // and later packets were still added. Callers then get null instead of a packet that cannot be
  // decoded alone.
  if (group_.empty() || group_.front()->frameType != KeyFrameType)
    return nullptr;
  return group_.front();
}

void StreamHub::Describe(const ViewerQueue* viewer, ViewerInfo info) {
  std::lock_guard<std::mutex> hold(mutex_);
  const bool subscribed =
      std::any_of(viewers_.begin(), viewers_.end(),
                  [viewer](const std::shared_ptr<ViewerQueue>& v) {
                    return v.get() == viewer;
                  });
  // Details are kept only for a viewer still in the list. An entry stored after Unsubscribe would
  // have nothing to remove it, and its pointer could later match another queue.
  if (subscribed) viewerInfo_[viewer] = std::move(info);
}

std::vector<ViewerInfo> StreamHub::ViewerDetails() const {
  std::vector<ViewerInfo> details;
  std::lock_guard<std::mutex> hold(mutex_);
  details.reserve(viewerInfo_.size());
  for (const auto& entry : viewerInfo_) details.push_back(entry.second);
  return details;
}

size_t StreamHub::EndViewers() {
  std::vector<std::shared_ptr<ViewerQueue>> viewers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The server's own readers (the HLS packager) stay: they are no one
    // to send away.
    std::vector<std::shared_ptr<ViewerQueue>> kept;
    // Splits the list in one pass: internal readers move to kept, which becomes viewers_ again,
    // and the rest are ended below without the hub's lock.
    for (std::shared_ptr<ViewerQueue>& viewer : viewers_) {
      (viewer->Internal() ? kept : viewers).push_back(std::move(viewer));
    }
    viewers_.swap(kept);
    viewerInfo_.clear();
    idleSince_ = Clock::now();
    if (stats_) stats_->viewers.store(0);
  }
  {
    const ViewerShards::Batch wakes;
    for (const std::shared_ptr<ViewerQueue>& viewer : viewers) viewer->End();
  }
  if (stats_) stats_->viewersKicked.fetch_add(viewers.size());
  return viewers.size();
}

void StreamHub::OnVideo(const StreamList& group) {
  // Declared first: the viewers' shards are posted once the hub's lock
  // is given back.
  const ViewerShards::Batch wakes;
  std::lock_guard<std::mutex> hold(mutex_);
  // Counted before the live check, so a source blocked in AwaitServed wakes even when the packets
  // shown are not forwarded.
  ++servedVideo_;
  if (!live_ || ended_) return delivered_.notify_all();
  const HostKit::FollowResult result =
      follower_.Follow(group, [this](const Stream& shown) {
        SharedPacket packet = CopyShownPacket(shown);
        // Out of memory: the viewers' splicers see the hole and the group
        // cache skips the packet; a later join copies it from the service.
        if (!packet) return;
        PacketMarks marks;
        ReadMarks(packet.get(), marks);
        // A key frame opens a new group: the old packets go, and the audio kept for joiners
        // restarts from this packet so that both cover the same stretch.
        if (packet->frameType == KeyFrameType) {
          group_.clear();
          groupFirstDts_ = marks.dts90k;
          joinAudio_.Restart(*packet);
        }
        // Packets whose copy failed never get here, so group_ may have holes, and a position in it
        // need not match the distance between sequences. ShareGroup checks for this.
        group_.push_back(packet);
        groupLastDts_ = marks.dts90k;
        Forward(packet);
      });
  if (result.change == HostKit::GroupChange::LoosePackets) {
    // No group to join: joiners start at the next key frame, without it.
    group_.clear();
    joinAudio_.Clear();
  }
  while (group_.size() > follower_.GroupLength()) group_.pop_front();
  delivered_.notify_all();
}

void StreamHub::OnAudio(const StreamList& packets) {
  const ViewerShards::Batch wakes;
  std::lock_guard<std::mutex> hold(mutex_);
  ++servedAudio_;
  if (!live_ || ended_) return delivered_.notify_all();
  for (const Stream* shown : packets) {
    // Noted before the copy is tried: a packet lost to a failed copy still counts as delivered,
    // and WaitDelivered does not wait for it in vain.
    seenAudio_ = true;
    lastAudio_ = SequenceOf(*shown);
    SharedPacket packet = CopyShownPacket(*shown);
    if (!packet) continue;
    Forward(packet);
    joinAudio_.Keep(packet);
  }
  delivered_.notify_all();
}

size_t StreamHub::KeptAudioPackets() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return joinAudio_.Packets();
}

size_t StreamHub::KeptAudioBytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return joinAudio_.Bytes();
}

bool StreamHub::Subscribe(const std::shared_ptr<ViewerQueue>& viewer,
                          bool& hadKeyFrame) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!live_ || ended_) return false;
  viewers_.push_back(viewer);
  hadKeyFrame = follower_.SeenKeyFrame();
  // Internal readers get the packets but stay out of the figures. The gauge is recounted from the
  // list, not incremented, so it cannot drift.
  if (stats_ && !viewer->Internal()) {
    stats_->viewers.store(CountedViewersLocked());
    stats_->viewersTotal.fetch_add(1);
  }
  return true;
}

size_t StreamHub::Unsubscribe(const ViewerQueue* viewer) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto at = std::find_if(viewers_.begin(), viewers_.end(),
                         [viewer](const std::shared_ptr<ViewerQueue>& v) {
                           return v.get() == viewer;
                         });
  // A viewer that EndViewers or End has already removed is not found, so a late Unsubscribe
  // changes nothing and just returns the count.
  if (at != viewers_.end()) {
    viewers_.erase(at);
    viewerInfo_.erase(viewer);
    if (stats_) stats_->viewers.store(CountedViewersLocked());
    if (CountedViewersLocked() == 0) idleSince_ = Clock::now();
  }
  return CountedViewersLocked();
}

size_t StreamHub::Viewers() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return CountedViewersLocked();
}

size_t StreamHub::CountedViewersLocked() const {
  return static_cast<size_t>(std::count_if(
      viewers_.begin(), viewers_.end(),
      [](const std::shared_ptr<ViewerQueue>& v) { return !v->Internal(); }));
}

// Reservation and retirement are settled under one mutex: either the reservation comes first and
// RetireIfIdleSince refuses, or the hub is retired and this fails.
bool StreamHub::Reserve() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (retired_) return false;
  ++reserved_;
  return true;
}

void StreamHub::Unreserve() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The idle time restarts only when the last reservation goes and no counted viewer is attached.
  // The test for zero keeps an extra call from wrapping the unsigned count.
  if (reserved_ > 0 && --reserved_ == 0 && CountedViewersLocked() == 0)
    idleSince_ = Clock::now();
}

bool StreamHub::RetireIfIdleSince(Clock::time_point armed) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Idle time must reach back to armed without a break. With armed at 100 s, a viewer that left at
  // 103 s sets idleSince_ later than armed, so the hub stays.
  if (CountedViewersLocked() != 0 || reserved_ != 0 || idleSince_ > armed)
    return false;
  retired_ = true;
  return true;
}

std::vector<SharedPacket> StreamHub::ShareGroup(StreamList& copies) {
  std::vector<SharedPacket> shared;
  shared.reserve(copies.size());
  std::lock_guard<std::mutex> hold(mutex_);
  const uint64_t front = group_.empty() ? 0 : SequenceOf(*group_.front());
  for (Stream* copy : copies) {
    const uint64_t sequence = SequenceOf(*copy);
    SharedPacket packet;
    // Sequences map to positions from the front: with front 100 and 50 packets, sequence 120 looks
    // at index 20, and 150 is past the end. Testing sequence >= front first keeps the unsigned
    // subtraction from wrapping.
    if (!group_.empty() && sequence >= front &&
        sequence - front < group_.size()) {
      const SharedPacket& cached =
          group_[static_cast<size_t>(sequence - front)];
      // After a hole the packet at that position has a higher sequence than expected. It is then
      // not used, and the service's copy is kept instead.
      if (SequenceOf(*cached) == sequence) packet = cached;
    }
    if (packet) {
      // Each copy is either released here or handed to AdoptServiceCopy, so clearing the list of
      // raw pointers below leaks nothing.
      StreamCopyDeleter()(copy);
    } else {
      packet = AdoptServiceCopy(copy);
    }
    if (packet) shared.push_back(std::move(packet));
  }
  copies.clear();
  return joinAudio_.Interleave(std::move(shared));
}

std::shared_ptr<const std::vector<unsigned char>> StreamHub::Header() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return header_;
}

void StreamHub::NotePushed(StreamKind kind, uint64_t sequence) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (kind == VideoKind) {
    pushedVideo_ = true;
    lastPushedVideo_ = sequence;
  } else {
    pushedAudio_ = true;
    lastPushedAudio_ = sequence;
  }
}

bool StreamHub::WaitDelivered(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  // A kind that was never pushed counts as delivered, so a stream without audio does not wait for
  // any. If video 90 was pushed last, the wait ends once the follower has forwarded 90 or later;
  // at the limit the result is false.
  return delivered_.wait_for(hold, limit, [this] {
    const bool video =
        !pushedVideo_ || (follower_.HasForwarded() &&
                          follower_.LastForwarded() >= lastPushedVideo_);
    const bool audio =
        !pushedAudio_ || (seenAudio_ && lastAudio_ >= lastPushedAudio_);
    return video && audio;
  });
}

void StreamHub::End() {
  std::vector<std::shared_ptr<ViewerQueue>> viewers;
  std::vector<std::shared_ptr<PacketTap>> taps;
  std::vector<std::pair<uint64_t, std::function<void(bool)>>> waiting;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the first call does the work; queues, taps and callbacks are told of the end once.
    if (ended_) return;
    ended_ = true;
    viewers.swap(viewers_);
    taps.swap(taps_);
    viewerInfo_.clear();
    if (stats_) stats_->viewers.store(0);
    group_.clear();
    joinAudio_.Clear();
    // A source that ends before any decision counts as failed: those still waiting are answered
    // with false below.
    if (!decided_) {
      decided_ = true;
      waiting.swap(waiting_);
    }
    idleSince_ = Clock::now();
  }
  {
    const ViewerShards::Batch wakes;
    for (const std::shared_ptr<ViewerQueue>& viewer : viewers) viewer->End();
  }
  for (const std::shared_ptr<PacketTap>& tap : taps) tap->End();
  for (auto& entry : waiting) entry.second(false);
}

}  // namespace Server
}  // namespace Halvex
