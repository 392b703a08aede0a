#include "BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Halvex/CpuRelax.h"

namespace Halvex {
namespace Bench {

uint64_t PushRetrying(LiveMediaService& service, Stream* packet) {
  uint64_t refusals = 0;
  for (;;) {
    const int result = service.PushStream(packet);
    if (result == Ok) return refusals;
    if (result != QueueFull) {
      std::fprintf(stderr, "PushStream answered %d\n", result);
      std::abort();
    }
    ++refusals;
    // The worker frees a stream's queue within microseconds; a yield on a
    // busy machine can hand the core away for a whole time slice.
    if (refusals % 64 != 0) {
      for (int i = 0; i < 16; ++i) CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
}

CountingObserver::CountingObserver(uint32_t streams, bool recordLatency)
    : lastVideoSequence_(streams, 0), recordLatency_(recordLatency) {
  if (recordLatency_) latencies_.reserve(1u << 20);
}

int CountingObserver::OnVideoStream(const StreamId&, StreamList& group) {
  if (group.empty()) return 0;
  const uint32_t index = ReadStamp(group.back()).streamIndex;
  uint64_t& last = lastVideoSequence_[index];
  uint64_t added = 0;
  const uint64_t now = recordLatency_ ? NowNanoseconds() : 0;
  // New packets are at the end of the group; stop at the first one seen.
  for (auto at = group.rbegin(); at != group.rend(); ++at) {
    const Stamp stamp = ReadStamp(*at);
    if (stamp.sequence <= last) break;
    if (recordLatency_) latencies_.push_back(now - stamp.pushedAt);
    ++added;
  }
  last = ReadStamp(group.back()).sequence;
  Count(added);
  return 0;
}

int CountingObserver::OnAudioStream(const StreamId&, StreamList& packets) {
  if (recordLatency_) {
    const uint64_t now = NowNanoseconds();
    for (const Stream* packet : packets) {
      latencies_.push_back(now - ReadStamp(packet).pushedAt);
    }
  }
  Count(packets.size());
  return 0;
}

void CountingObserver::Count(uint64_t added) {
  // Sequentially consistent on both sides: either WaitFor's check sees this
  // addition, or this load sees WaitFor's target.
  const uint64_t seen = seen_.fetch_add(added) + added;
  if (seen >= target_.load()) {
    std::lock_guard<std::mutex> hold(mutex_);
    reached_.notify_all();
  }
}

void CountingObserver::WaitFor(uint64_t total) {
  std::unique_lock<std::mutex> hold(mutex_);
  target_.store(total);
  reached_.wait(hold, [&] { return seen_.load() >= total; });
  target_.store(UINT64_MAX);
}

void CountingObserver::Reset() {
  std::fill(lastVideoSequence_.begin(), lastVideoSequence_.end(), 0);
  latencies_.clear();
  seen_.store(0, std::memory_order_release);
}

RunningService::RunningService(uint32_t streams, bool recordLatency)
    : observer(streams, recordLatency) {
  if (service.Create() == Ok) {
    service.SetObserver(&observer);
    if (service.Start() == Ok) return;
  }
  std::fprintf(stderr, "the service did not start\n");
  std::abort();
}

RunningService::~RunningService() {
  service.Stop();
  service.SetObserver(nullptr);
  service.Destroy();
}

}  // namespace Bench
}  // namespace Halvex
