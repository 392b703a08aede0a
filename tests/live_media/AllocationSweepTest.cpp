// Sweeps one allocation failure across a whole host scenario: for every k the
// k-th allocation the scenario's calls make fails, until a run passes with no
// failure at all. At every k the call that met the failure must report it,
// leave the service as it was, and succeed when the host tries again; the
// run must then end with exactly the deliveries and retrievals of a run
// without failures, and leak nothing.
//
// The allocation count is only deterministic while nothing else allocates:
// the observer records into fixed arrays, the worker is idle between calls
// (each step waits until its copies are handled) or held off by the service
// lock, and nothing of the test allocates while the failure is armed.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/FailingAllocator.h"
#include "support/TestPackets.h"

#if defined(__SANITIZE_ADDRESS__)
#define HALVEX_TEST_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVEX_TEST_HAS_LSAN 1
#endif
#endif
#if defined(HALVEX_TEST_HAS_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace Halvex {
namespace {

using TestSupport::AllocationCount;
using TestSupport::AllocationFailureFired;
using TestSupport::DisarmAllocationFailure;
using TestSupport::FailAllocation;
using TestSupport::InspectableService;
using TestSupport::MakeId;
using TestSupport::PacketBytes;
using TestSupport::ReleaseCopies;
using TestSupport::SameBytes;
using TestSupport::TagOf;

// Records every call as (kind, stream, tags) in storage reserved up front,
// so that a callback never allocates and never shifts the count. That is why
// the sweep does not use the shared RecordingObserver
// (support/RecordingObserver.h), which grows vectors inside its callbacks:
// here every allocation is one the sweep may fail.
class FixedStorageObserver : public LiveMediaServiceObserver {
 public:
  static constexpr size_t MaxCalls = 64;
  static constexpr size_t MaxTags = 16;

  struct Call {
    uint8_t kind = 0;
    uint8_t stream = 0;  // the first guid byte of the id
    size_t count = 0;
    std::array<uint32_t, MaxTags> tags{};
    bool intact = true;  // every packet had the bytes it was pushed with
  };

  explicit FixedStorageObserver(
      const std::map<uint32_t, PacketBytes>& originals)
      : originals_(originals) {}
  virtual ~FixedStorageObserver() = default;

  int OnVideoStream(const StreamId& id, StreamList& group) override {
    Record(VideoKind, id, group);
    return 0;
  }
  int OnAudioStream(const StreamId& id, StreamList& packets) override {
    Record(AudioKind, id, packets);
    return 0;
  }

  // Waits until some call has shown the packet tagged `tag`.
  bool WaitForTag(uint32_t tag) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] {
      for (size_t i = 0; i < used_; ++i) {
        const Call& call = calls_[i];
        for (size_t t = 0; t < call.count; ++t) {
          if (call.tags[t] == tag) return true;
        }
      }
      return false;
    });
  }

  // The calls each stream received, in order. Allocates: call it disarmed.
  std::map<std::pair<uint8_t, uint8_t>, std::vector<std::vector<uint32_t>>>
  PerStream() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::map<std::pair<uint8_t, uint8_t>, std::vector<std::vector<uint32_t>>>
        streams;
    for (size_t i = 0; i < used_; ++i) {
      const Call& call = calls_[i];
      std::vector<uint32_t> tags(
          call.tags.begin(),
          call.tags.begin() + static_cast<long>(std::min(call.count, MaxTags)));
      if (!call.intact) tags.push_back(0xDEADu);  // fails any comparison
      streams[{call.kind, call.stream}].push_back(std::move(tags));
    }
    return streams;
  }

  bool Overflowed() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return overflowed_;
  }

 private:
  void Record(uint8_t kind, const StreamId& id, const StreamList& list) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (used_ == MaxCalls || list.size() > MaxTags) {
      overflowed_ = true;
      return;
    }
    Call& call = calls_[used_++];
    call.kind = kind;
    call.stream = id.guid.bytes[0];
    call.count = 0;
    for (const Stream* packet : list) {
      const uint32_t tag = TagOf(packet);
      auto original = originals_.find(tag);  // a lookup, no allocation
      if (original == originals_.end() ||
          !SameBytes(packet, original->second)) {
        call.intact = false;
      }
      call.tags[call.count++] = tag;
    }
    changed_.notify_all();
  }

  const std::map<uint32_t, PacketBytes>& originals_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Call, MaxCalls> calls_{};
  size_t used_ = 0;
  bool overflowed_ = false;
};

// Lets the sweep look at the events, which a failed Create must leave as
// they were. Reset answers zero for an event that is not open, on every
// platform stand-in, and nothing waits on the events.
class SweptService : public InspectableService {
 public:
  bool AnyEventOpen() {
    CsLocker hold(lock);
    return videoEvent.Reset() != 0 || audioEvent.Reset() != 0;
  }
};

enum class Op {
  Create,
  SetObserver,
  Start,
  Push,
  Retrieve,
  Stop,
  Destroy,
  Destruct
};

struct Step {
  Op op;
  uint32_t tag = 0;  // Push: the packet; Retrieve: the stream's byte
  bool heldWithPrevious = false;  // pushed under the lock the previous took
  bool drain = false;  // wait for the deliveries of this and held steps
};

constexpr uint8_t StreamA = 0x11;
constexpr uint8_t StreamB = 0x22;
constexpr uint8_t StreamC = 0x33;
constexpr uint8_t StreamD = 0x44;

struct PacketPlan {
  uint32_t tag;
  uint8_t kind;
  uint8_t stream;
  uint16_t frameType;
  uint32_t payload;
};

// Every packet the scenario pushes; the tag names it in the steps.
const PacketPlan Packets[] = {
    {1, VideoKind, StreamA, KeyFrameType, 40},
    {2, VideoKind, StreamA, 1, 17},
    {3, AudioKind, StreamC, 0, 8},
    {4, VideoKind, StreamB, KeyFrameType, 0},
    {5, VideoKind, StreamA, 1, 64},
    {6, VideoKind, StreamA, KeyFrameType, 33},
    {7, AudioKind, StreamC, 0, 12},
    {8, AudioKind, StreamD, 0, 5},
    {9, VideoKind, StreamB, 1, 3},
    {10, VideoKind, StreamA, KeyFrameType, 21},
    {11, AudioKind, StreamD, 0, 9},
    {12, VideoKind, StreamB, KeyFrameType, 14},
};

const PacketPlan& PlanOf(uint32_t tag) {
  for (const PacketPlan& plan : Packets) {
    if (plan.tag == tag) return plan;
  }
  return Packets[0];
}

// Create, start, pushes of both kinds on four streams with key frames (some
// pushed together, so one pass handles several and the queue needs new
// nodes), retrievals, stop, start again, destroy, create and start again,
// and destruction.
const std::vector<Step>& Scenario() {
  static const std::vector<Step> steps = {
      {Op::Create},
      {Op::SetObserver},
      {Op::Start},
      {Op::Push, 1, false, true},
      {Op::Push, 2, false, true},
      {Op::Push, 3, false, true},
      {Op::Retrieve, StreamA},
      {Op::Push, 4, false, false},
      {Op::Push, 5, true, false},
      {Op::Push, 6, true, false},
      {Op::Push, 7, true, false},
      {Op::Push, 8, true, false},
      {Op::Push, 9, true, true},
      {Op::Retrieve, StreamA},
      {Op::Retrieve, StreamB},
      {Op::Stop},
      {Op::Start},
      {Op::Push, 10, false, false},
      {Op::Push, 11, true, true},
      {Op::Retrieve, StreamA},
      {Op::Destroy},
      {Op::Create},
      {Op::Start},
      {Op::Push, 12, false, true},
      {Op::Retrieve, StreamB},
      {Op::Destruct},
  };
  return steps;
}

using Tags = std::vector<uint32_t>;

struct Outcome {
  std::vector<int> results;      // of every successful call, in order
  std::vector<Tags> retrievals;  // the tags each retrieval appended
  std::map<std::pair<uint8_t, uint8_t>, std::vector<Tags>> deliveries;
  size_t failuresMet = 0;
};

class ScenarioRun {
 public:
  explicit ScenarioRun(const std::map<uint32_t, PacketBytes>& originals)
      : originals_(originals), observer_(originals) {}

  // Runs the scenario with the `k`-th allocation failing (0: none).
  Outcome Run(uint64_t k) {
    Outcome outcome;
    service_ = std::make_unique<SweptService>();
    std::unique_ptr<CsLocker> held;
    std::vector<uint32_t> awaited;
    uint64_t remaining = k;
    for (const Step& step : Scenario()) {
      if (!step.heldWithPrevious) held.reset();
      if (step.op == Op::Push && !held && !step.drain) {
        // The steps that follow push under this lock: the worker cannot run
        // a pass between them, so their allocations do not depend on it.
        held = std::make_unique<CsLocker>(service_->ServiceLock());
      }
      if (step.op == Op::Push) awaited.reserve(awaited.size() + 1);
      Before(step);

      if (remaining != 0) FailAllocation(remaining);
      int result = Call(step);
      const bool failed = remaining != 0 && AllocationFailureFired();
      const uint64_t used = AllocationCount();
      DisarmAllocationFailure();
      if (remaining != 0) remaining = failed ? 0 : remaining - used;

      if (failed) {
        ++outcome.failuresMet;
        CheckFailure(step, result);
        // The host tries again once memory is back; the call must then do
        // what it would have done the first time.
        result = Call(step);
      }
      Record(step, result, outcome);
      if (step.op == Op::Push && result == Ok) awaited.push_back(step.tag);
      if (step.drain) {
        held.reset();
        for (uint32_t tag : awaited) {
          EXPECT_TRUE(observer_.WaitForTag(tag))
              << "packet " << tag << " was accepted but never delivered";
          // The observer sees a copy inside the pass; the next step reads
          // the counts the end of the pass settles.
          const PacketPlan& plan = PlanOf(tag);
          EXPECT_TRUE(
              service_->WaitUntilHandled(plan.kind, MakeId(plan.stream)))
              << "packet " << tag << " still waits";
        }
        awaited.clear();
      }
    }
    held.reset();
    EXPECT_FALSE(observer_.Overflowed());
    outcome.deliveries = observer_.PerStream();
    return outcome;
  }

 private:
  // What the step's call may observe before it runs, for CheckFailure.
  void Before(const Step& step) {
    if (step.op == Op::Push) {
      const PacketPlan& plan = PlanOf(step.tag);
      pushedPacket_ = originals_.at(step.tag);
      const StreamId id = MakeId(plan.stream);
      incomingBefore_ = service_->IncomingCount(plan.kind, id);
      recordBefore_ = service_->HasRecord(plan.kind, id);
      queueBefore_ = service_->Queue(plan.kind);
    } else if (step.op == Op::Retrieve) {
      // The caller's list already holds a packet of its own, which a failed
      // retrieval must leave exactly where it was.
      ReleaseCopies(retrieved_);
      const PacketBytes& own = originals_.at(1);
      auto* copy = new unsigned char[own.bytes().size()];
      std::memcpy(copy, own.bytes().data(), own.bytes().size());
      retrieved_.push_back(reinterpret_cast<Stream*>(copy));
      ownCopy_ = retrieved_.front();
    } else if (step.op == Op::Create) {
      eventsBefore_ = service_->AnyEventOpen();
    }
  }

  int Call(const Step& step) {
    switch (step.op) {
      case Op::Create: return service_->Create();
      case Op::SetObserver: service_->SetObserver(&observer_); return Ok;
      case Op::Start: return service_->Start();
      case Op::Push: return service_->PushStream(pushedPacket_.get());
      case Op::Retrieve:
        return service_->GetBufferedVideoStream(
            MakeId(static_cast<uint8_t>(step.tag)), retrieved_);
      case Op::Stop: service_->Stop(); return Ok;
      case Op::Destroy: service_->Destroy(); return Ok;
      case Op::Destruct: service_.reset(); return Ok;
    }
    return Failed;
  }

  void CheckFailure(const Step& step, int result) {
    switch (step.op) {
      case Op::Create:
        EXPECT_EQ(result, Failed);
        EXPECT_EQ(service_->AnyEventOpen(), eventsBefore_);
        break;
      case Op::Start:
        EXPECT_EQ(result, Failed);
        EXPECT_FALSE(service_->Running());
        break;
      case Op::Push: {
        EXPECT_EQ(result, OutOfMemory) << "push of packet " << step.tag;
        const PacketPlan& plan = PlanOf(step.tag);
        const StreamId id = MakeId(plan.stream);
        EXPECT_EQ(service_->IncomingCount(plan.kind, id), incomingBefore_);
        EXPECT_EQ(service_->Queue(plan.kind), queueBefore_);
        if (recordBefore_) {
          EXPECT_TRUE(service_->HasRecord(plan.kind, id));
        }
        break;
      }
      case Op::Retrieve:
        EXPECT_EQ(result, OutOfMemory);
        ASSERT_EQ(retrieved_.size(), 1u);
        EXPECT_EQ(retrieved_.front(), ownCopy_);
        EXPECT_TRUE(SameBytes(retrieved_.front(), originals_.at(1)));
        break;
      case Op::SetObserver:
      case Op::Stop:
      case Op::Destroy:
      case Op::Destruct:
        ADD_FAILURE() << "a call that needs no memory met the failure";
        break;
    }
  }

  void Record(const Step& step, int result, Outcome& outcome) {
    outcome.results.push_back(result);
    if (step.op != Op::Retrieve) return;
    Tags tags;
    bool first = true;
    for (const Stream* packet : retrieved_) {
      if (first) {  // the caller's own packet
        first = false;
        continue;
      }
      tags.push_back(TagOf(packet));
      EXPECT_TRUE(SameBytes(packet, originals_.at(TagOf(packet))));
    }
    ReleaseCopies(retrieved_);
    outcome.retrievals.push_back(std::move(tags));
  }

  const std::map<uint32_t, PacketBytes>& originals_;
  FixedStorageObserver observer_;
  std::unique_ptr<SweptService> service_;
  StreamList retrieved_;
  const Stream* ownCopy_ = nullptr;
  PacketBytes pushedPacket_{VideoKind, MakeId(0), 0, 0, 0};
  size_t incomingBefore_ = 0;
  bool recordBefore_ = false;
  std::vector<StreamId> queueBefore_;
  bool eventsBefore_ = false;
};

std::map<uint32_t, PacketBytes> BuildPackets() {
  std::map<uint32_t, PacketBytes> packets;
  for (const PacketPlan& plan : Packets) {
    packets.emplace(plan.tag,
                    PacketBytes(plan.kind, MakeId(plan.stream), plan.frameType,
                                plan.payload, plan.tag));
  }
  return packets;
}

TEST(LiveMediaServiceAllocationSweep,
     EveryFailedAllocationIsReportedAndUndone) {
  const std::map<uint32_t, PacketBytes> originals = BuildPackets();
  const Outcome reference = ScenarioRun(originals).Run(0);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The reference run itself must be what a host expects, or every
  // comparison with it proves nothing.
  const std::vector<Tags> expectedRetrievals = {
      {1, 2}, {6}, {4, 9}, {10}, {12}};
  EXPECT_EQ(reference.retrievals, expectedRetrievals);
  const std::vector<Tags> expectedA = {{1}, {1, 2}, {1, 2, 5}, {6}, {10}};
  EXPECT_EQ(reference.deliveries.at({VideoKind, StreamA}), expectedA);
  const std::vector<Tags> expectedB = {{4, 9}, {12}};
  EXPECT_EQ(reference.deliveries.at({VideoKind, StreamB}), expectedB);
  const std::vector<Tags> expectedC = {{3}, {7}};
  EXPECT_EQ(reference.deliveries.at({AudioKind, StreamC}), expectedC);
  const std::vector<Tags> expectedD = {{8}, {11}};
  EXPECT_EQ(reference.deliveries.at({AudioKind, StreamD}), expectedD);
  for (int result : reference.results) EXPECT_EQ(result, Ok);

  uint64_t k = 1;
  for (;; ++k) {
    SCOPED_TRACE(::testing::Message() << "allocation " << k << " fails");
    const Outcome outcome = ScenarioRun(originals).Run(k);
    if (outcome.failuresMet == 0) break;  // the scenario needs fewer than k
    EXPECT_EQ(outcome.results, reference.results);
    EXPECT_EQ(outcome.retrievals, reference.retrievals);
    EXPECT_EQ(outcome.deliveries, reference.deliveries);
#if defined(HALVEX_TEST_HAS_LSAN)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    if (::testing::Test::HasFatalFailure() || k > 10000) break;
  }
  const uint64_t points = k - 1;
  std::printf("allocation sweep: %llu failure points tried\n",
              static_cast<unsigned long long>(points));
  ::testing::Test::RecordProperty("allocation_failure_points",
                                  static_cast<int>(points));
  EXPECT_GT(points, 20u) << "the scenario no longer reaches the allocations";
}

}  // namespace
}  // namespace Halvex
