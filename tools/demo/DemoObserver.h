// DemoObserver: the demo's distribution layer. It receives what the service
// hands on, checks each packet against what the producers pushed, follows
// every video stream's re-shown group with a HostKit::GroupFollower so that
// each packet goes out once, and fans the new video packets out to the
// stream's subscribers (the late joiners).
//
// Thread-safety: the observer calls come from the service's worker, which
// alone writes the per-stream state. Subscribe and TakeQueued may be called
// from any other thread while the service runs, but never by a thread that
// holds a lock the worker takes: the worker takes the fan-out lock with the
// service lock held, so the service lock comes first. The counters may be
// read from any thread; Forwarded, Follower and the summaries are for after
// the service has stopped.

#ifndef HALVEX_TOOLS_DEMO_DEMO_OBSERVER_H_
#define HALVEX_TOOLS_DEMO_DEMO_OBSERVER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "DemoProducers.h"
#include "Halvex/HostKit/GroupFollower.h"
#include "Halvex/LiveMediaService.h"
#include "LatencyHistogram.h"
#include "PerKind.h"

namespace Halvex {
namespace Demo {

// A subscriber's copy of one forwarded packet.
using PacketCopy = std::vector<unsigned char>;

// The live flow one joiner subscribed to; the fan-out lock guards its queue.
struct Subscriber {
  std::vector<PacketCopy> queue;
};

class DemoObserver final : public LiveMediaServiceObserver {
 public:
  // Checks one packet in `checkEvery` byte for byte (see DemoOptions).
  DemoObserver(const DemoProducers& producers, uint32_t checkEvery);

  // Sizes the per-stream state; before the service calls the observer.
  void SetUp();

  int OnVideoStream(const StreamId& id, StreamList& group) override;
  int OnAudioStream(const StreamId& id, StreamList& packets) override;

  // From now on every video packet forwarded for stream `index` is queued
  // for `subscriber`. Returns whether the stream had forwarded a key frame
  // by then (see JoinSplicer::Start).
  bool Subscribe(uint32_t index, Subscriber& subscriber);
  // What was queued for `subscriber` since the last call, oldest first.
  std::vector<PacketCopy> TakeQueued(Subscriber& subscriber);

  // Running counters, both kinds indexed by StreamKind.
  uint64_t Delivered(StreamKind kind) const {
    return delivered_[kind].load(std::memory_order_relaxed);
  }
  uint64_t DeliveredBytes(StreamKind kind) const {
    return deliveredBytes_[kind].load(std::memory_order_relaxed);
  }
  uint64_t Reordered(StreamKind kind) const { return reordered_[kind].load(); }
  uint64_t Corrupt(StreamKind kind) const { return corrupt_[kind].load(); }
  // Packets whose whole payload was checked.
  uint64_t CheckedInFull(StreamKind kind) const {
    return checkedInFull_[kind].load(std::memory_order_relaxed);
  }
  // Packets in the video groups as last shown.
  int64_t GroupPackets() const {
    return groupPackets_.load(std::memory_order_relaxed);
  }
  uint64_t Misshapen() const { return misshapen_.load(); }
  uint64_t Unchanged() const { return unchanged_.load(); }
  // The bytes of every video stream's group as last shown.
  int64_t GroupBytes() const {
    return groupBytes_.load(std::memory_order_relaxed);
  }
  LatencyHistogram::Counts Latency(StreamKind kind) const {
    return latency_[kind].Snapshot();
  }

  // After the service has stopped.
  uint64_t Forwarded(StreamKind kind, uint32_t index) const;
  const HostKit::GroupFollower& Follower(uint32_t index) const {
    return video_[index].follower;
  }

 private:
  struct ObservedVideo {
    ObservedVideo();
    HostKit::GroupFollower follower;
    uint64_t delivered = 0;
    std::atomic<bool> seenKeyFrame{false};
    std::atomic<uint32_t> subscriberCount{0};
    std::vector<Subscriber*> subscribers;  // guarded by fanOut_
  };
  struct ObservedAudio {
    uint64_t nextIdentity = 0;
    uint64_t delivered = 0;
  };

  void Deliver(StreamKind kind, const Stream& packet, int64_t now);
  void FanOut(ObservedVideo& observed, const Stream& packet);

  const DemoProducers& producers_;
  const uint32_t checkEvery_;

  // Written by the worker only.
  std::vector<ObservedVideo> video_;
  std::vector<ObservedAudio> audio_;
  PerKind<LatencyHistogram> latency_;
  PerKind<std::atomic<uint64_t>> delivered_;
  PerKind<std::atomic<uint64_t>> deliveredBytes_;
  PerKind<std::atomic<uint64_t>> reordered_;
  PerKind<std::atomic<uint64_t>> corrupt_;
  PerKind<std::atomic<uint64_t>> checkedInFull_;
  std::atomic<uint64_t> misshapen_{0};
  std::atomic<uint64_t> unchanged_{0};
  std::atomic<int64_t> groupBytes_{0};
  std::atomic<int64_t> groupPackets_{0};

  // Taken by the worker inside observer calls, so never held by a thread
  // that calls into the service.
  std::mutex fanOut_;
};

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_OBSERVER_H_
