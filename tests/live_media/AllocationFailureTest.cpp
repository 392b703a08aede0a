// Every allocation the service makes may fail: each failure becomes a clear
// result, leaks nothing and leaves the service as it was.

#include <gtest/gtest.h>

#include "support/FailingAllocator.h"
#include "support/RecordingObserver.h"
#include "support/TestPackets.h"

namespace Halvex {
namespace {

using TestSupport::DisarmAllocationFailure;
using TestSupport::FailAllocation;
using TestSupport::InspectableService;
using TestSupport::MakeId;
using TestSupport::PacketBytes;
using TestSupport::ReleaseCopies;
using TestSupport::ScopedAllocationFailure;
using TestSupport::ServiceFixture;
using TestSupport::TagOf;

TEST(AllocationFailure, CreateReportsAnEventThatCannotBeCreated) {
  for (uint64_t k = 1; k <= 2; ++k) {
    InspectableService service;
    {
      ScopedAllocationFailure failing(k);
      EXPECT_EQ(service.Create(), Failed) << "allocation " << k;
    }
    EXPECT_EQ(service.Start(), Failed) << "no half-created events";
    ASSERT_EQ(service.Create(), Ok);
    EXPECT_EQ(service.Start(), Ok);
  }
}

TEST(AllocationFailure, StartReportsAThreadThatCannotBeStarted) {
  InspectableService service;
  ASSERT_EQ(service.Create(), Ok);
  {
    ScopedAllocationFailure failing(1, true);
    EXPECT_EQ(service.Start(), Failed);
  }
  EXPECT_FALSE(service.Running());
  EXPECT_EQ(service.Start(), Ok);
}

// Every allocation of a push, for a new stream and for a known one: the
// k-th failing gives OutOfMemory and changes nothing, until k passes the
// number of allocations a push makes.
TEST(AllocationFailure, AFailedPushChangesNothing) {
  ServiceFixture f;
  ASSERT_EQ(f.started, Ok);
  for (const bool knownStream : {false, true}) {
    StreamId id = MakeId(1);
    if (knownStream) {
      ASSERT_EQ(f.Push(AudioKind, id, 0, 1), Ok);
      ASSERT_TRUE(f.observer.WaitForTag(1));
      // The copy stops counting once the worker has finished its pass.
      ASSERT_TRUE(f.service.WaitUntilHandled(AudioKind, id));
    }
    int failures = 0;
    for (uint64_t k = 1;; ++k) {
      // A new stream each time reaches the record and its map node too.
      if (!knownStream) id = MakeId(static_cast<uint8_t>(10 + k));
      // A size no earlier copy had, so that no recycled copy fits it.
      PacketBytes packet(AudioKind, id, 0, knownStream ? 900 : 400,
                         100 + static_cast<uint32_t>(k));
      int result;
      {
        // Hold the lock so the worker cannot serve (and count) in between.
        CsLocker hold(f.service.ServiceLock());
        const bool existed = f.service.HasRecord(AudioKind, id);
        const size_t queued = f.service.Queue(AudioKind).size();
        FailAllocation(k);
        result = f.service.PushStream(packet.get());
        DisarmAllocationFailure();
        if (result == Ok) break;
        ++failures;
        EXPECT_EQ(result, OutOfMemory) << "allocation " << k;
        EXPECT_EQ(f.service.IncomingCount(AudioKind, id), 0u);
        EXPECT_EQ(f.service.Queue(AudioKind).size(), queued);
        // Only a first packet may leave its stream's empty record behind.
        if (existed) {
          EXPECT_TRUE(f.service.HasRecord(AudioKind, id));
        }
      }
      ASSERT_LT(k, 20u) << "a push should need only a few allocations";
    }
    // List nodes and copies come back from the worker, and what a failed
    // try allocated stays for the next (the thread's cache), so a new
    // stream meets at least its copy, record and map node; a known stream
    // its copy of a new size.
    EXPECT_GE(failures, knownStream ? 1 : 3) << "copy, record, map node";
    const uint32_t last = 100 + static_cast<uint32_t>(failures) + 1;
    EXPECT_TRUE(f.observer.WaitForTag(last));
  }
}

TEST(AllocationFailure, AFailedFetchLeavesTheCallersListAsItWas) {
  ServiceFixture f;
  const StreamId id = MakeId(3);
  {
    CsLocker hold(f.service.ServiceLock());
    for (uint32_t tag = 1; tag <= 3; ++tag) {
      ASSERT_EQ(f.Push(VideoKind, id, tag == 1 ? KeyFrameType : 0, tag), Ok);
    }
  }
  ASSERT_TRUE(f.observer.WaitForTag(3));
  PacketBytes mine(VideoKind, id, 0, 8, 77);
  for (uint64_t k = 1;; ++k) {
    StreamList group;
    group.push_back(f.service.CloneStream(mine.get()));
    group.push_back(f.service.CloneStream(mine.get()));
    const StreamList before = group;
    int result;
    {
      ScopedAllocationFailure failing(k);
      result = f.service.GetBufferedVideoStream(id, group);
    }
    if (result == Ok) {
      ASSERT_EQ(group.size(), 5u);
      EXPECT_EQ(TagOf(group.back()), 3u);
      ReleaseCopies(group);
      EXPECT_GE(k, 7u) << "three copies and their nodes had to fail first";
      break;
    }
    EXPECT_EQ(result, OutOfMemory) << "allocation " << k;
    EXPECT_EQ(group, before) << "the caller's entries stay, untouched";
    ReleaseCopies(group);
    ASSERT_LT(k, 20u);
  }
}

}  // namespace
}  // namespace Halvex
