/*
 * Checks the histogram's bucket arithmetic, then records nanosecond samples and reads totals,
 * quantiles and the maximum from snapshots. Quantiles are approximate, so they are compared within
 * a relative tolerance, while totals and the maximum must be exact.
 */
#include "LatencyHistogram.h"

#include <gtest/gtest.h>

namespace Halvex {
namespace Demo {
namespace {

TEST(LatencyHistogram, EveryBucketHoldsItsOwnMidpoint) {
  // The bound leaves the last bucket out of the check.
  for (size_t bucket = 0; bucket + 1 < LatencyHistogram::BucketCount;
       ++bucket) {
    const double midpoint = LatencyHistogram::BucketMidpoint(bucket);
    ASSERT_EQ(LatencyHistogram::BucketOf(static_cast<uint64_t>(midpoint)),
              bucket);
  }
}

TEST(LatencyHistogram, QuantilesLieWithinABucketOfTheTruth) {
  LatencyHistogram histogram;
  // 1 ms to 100 ms in 1 ms steps: p50 is 50 ms, p99 99 ms.
  for (int64_t ms = 1; ms <= 100; ++ms) histogram.Record(ms * 1000000);
  const LatencyHistogram::Counts counts = histogram.Snapshot();
  EXPECT_EQ(counts.total, 100u);
  // 0.0625 is one sixteenth, so p50 may lie between 46.875 and 53.125 ms.
  EXPECT_NEAR(counts.QuantileMilliseconds(0.50), 50.0, 50.0 * 0.0625);
  EXPECT_NEAR(counts.QuantileMilliseconds(0.99), 99.0, 99.0 * 0.0625);
  EXPECT_EQ(counts.maxNanoseconds, 100000000u);
}

TEST(LatencyHistogram, SinceCountsOnlyTheNewSamples) {
  LatencyHistogram histogram;
  histogram.Record(1000000);
  const LatencyHistogram::Counts before = histogram.Snapshot();
  histogram.Record(40000000);
  histogram.Record(40000000);
  const LatencyHistogram::Counts since = histogram.Snapshot().Since(before);
  // The total is what shows the old sample is gone: the median of 1, 40 and 40 ms would be 40 as
  // well.
  EXPECT_EQ(since.total, 2u);
  EXPECT_NEAR(since.QuantileMilliseconds(0.5), 40.0, 40.0 * 0.0625);
}

TEST(LatencyHistogram, NoSamplesGiveZero) {
  EXPECT_EQ(LatencyHistogram().Snapshot().QuantileMilliseconds(0.99), 0.0);
}

}  // namespace
}  // namespace Demo
}  // namespace Halvex
