// LatencyHistogram: push-to-observer latencies in buckets a few percent wide,
// recorded by one thread and read by another while it runs.
//
// Thread-safety: Record from one thread at a time (the service's worker);
// Snapshot from any thread at any time. A snapshot taken during recording may
// miss the latest few samples, which a progress line can afford.

#ifndef HALVEX_TOOLS_DEMO_LATENCY_HISTOGRAM_H_
#define HALVEX_TOOLS_DEMO_LATENCY_HISTOGRAM_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Halvex {
namespace Demo {

class LatencyHistogram {
 public:
  // Bucket index of a latency in microseconds: exact below 16 us, then eight
  // buckets per power of two (each at most 12.5% wide).
  static constexpr size_t SubBuckets = 8;
  static constexpr size_t BucketCount = 16 + 60 * SubBuckets;

  struct Counts {
    std::array<uint64_t, BucketCount> buckets{};
    uint64_t total = 0;
    uint64_t maxNanoseconds = 0;

    // The latency below which `fraction` of the samples lie, in
    // milliseconds: the midpoint of its bucket. 0 without samples.
    double QuantileMilliseconds(double fraction) const;
    // What happened between `earlier` and this snapshot (max excepted).
    Counts Since(const Counts& earlier) const;
    void Add(const Counts& other);
  };

  void Record(int64_t nanoseconds) {
    const uint64_t value =
        nanoseconds < 0 ? 0 : static_cast<uint64_t>(nanoseconds);
    std::atomic<uint64_t>& bucket = buckets_[BucketOf(value / 1000)];
    // One writer: a load and a store are enough, and cheaper than an RMW.
    bucket.store(bucket.load(std::memory_order_relaxed) + 1,
                 std::memory_order_relaxed);
    if (value > max_.load(std::memory_order_relaxed)) {
      max_.store(value, std::memory_order_relaxed);
    }
  }

  Counts Snapshot() const;

  static size_t BucketOf(uint64_t microseconds);
  // The midpoint of a bucket, in microseconds.
  static double BucketMidpoint(size_t bucket);

 private:
  std::array<std::atomic<uint64_t>, BucketCount> buckets_{};
  std::atomic<uint64_t> max_{0};
};

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_LATENCY_HISTOGRAM_H_
