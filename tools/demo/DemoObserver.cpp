#include "DemoObserver.h"

#include <chrono>

#include "DemoPackets.h"

namespace Halvex {
namespace Demo {
namespace {

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// Relaxed single-writer counter: the worker writes, the reporter reads.
void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by,
                std::memory_order_relaxed);
}

}  // namespace

DemoObserver::ObservedVideo::ObservedVideo()
    : follower(HostKit::SequenceIdentity()) {}

DemoObserver::DemoObserver(const DemoProducers& producers, uint32_t checkEvery)
    : producers_(producers), checkEvery_(checkEvery) {}

void DemoObserver::SetUp() {
  video_ = std::vector<ObservedVideo>(producers_.StreamCount(VideoKind));
  audio_ = std::vector<ObservedAudio>(producers_.StreamCount(AudioKind));
}

void DemoObserver::Deliver(StreamKind kind, const Stream& packet, int64_t now) {
  const PacketMarks marks = ReadMarks(packet);
  latency_[kind].Record(now - marks.timestamp);
  // Reading every payload would make the demo's checks, not the service,
  // the worker's limit: a sample is read in full, and every packet's
  // identity (checked by the caller) and length.
  bool intact;
  if (marks.sequence % checkEvery_ == 0) {
    Bump(checkedInFull_[kind]);
    intact = PacketIntact(packet);
  } else {
    intact = PacketSize(&packet) == sizeof(Stream) + marks.payloadLength;
  }
  if (!intact) Bump(corrupt_[kind]);
  Bump(delivered_[kind]);
  Bump(deliveredBytes_[kind], PacketSize(&packet));
}

void DemoObserver::FanOut(ObservedVideo& observed, const Stream& packet) {
  // The count is read without the fan-out lock: a joiner that subscribed
  // after this pass began fetches after it ends, and its group holds what
  // this pass forwards.
  if (observed.subscriberCount.load(std::memory_order_acquire) == 0) return;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&packet);
  std::lock_guard<std::mutex> hold(fanOut_);
  for (Subscriber* subscriber : observed.subscribers) {
    subscriber->queue.emplace_back(bytes, bytes + PacketSize(&packet));
  }
}

int DemoObserver::OnVideoStream(const StreamId& id, StreamList& group) {
  if (group.empty()) return 0;
  const uint32_t index = ReadMarks(*group.front()).tag;
  if (!producers_.Belongs(*group.front(), VideoKind, index, id)) {
    Bump(corrupt_[VideoKind], group.size());
    return 0;
  }
  ObservedVideo& observed = video_[index];
  const int64_t now = NowNanoseconds();
  const uint64_t bytesBefore = observed.follower.GroupBytes();
  const size_t lengthBefore = observed.follower.GroupLength();
  const HostKit::FollowResult result =
      observed.follower.Follow(group, [&](const Stream& packet) {
        if (!producers_.Belongs(packet, VideoKind, ReadMarks(packet).tag, id)) {
          Bump(corrupt_[VideoKind]);
        }
        ++observed.delivered;
        Deliver(VideoKind, packet, now);
        FanOut(observed, packet);
      });
  // A hole is counted once, as lost, when the run ends; here only what came
  // twice or out of order, and groups that do not fit.
  Bump(reordered_[VideoKind], result.repeated);
  if (result.misshapen) Bump(misshapen_);
  if (result.change == HostKit::GroupChange::Unchanged) Bump(unchanged_);
  groupBytes_.fetch_add(static_cast<int64_t>(observed.follower.GroupBytes()) -
                            static_cast<int64_t>(bytesBefore),
                        std::memory_order_relaxed);
  groupPackets_.fetch_add(
      static_cast<int64_t>(observed.follower.GroupLength()) -
          static_cast<int64_t>(lengthBefore),
      std::memory_order_relaxed);
  if (observed.follower.SeenKeyFrame()) {
    observed.seenKeyFrame.store(true, std::memory_order_release);
  }
  return 0;
}

int DemoObserver::OnAudioStream(const StreamId& id, StreamList& packets) {
  const int64_t now = NowNanoseconds();
  for (const Stream* packet : packets) {
    const PacketMarks marks = ReadMarks(*packet);
    if (!producers_.Belongs(*packet, AudioKind, marks.tag, id)) {
      Bump(corrupt_[AudioKind]);
      continue;
    }
    ObservedAudio& observed = audio_[marks.tag];
    if (marks.sequence < observed.nextIdentity) {
      Bump(reordered_[AudioKind]);
      continue;
    }
    observed.nextIdentity = marks.sequence + 1;
    ++observed.delivered;
    Deliver(AudioKind, *packet, now);
  }
  return 0;
}

bool DemoObserver::Subscribe(uint32_t index, Subscriber& subscriber) {
  ObservedVideo& observed = video_[index];
  std::lock_guard<std::mutex> hold(fanOut_);
  observed.subscribers.push_back(&subscriber);
  observed.subscriberCount.fetch_add(1, std::memory_order_release);
  return observed.seenKeyFrame.load(std::memory_order_acquire);
}

std::vector<PacketCopy> DemoObserver::TakeQueued(Subscriber& subscriber) {
  std::vector<PacketCopy> queued;
  std::lock_guard<std::mutex> hold(fanOut_);
  queued.swap(subscriber.queue);
  return queued;
}

uint64_t DemoObserver::Forwarded(StreamKind kind, uint32_t index) const {
  return kind == VideoKind ? video_[index].delivered : audio_[index].delivered;
}

}  // namespace Demo
}  // namespace Halvex
