/*
 * Sorts latencies into buckets that widen with the value, and reads quantiles back from the bucket
 * counts. BucketOf and BucketMidpoint share one layout and must change together. Snapshots are
 * plain copies that can be added or subtracted.
 */
#include "LatencyHistogram.h"

namespace Halvex {
namespace Demo {

size_t LatencyHistogram::BucketOf(uint64_t microseconds) {
  if (microseconds < 16) return static_cast<size_t>(microseconds);
  const int exponent = 63 - __builtin_clzll(microseconds);  // 4 and up
  // The three bits below the leading one pick the bucket. For 100 us the exponent is 6 and sub is
  // 4, giving bucket 36, which covers 96 to 103 and has its midpoint at 100.
  const size_t sub = static_cast<size_t>(microseconds >> (exponent - 3)) & 7;
  const size_t bucket =
      16 + static_cast<size_t>(exponent - 4) * SubBuckets + sub;
  return bucket < BucketCount ? bucket : BucketCount - 1;
}

double LatencyHistogram::BucketMidpoint(size_t bucket) {
  if (bucket < 16) return static_cast<double>(bucket) + 0.5;
  const size_t exponent = 4 + (bucket - 16) / SubBuckets;
  const size_t sub = (bucket - 16) % SubBuckets;
  const double width = static_cast<double>(uint64_t{1} << (exponent - 3));
  return static_cast<double>(uint64_t{1} << exponent) +
         (static_cast<double>(sub) + 0.5) * width;
}

LatencyHistogram::Counts LatencyHistogram::Snapshot() const {
  Counts counts;
  for (size_t i = 0; i < BucketCount; ++i) {
    counts.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    // Summed from the values just loaded, so total fits the buckets even while recording goes on.
    counts.total += counts.buckets[i];
  }
  counts.maxNanoseconds = max_.load(std::memory_order_relaxed);
  return counts;
}

double LatencyHistogram::Counts::QuantileMilliseconds(double fraction) const {
  if (total == 0) return 0.0;
  // The rank of the sample sought, 1-based, so that p50 of one sample is it.
  const double wanted = fraction * static_cast<double>(total);
  uint64_t seen = 0;
  for (size_t i = 0; i < BucketCount; ++i) {
    seen += buckets[i];
    // Skipping empty buckets matters for a fraction of 0, which the first bucket would otherwise
    // satisfy without a sample.
    if (buckets[i] != 0 && static_cast<double>(seen) >= wanted) {
      return BucketMidpoint(i) / 1000.0;
    }
  }
  return BucketMidpoint(BucketCount - 1) / 1000.0;
}

LatencyHistogram::Counts LatencyHistogram::Counts::Since(
    const Counts& earlier) const {
  Counts difference;
  for (size_t i = 0; i < BucketCount; ++i) {
    // Needs an earlier snapshot of the same counts, or the unsigned difference wraps.
    difference.buckets[i] = buckets[i] - earlier.buckets[i];
    difference.total += difference.buckets[i];
  }
  difference.maxNanoseconds = maxNanoseconds;
  return difference;
}

void LatencyHistogram::Counts::Add(const Counts& other) {
  for (size_t i = 0; i < BucketCount; ++i) buckets[i] += other.buckets[i];
  total += other.total;
  if (other.maxNanoseconds > maxNanoseconds) {
    maxNanoseconds = other.maxNanoseconds;
  }
}

}  // namespace Demo
}  // namespace Halvex
