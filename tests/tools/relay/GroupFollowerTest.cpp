// The host-side follower: which packets of a re-shown group are new, and
// where a late joiner's copy of the live flow begins. The last suite runs it
// behind a real service.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "GroupFollower.h"
#include "Halvex/LiveMediaService.h"
#include "RelayPacket.h"

namespace Halvex {
namespace relay {
namespace {

using Sequences = std::vector<uint64_t>;

StreamId IdOf(uint8_t subId) {
  StreamId id{};
  id.guid.bytes[0] = 0x42;
  id.subId = subId;
  return id;
}

std::vector<unsigned char> Packet(uint8_t subId, uint64_t sequence,
                                  bool key = false) {
  RelayTiming timing;
  timing.sequence = sequence;
  timing.keyFrame = key;
  return BuildRelayPacket(VideoKind, IdOf(subId), timing, nullptr, 0);
}

// Packets by sequence number, alive for a whole test, so that a list can be
// shown to the follower as the service shows its lists.
class Packets {
 public:
  StreamList List(uint8_t subId, const Sequences& sequences) {
    StreamList list;
    for (uint64_t sequence : sequences) {
      std::vector<unsigned char>& bytes = store_[{subId, sequence}];
      if (bytes.empty()) bytes = Packet(subId, sequence);
      list.push_back(reinterpret_cast<Stream*>(bytes.data()));
    }
    return list;
  }

 private:
  std::map<std::pair<uint8_t, uint64_t>, std::vector<unsigned char>> store_;
};

Sequences SequencesOf(const std::vector<const Stream*>& packets) {
  Sequences sequences;
  for (const Stream* packet : packets) {
    sequences.push_back(RelaySequence(packet));
  }
  return sequences;
}

struct Showing {
  uint8_t subId;
  Sequences group;  // what one observer call shows
  Sequences fresh;  // what the follower must take from it
};

struct FollowCase {
  std::string name;
  std::vector<Showing> showings;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FollowCase& c, std::ostream* out) { *out << c.name; }

class GroupFollowerCases : public ::testing::TestWithParam<FollowCase> {};

TEST_P(GroupFollowerCases, TakesEachPacketOnceInOrder) {
  Packets packets;
  GroupFollower follower;
  for (const Showing& showing : GetParam().showings) {
    std::vector<const Stream*> fresh;
    follower.TakeNew(IdOf(showing.subId),
                     packets.List(showing.subId, showing.group), fresh);
    EXPECT_EQ(SequencesOf(fresh), showing.fresh);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Showings, GroupFollowerCases,
    ::testing::Values(
        FollowCase{"GrowingGroup",
                   {{0, {0, 1}, {0, 1}}, {0, {0, 1, 2, 3}, {2, 3}}}},
        FollowCase{"SameGroupShownAgain",
                   {{0, {0, 1}, {0, 1}}, {0, {0, 1}, {}}}},
        // A key frame starts a shorter group: all of it is new.
        FollowCase{"KeyFrameRestartsTheGroup",
                   {{0, {0, 1, 2}, {0, 1, 2}}, {0, {3, 4}, {3, 4}}}},
        // Sequence numbers count every stream's packets, so one stream's
        // numbers have gaps.
        FollowCase{"GapsFromOtherStreams",
                   {{0, {0, 5}, {0, 5}}, {0, {0, 5, 9, 12}, {9, 12}}}},
        FollowCase{"StreamsAreFollowedApart",
                   {{0, {0, 2}, {0, 2}},
                    {1, {1, 3}, {1, 3}},
                    {0, {0, 2, 4}, {4}},
                    {1, {5}, {5}}}},
        // A dropped group shows only each pass's own packets.
        FollowCase{"PassesOverADroppedGroup",
                   {{0, {7, 8}, {7, 8}}, {0, {9}, {9}}, {0, {10, 11}, {10, 11}}}},
        FollowCase{"EmptyList", {{0, {}, {}}, {0, {0}, {0}}}}),
    [](const ::testing::TestParamInfo<FollowCase>& test) { return test.param.name; });

struct SpliceCase {
  std::string name;
  Sequences fetched;
  Sequences live;
  Sequences follows;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SpliceCase& c, std::ostream* out) { *out << c.name; }

class JoinSpliceCases : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(JoinSpliceCases, ContinuesRightAfterTheFetchedGroup) {
  Packets packets;
  const JoinSplice splice(packets.List(0, GetParam().fetched));
  Sequences follows;
  for (const Stream* packet : packets.List(0, GetParam().live)) {
    if (splice.Follows(packet)) follows.push_back(RelaySequence(packet));
  }
  EXPECT_EQ(follows, GetParam().follows);
}

INSTANTIATE_TEST_SUITE_P(
    Splices, JoinSpliceCases,
    ::testing::Values(
        SpliceCase{"AfterTheLastFetched", {4, 5, 7}, {5, 7, 8, 9}, {8, 9}},
        // Nothing to fetch yet: the joiner takes the live flow from its start.
        SpliceCase{"NothingFetched", {}, {0, 1, 2}, {0, 1, 2}},
        // Audio numbered between the group's packets came before its end.
        SpliceCase{"OlderAudioIsLeftOut", {10, 13}, {11, 12, 14}, {14}}),
    [](const ::testing::TestParamInfo<SpliceCase>& test) { return test.param.name; });

// Behind a real service: what the follower takes from the re-shown groups is
// every pushed packet once, in push order, whatever the passes were; and a
// joiner fetching mid-stream gets the group, then exactly the rest.
class FollowingARealService : public ::testing::Test,
                              public LiveMediaServiceObserver {
 protected:
  static constexpr uint64_t Count = 400;
  static constexpr uint64_t KeyEvery = 25;
  static constexpr uint64_t JoinBefore = 237;

  void SetUp() override {
    ASSERT_EQ(service.Create(), Ok);
    service.SetObserver(this);
    ASSERT_EQ(service.Start(), Ok);
  }
  void TearDown() override {
    service.Stop();
    service.SetObserver(nullptr);
  }

  int OnVideoStream(const StreamId& id, StreamList& group) override {
    std::vector<const Stream*> fresh;
    follower.TakeNew(id, group, fresh);
    std::lock_guard<std::mutex> hold(mutex);
    for (const Stream* packet : fresh) {
      const uint64_t sequence = RelaySequence(packet);
      taken.push_back(sequence);
      if (splice && splice->Follows(packet)) joined.push_back(sequence);
    }
    changed.notify_all();
    return 0;
  }
  int OnAudioStream(const StreamId&, StreamList&) override { return 0; }

  void Push(uint64_t sequence) {
    std::vector<unsigned char> bytes =
        Packet(0, sequence, sequence % KeyEvery == 0);
    int result;
    while ((result = service.PushStream(reinterpret_cast<Stream*>(
                bytes.data()))) == QueueFull) {
      std::this_thread::yield();
    }
    ASSERT_EQ(result, Ok);
  }
  bool WaitTaken(uint64_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(10),
                            [&] { return taken.size() >= count; });
  }

  LiveMediaService service;
  GroupFollower follower;  // worker thread only
  std::mutex mutex;
  std::condition_variable changed;
  Sequences taken;   // guarded by mutex
  Sequences joined;  // guarded by mutex
  std::unique_ptr<JoinSplice> splice;  // guarded by mutex
};

TEST_F(FollowingARealService, TakesEveryPacketOnceAndSplicesAJoinExactly) {
  for (uint64_t sequence = 0; sequence < JoinBefore; ++sequence) {
    Push(sequence);
  }
  ASSERT_TRUE(WaitTaken(JoinBefore));
  StreamList group;
  ASSERT_EQ(service.GetBufferedVideoStream(IdOf(0), group), Ok);
  Sequences fetched;
  for (const Stream* packet : group) fetched.push_back(RelaySequence(packet));
  {
    std::lock_guard<std::mutex> hold(mutex);
    splice.reset(new JoinSplice(group));
  }
  for (Stream* packet : group) ReleaseServiceCopy()(packet);

  for (uint64_t sequence = JoinBefore; sequence < Count; ++sequence) {
    Push(sequence);
  }
  ASSERT_TRUE(WaitTaken(Count));

  Sequences all(Count);
  for (uint64_t i = 0; i < Count; ++i) all[i] = i;
  const uint64_t groupStart = JoinBefore - 1 - (JoinBefore - 1) % KeyEvery;
  Sequences expectedGroup(all.begin() + groupStart, all.begin() + JoinBefore);
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(taken, all);
  EXPECT_EQ(fetched, expectedGroup);
  EXPECT_EQ(joined, Sequences(all.begin() + JoinBefore, all.end()));
}

}  // namespace
}  // namespace relay
}  // namespace Halvex
