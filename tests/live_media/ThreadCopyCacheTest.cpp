// The per-thread copy cache: its size classes, its byte budget and the
// hand-back of released copies to their owner.

#include "live_media/ThreadCopyCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/TestPackets.h"

namespace Halvex {
namespace live_media {
namespace {

using TestSupport::MakeId;
using TestSupport::PacketBytes;

// An intake copy sits behind its prefix; released as a plain copy it would
// free the block at the wrong address. The types keep the two apart.
static_assert(
    !std::is_invocable<decltype(ReleaseStreamList)&, IntakeList&>::value,
    "a plain release takes no intake list");
static_assert(
    !std::is_invocable<decltype(FreeIntakeCopies)&, StreamList&>::value,
    "an intake release takes no plain list");
static_assert(!std::is_invocable<StreamCopyDeleter, IntakeCopy>::value,
              "a plain delete takes no intake copy");
static_assert(!std::is_invocable<decltype(FreeIntakeCopy)&, Stream*>::value,
              "an intake release takes no plain copy");

TEST(ThreadCopyCacheSizeClass, FitsTheBlockWithBoundedWaste) {
  struct Case {
    size_t bytes;
    size_t classBytes;
  };
  // With the heap's own 8 bytes a small copy fills whole 16-byte units.
  const Case cases[] = {
      {1, 8},           {8, 8},       {9, 24},      {117, 120},
      {1141, 1144},     {4088, 4088}, {4089, 4096}, {4096, 4096},
      {4097, 4608},     {8192, 8192}, {8193, 9216}, {100000, 106496},
      {262144, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const uint16_t sizeClass = SizeClassOf(c.bytes);
    ASSERT_LT(sizeClass, ClassCount);
    EXPECT_EQ(SizeClassBytes(sizeClass), c.classBytes);
  }
  EXPECT_EQ(SizeClassOf(262145), NoClass) << "larger copies use the heap";
  // Every class's own size maps back to it, so a recycled block fits
  // every copy of its class.
  for (uint16_t c = 0; c < ClassCount; ++c) {
    EXPECT_EQ(SizeClassOf(SizeClassBytes(c)), c) << "class " << c;
  }
}

TEST(ThreadCopyCache, ACopyIsThePacketAfterItsPrefixAndIsReused) {
  ThreadCopyCache cache(3);
  PacketBytes packet(VideoKind, MakeId(1), KeyFrameType, 500, 9);
  const uint32_t size = PacketSize(packet.get());
  const IntakeCopy copy = MakeIntakeCopy(&cache, *packet.get(), size);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(TestSupport::SameBytes(copy.Packet(), packet));
  RecycleIntakeCopy(&cache, copy);
  EXPECT_EQ(cache.CachedBytes(),
            SizeClassBytes(SizeClassOf(size + CopyPrefixBytes)));
  const IntakeCopy again = MakeIntakeCopy(&cache, *packet.get(), size);
  EXPECT_EQ(again.Packet(), copy.Packet())
      << "the recycled block comes back first";
  EXPECT_EQ(cache.CachedBytes(), 0u);
  RecycleIntakeCopy(&cache, again);
}

// A key frame releases a whole group at once: its thread takes all of it
// back while the worker is busy, and an idle worker trims what waits beyond
// the budget.
TEST(ThreadCopyCache, TakesAWholeReleaseBackAndTrimsItOnceIdle) {
  ThreadCopyCaches caches;
  const uint64_t run = caches.Open();
  bool refused = false;
  ThreadCopyCache* cache = caches.ForThisThread(run, refused);
  ASSERT_NE(cache, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(caches.ForThisThread(run, refused), cache) << "one per thread";

  // Four budgets' worth of copies, released by a worker all at once.
  PacketBytes packet(AudioKind, MakeId(2), 0, 16 * 1024, 1);
  const uint32_t size = PacketSize(packet.get());
  const size_t blockBytes = SizeClassBytes(SizeClassOf(size + CopyPrefixBytes));
  std::vector<IntakeCopy> copies(4 * MaxCachedBytes / blockBytes);
  auto makeAll = [&] {
    for (IntakeCopy& copy : copies) {
      copy = MakeIntakeCopy(cache, *packet.get(), size);
      ASSERT_TRUE(copy);
    }
  };
  auto returnAll = [&] {
    CopyReturns returns(caches);
    for (IntakeCopy copy : copies) returns.Add(copy);
  };  // flushed when `returns` ends
  makeAll();
  std::vector<Stream*> first;
  for (IntakeCopy copy : copies) first.push_back(copy.Packet());
  returnAll();
  EXPECT_EQ(cache->CachedBytes(), copies.size() * blockBytes)
      << "the whole release went back to its owner";

  // The owner's next copies are the returned blocks, none from the heap.
  makeAll();
  EXPECT_EQ(cache->CachedBytes(), 0u);
  for (IntakeCopy copy : copies) {
    EXPECT_NE(std::find(first.begin(), first.end(), copy.Packet()),
              first.end());
  }
  // A refused copy is kept only within the budget.
  for (IntakeCopy copy : copies) RecycleIntakeCopy(cache, copy);
  EXPECT_LE(cache->CachedBytes(), MaxCachedBytes);
  EXPECT_GT(cache->CachedBytes(), 0u);

  // Returned again, and trimmed as an idle worker does: the inbox beyond
  // the budget is freed (the leak checkers watch).
  makeAll();
  returnAll();
  ASSERT_GT(cache->CachedBytes(), MaxCachedBytes);
  caches.TrimInboxes();
  EXPECT_EQ(cache->CachedBytes(), 0u);

  caches.Refuse();
  caches.Close();
  EXPECT_EQ(caches.InSlot(cache->Index()), nullptr)
      << "released at the end of the run";
}

TEST(ThreadCopyCache, AThreadKeepsOneCachePerServiceWhenItAlternates) {
  ThreadCopyCaches first, second;
  const uint64_t firstRun = first.Open(), secondRun = second.Open();
  bool refused = false;
  ThreadCopyCache* a = first.ForThisThread(firstRun, refused);
  ThreadCopyCache* b = second.ForThisThread(secondRun, refused);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first.ForThisThread(firstRun, refused), a);
    EXPECT_EQ(second.ForThisThread(secondRun, refused), b);
  }
  EXPECT_EQ(first.InSlot(1), nullptr) << "no second slot was taken";
  // A new run of the same service gets a cache of its own.
  first.Refuse();
  first.Close();
  const uint64_t again = first.Open();
  EXPECT_NE(again, firstRun);
  ThreadCopyCache* c = first.ForThisThread(again, refused);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Serves(&first, again));
  for (ThreadCopyCaches* caches : {&first, &second}) {
    caches->Refuse();
    caches->Close();
  }
}

TEST(ThreadCopyCache, AThreadThatEndsReleasesItsCacheAndReturnsGoToTheHeap) {
  ThreadCopyCaches caches;
  const uint64_t run = caches.Open();
  PacketBytes packet(VideoKind, MakeId(3), 0, 200, 1);
  const uint32_t size = PacketSize(packet.get());
  IntakeCopy kept;
  ThreadCopyCache* cache = nullptr;
  std::thread producer([&] {
    bool refused = false;
    cache = caches.ForThisThread(run, refused);
    ASSERT_NE(cache, nullptr);
    const IntakeCopy spare = MakeIntakeCopy(cache, *packet.get(), size);
    kept = MakeIntakeCopy(cache, *packet.get(), size);
    RecycleIntakeCopy(cache, spare);
    ASSERT_GT(cache->CachedBytes(), 0u);
  });
  producer.join();
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->orphaned.load());
  EXPECT_EQ(cache->CachedBytes(), 0u) << "released when its thread ended";
  // A copy still in flight when its owner ended is freed by the worker.
  {
    CopyReturns returns(caches);
    returns.Add(kept);
  }
  EXPECT_EQ(cache->CachedBytes(), 0u);
  caches.Refuse();
  caches.Close();
}

}  // namespace
}  // namespace live_media
}  // namespace Halvex
