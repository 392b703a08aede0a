// BenchSupport: what the benchmarks share: packets stamped with their stream,
// sequence number and push time, a producer that pushes them with retries,
// and an observer that counts every packet once and can wait for a total.
//
// Thread-safety: a PacketStamper belongs to one producer thread. The
// CountingObserver's callbacks run on the service's worker only; WaitFor and
// Seen may be called from any thread.

#ifndef HALVEX_BENCH_BENCH_SUPPORT_H_
#define HALVEX_BENCH_BENCH_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Halvex/HostKit/PacketBuilder.h"
#include "Halvex/LiveMediaService.h"

namespace Halvex {
namespace Bench {

using Clock = std::chrono::steady_clock;

inline uint64_t NowNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          Clock::now().time_since_epoch())
          .count());
}

// A distinct id for stream number `index`; ids of neighbouring indices
// differ in their leading bytes, as random ids do, so map order is not the
// push order.
inline StreamId MakeStreamId(uint32_t index) {
  StreamId id{};
  uint64_t mixed = (index + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(id.guid.bytes, &mixed, sizeof mixed);
  std::memcpy(id.guid.bytes + 8, &index, sizeof index);
  id.subId = static_cast<uint8_t>(index);
  return id;
}

// What the benchmarks keep in the host's opaque header bytes: the host
// kit's marks (PacketBuilder.h), the stream's index as the tag.
struct Stamp {
  uint32_t streamIndex;
  uint64_t sequence;  // per stream and kind, from 1
  uint64_t pushedAt;  // NowNanoseconds() just before PushStream
};

inline Stamp ReadStamp(const Stream* packet) {
  const HostKit::PacketMarks marks = HostKit::ReadPacketMarks(*packet);
  return Stamp{marks.tag, marks.sequence,
               static_cast<uint64_t>(marks.timestamp)};
}

// One reusable packet buffer: PushStream copies the packet, so a producer
// rewrites the same bytes for every push, as a host's packetiser would.
class PacketStamper {
 public:
  explicit PacketStamper(uint32_t payloadSize)
      : bytes_(sizeof(Stream) + payloadSize, 0x5A) {
    Prepare(VideoKind, 0, StreamId{}, 0, false);
  }

  // Stamps the packet for stream `index` of `kind`; a key frame when
  // `keyFrame` is set. Rewrites the header only: the payload stays.
  Stream* Prepare(uint8_t kind, uint32_t index, const StreamId& id,
                  uint64_t sequence, bool keyFrame) {
    const uint32_t payloadSize = Size() - static_cast<uint32_t>(sizeof(Stream));
    HostKit::PacketMarks marks;
    marks.sequence = sequence;
    marks.tag = index;
    HostKit::PacketBuilder(kind, id)
        .FrameType(keyFrame ? KeyFrameType : 0)
        .PayloadLength(payloadSize)
        .Size1(payloadSize / 2)
        .Marks(marks)
        .WriteTo(bytes_.data());
    return Get();
  }
  // Writes the push time last, so that it is as late as it can be.
  void StampTime(uint64_t now) {
    HostKit::StampTimestamp(*Get(), static_cast<int64_t>(now));
  }

  Stream* Get() { return reinterpret_cast<Stream*>(bytes_.data()); }
  uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<unsigned char> bytes_;
};

// Pushes until the service accepts; QueueFull means the worker is behind, so
// the producer pauses briefly (yielding now and then) and tries again. Returns
// the number of refusals, or aborts the benchmark on any other answer.
uint64_t PushRetrying(LiveMediaService& service, Stream* packet);

// Counts each packet once: audio as it comes, video as the part of each
// group beyond what the stream showed last time (sequence numbers tell).
// Optionally records push-to-observer latency of every new packet.
class CountingObserver final : public LiveMediaServiceObserver {
 public:
  // `streams` bounds the stream indices the producers use.
  explicit CountingObserver(uint32_t streams, bool recordLatency = false);

  int OnVideoStream(const StreamId& id, StreamList& group) override;
  int OnAudioStream(const StreamId& id, StreamList& packets) override;

  // Blocks until the observer has seen `total` packets since Reset.
  void WaitFor(uint64_t total);
  uint64_t Seen() const { return seen_.load(std::memory_order_acquire); }
  // Forgets what was seen; only while no worker calls the observer.
  void Reset();
  // Latencies in nanoseconds, in arrival order; read once the worker is
  // idle or stopped.
  const std::vector<uint64_t>& Latencies() const { return latencies_; }

 private:
  void Count(uint64_t added);

  std::vector<uint64_t> lastVideoSequence_;  // worker only
  std::vector<uint64_t> latencies_;          // worker only
  const bool recordLatency_;
  std::atomic<uint64_t> seen_{0};
  std::atomic<uint64_t> target_{UINT64_MAX};
  std::mutex mutex_;
  std::condition_variable reached_;
};

// A created and started service with a counting observer; stopped and
// destroyed on scope exit. Aborts if the service does not start.
class RunningService {
 public:
  explicit RunningService(uint32_t streams, bool recordLatency = false);
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  CountingObserver observer;
  LiveMediaService service;
};

}  // namespace Bench
}  // namespace Halvex

#endif  // HALVEX_BENCH_BENCH_SUPPORT_H_
