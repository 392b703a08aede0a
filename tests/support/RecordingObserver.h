// RecordingObserver: an observer that records every call as the tags of the
// packets it was shown, and lets a test wait for a condition on the record.
//
// Thread-safety: the worker calls it; any test thread may wait on or read
// the record. A hook may run inside a callback, on the worker, with the
// service lock held.

#ifndef HALVEX_TESTS_SUPPORT_RECORDING_OBSERVER_H_
#define HALVEX_TESTS_SUPPORT_RECORDING_OBSERVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "Halvex/LiveMediaService.h"
#include "support/TestPackets.h"

namespace Halvex {
namespace TestSupport {

struct ObservedCall {
  bool video;
  StreamId id;
  std::vector<uint32_t> tags;  // of the packets shown, in list order
};

class RecordingObserver final : public LiveMediaServiceObserver {
 public:
  // Runs inside each callback after it is recorded.
  std::function<void(const ObservedCall&, StreamList&)> hook;

  int OnVideoStream(const StreamId& id, StreamList& group) override {
    return Record(true, id, group);
  }
  int OnAudioStream(const StreamId& id, StreamList& packets) override {
    return Record(false, id, packets);
  }

  // Waits up to 10 s for `done(calls)`; false on time out.
  bool WaitFor(
      const std::function<bool(const std::vector<ObservedCall>&)>& done) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return done(calls_); });
  }
  bool WaitForCalls(size_t n) {
    return WaitFor(
        [n](const std::vector<ObservedCall>& c) { return c.size() >= n; });
  }
  // Waits until some call has shown the packet with `tag`.
  bool WaitForTag(uint32_t tag) {
    return WaitFor([tag](const std::vector<ObservedCall>& calls) {
      for (const ObservedCall& call : calls) {
        for (uint32_t t : call.tags) {
          if (t == tag) return true;
        }
      }
      return false;
    });
  }
  std::vector<ObservedCall> Calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  // The tags of every video call, in call order.
  std::vector<std::vector<uint32_t>> VideoCalls() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::vector<uint32_t>> video;
    for (const ObservedCall& call : calls_) {
      if (call.video) video.push_back(call.tags);
    }
    return video;
  }

 private:
  int Record(bool video, const StreamId& id, StreamList& list) {
    ObservedCall call{video, id, {}};
    for (const Stream* packet : list) call.tags.push_back(TagOf(packet));
    {
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back(call);
      changed_.notify_all();
    }
    if (hook) hook(call, list);
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ObservedCall> calls_;
};

// A started service with a recording observer, stopped at the end.
class ServiceFixture {
 public:
  ServiceFixture() {
    created = service.Create();
    service.SetObserver(&observer);
    started = service.Start();
  }
  ~ServiceFixture() {
    service.Stop();
    service.SetObserver(nullptr);
  }

  int Push(uint8_t kind, const StreamId& id, uint16_t frameType, uint32_t tag,
           uint32_t payload = 32) {
    PacketBytes packet(kind, id, frameType, payload, tag);
    return service.PushStream(packet.get());
  }

  InspectableService service;
  RecordingObserver observer;
  int created = -1;
  int started = -1;
};

}  // namespace TestSupport
}  // namespace Halvex

#endif  // HALVEX_TESTS_SUPPORT_RECORDING_OBSERVER_H_
