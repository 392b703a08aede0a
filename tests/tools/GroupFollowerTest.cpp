/*
 * Shows a GroupFollower scripted sequences of lists and checks which packets it forwards, how it
 * classes each list and which faults it counts. The table-driven test replays a FollowCase call by
 * call against one follower, so every expectation depends on the calls before it. Two further
 * tests cover the follower's running totals and two followers fed from one shared numbering.
 * Packets are identified by their sequence number throughout, and a PacketShelf owns them while
 * the lists merely point to them.
 */
#include "Halvex/HostKit/GroupFollower.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tools/HostKitPackets.h"

namespace Halvex {
namespace HostKit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using TestSupport::K;
using TestSupport::P;
using TestSupport::PacketShelf;
using TestSupport::TestIdentity;

// One observer call and what the follower should make of it.
struct Call {
  // The whole list as the observer would see it, packets from earlier calls included; `forwarded`
  // holds just the identities that are new in this call, in order.
  std::vector<P> shown;
  std::vector<uint64_t> forwarded;
  GroupChange change;
  // The three fault fields default to a clean call, so a row ending in GC::Continued, 0, 1 expects
  // one repeat and nothing else.
  uint64_t missing = 0;
  uint64_t repeated = 0;
  bool misshapen = false;
};

struct FollowCase {
  std::string name;
  std::vector<Call> calls;
  // Decides whether skipped numbers count as loss. With the default, going from 1 to 5 reports 3
  // missing (2, 3 and 4); with AreOtherStreams, going from 5 to 9 reports none, though a number
  // that goes backwards is still a repeat.
  IdentityGaps gaps = IdentityGaps::AreMissingPackets;
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

class GroupFollowerCalls : public ::testing::TestWithParam<FollowCase> {};

TEST_P(GroupFollowerCalls, ForwardsEachNewPacketOnceAndReportsFaults) {
  // List makes new packets on every call and the shelf keeps the old ones, so a packet shown again
  // has a new address and only its identity marks it as already forwarded.
  PacketShelf shelf;
  GroupFollower follower(TestIdentity(GetParam().gaps));
  const std::function<uint64_t(const Stream&)> identity = TestIdentity();
  // The follower lives across the whole loop, because each list is judged against what the earlier
  // ones left behind.
  for (size_t i = 0; i < GetParam().calls.size(); ++i) {
    const Call& call = GetParam().calls[i];
    SCOPED_TRACE("call " + std::to_string(i));
    std::vector<uint64_t> forwarded;
    const FollowResult result = follower.Follow(
        shelf.List(call.shown),
        [&](const Stream& packet) { forwarded.push_back(identity(packet)); });
    EXPECT_THAT(forwarded, ElementsAreArray(call.forwarded));
    // The follower's own count must agree with the number of times it ran the callback.
    EXPECT_EQ(result.forwarded, call.forwarded.size());
    EXPECT_EQ(result.change, call.change);
    EXPECT_EQ(result.missing, call.missing);
    EXPECT_EQ(result.repeated, call.repeated);
    EXPECT_EQ(result.misshapen, call.misshapen);
  }
}

using GC = GroupChange;

// Where a fault sits decides how it is reported. After 0 and 1, the new packets 3, 2 give one
// missing (2 was skipped) and one repeated (2 came after 3 and is not forwarded). After 0, 1, 2,
// the list 0, 1, 2, 2, 3 is misshapen instead, with no repeat counted, because the extra 2 was
// already forwarded by an earlier call.
INSTANTIATE_TEST_SUITE_P(
    Groups, GroupFollowerCalls,
    ::testing::Values(
        FollowCase{"GrowingGroupForwardsOnlyItsNewTail",
                   {{{K(0), {1}, {2}}, {0, 1, 2}, GC::NewGroup},
                    {{K(0), {1}, {2}, {3}, {4}}, {3, 4}, GC::Continued}}},
        FollowCase{"KeyFrameStartsAShorterGroup",
                   {{{K(0), {1}, {2}}, {0, 1, 2}, GC::NewGroup},
                    {{K(0), {1}, {2}, {3}}, {3}, GC::Continued},
                    {{K(4), {5}}, {4, 5}, GC::NewGroup}}},
        FollowCase{"FirstGroupBeforeAnyKeyFrame",
                   {{{{0}, {1}}, {0, 1}, GC::NewGroup},
                    {{{0}, {1}, {2}}, {2}, GC::Continued},
                    {{K(3)}, {3}, GC::NewGroup}}},
        FollowCase{"DroppedGroupComesAsLooseListsUntilAKeyFrame",
                   {{{K(0), {1}}, {0, 1}, GC::NewGroup},
                    {{K(0), {1}, {2}}, {2}, GC::Continued},
                    {{{3}, {4}}, {3, 4}, GC::LoosePackets},
                    {{{5}}, {5}, GC::LoosePackets},
                    {{K(6), {7}}, {6, 7}, GC::NewGroup},
                    {{K(6), {7}, {8}}, {8}, GC::Continued}}},
        FollowCase{"GapInAGrowingGroup",
                   {{{K(0), {1}}, {0, 1}, GC::NewGroup},
                    {{K(0), {1}, {3}, {4}}, {3, 4}, GC::Continued, 1}}},
        FollowCase{"GapBeforeANewGroup",
                   {{{K(0), {1}}, {0, 1}, GC::NewGroup},
                    {{K(5), {6}}, {5, 6}, GC::NewGroup, 3}}},
        FollowCase{"GapBetweenLooseLists",
                   {{{K(0)}, {0}, GC::NewGroup},
                    {{{1}}, {1}, GC::LoosePackets},
                    {{{3}}, {3}, GC::LoosePackets, 1}}},
        FollowCase{"DuplicateAmongTheNewPackets",
                   {{{K(0), {1}}, {0, 1}, GC::NewGroup},
                    {{K(0), {1}, {2}, {2}, {3}}, {2, 3}, GC::Continued, 0, 1}}},
        FollowCase{
            "DuplicateOfAPacketAlreadyForwarded",
            {{{K(0), {1}, {2}}, {0, 1, 2}, GC::NewGroup},
             {{K(0), {1}, {2}, {2}, {3}}, {3}, GC::Continued, 0, 0, true}}},
        FollowCase{"NewPacketsOutOfOrder",
                   {{{K(0), {1}}, {0, 1}, GC::NewGroup},
                    {{K(0), {1}, {3}, {2}}, {3}, GC::Continued, 1, 1}}},
        FollowCase{"GroupThatLostItsFront",
                   {{{K(0), {1}, {2}}, {0, 1, 2}, GC::NewGroup},
                    {{{1}, {2}, {3}}, {3}, GC::Continued, 0, 0, true}}},
        FollowCase{"GroupShownAgainWithNothingNew",
                   {{{K(0), {1}}, {0, 1}, GC::NewGroup},
                    {{K(0), {1}}, {}, GC::Unchanged}}},
        FollowCase{"EmptyListForwardsNothing",
                   {{{}, {}, GC::Unchanged}, {{{0}}, {0}, GC::NewGroup}}},
        // A host that numbers its packets across its streams (in push
        // order): a stream's numbers skip the others', and that is no loss.
        FollowCase{"GapsFromOtherStreams",
                   {{{{0}, {5}}, {0, 5}, GC::NewGroup},
                    {{{0}, {5}, {9}, {12}}, {9, 12}, GC::Continued}},
                   IdentityGaps::AreOtherStreams},
        FollowCase{"KeyFrameAfterGapsFromOtherStreams",
                   {{{K(0), {2}, {4}}, {0, 2, 4}, GC::NewGroup},
                    {{K(7), {9}}, {7, 9}, GC::NewGroup}},
                   IdentityGaps::AreOtherStreams},
        FollowCase{"DroppedGroupWithGapsFromOtherStreams",
                   {{{{7}, {9}}, {7, 9}, GC::NewGroup},
                    {{{12}}, {12}, GC::LoosePackets},
                    {{{14}, {15}}, {14, 15}, GC::LoosePackets}},
                   IdentityGaps::AreOtherStreams},
        FollowCase{"RepeatsAreCaughtAmongGapsFromOtherStreams",
                   {{{K(0), {3}}, {0, 3}, GC::NewGroup},
                    {{K(0), {3}, {8}, {6}}, {8}, GC::Continued, 0, 1}},
                   IdentityGaps::AreOtherStreams}),
    [](const ::testing::TestParamInfo<FollowCase>& param) {
      return param.param.name;
    });

TEST(GroupFollower, TracksTheGroupTheServiceHolds) {
  PacketShelf shelf;
  GroupFollower follower(TestIdentity());
  const auto ignore = [](const Stream&) {};
  // 16 is the payload length that PacketShelf::Make gives each packet; the two must change
  // together.
  const uint64_t packetBytes = sizeof(Stream) + 16;

  EXPECT_FALSE(follower.HasForwarded());
  follower.Follow(shelf.List({{0}, {1}}), ignore);
  // A first list without a key frame still counts as a group, so the length below is 2.
  EXPECT_FALSE(follower.SeenKeyFrame());
  EXPECT_EQ(follower.GroupLength(), 2u);

  StreamList group = shelf.List({K(2), {3}});
  follower.Follow(group, ignore);
  // The same list grows by one packet, so this time the earlier packets come back at their old
  // addresses.
  group.push_back(shelf.Make({4}));
  follower.Follow(group, ignore);
  EXPECT_TRUE(follower.SeenKeyFrame());
  EXPECT_EQ(follower.LastForwarded(), 4u);
  // Packets 2, 3 and 4 only: the key frame restarted the count, so 0 and 1 are no longer in it.
  EXPECT_EQ(follower.GroupLength(), 3u);
  EXPECT_EQ(follower.GroupBytes(), 3 * packetBytes);
  // One group for 0, 1 and one for 2, 3, 4; the call that added 4 continued a group and started
  // none.
  EXPECT_EQ(follower.GroupsStarted(), 2u);

  follower.Follow(shelf.List({{5}}), ignore);  // the group was dropped
  // A loose packet is forwarded but belongs to no held group, so the totals fall to 0 rather than
  // to 1.
  EXPECT_EQ(follower.GroupLength(), 0u);
  EXPECT_EQ(follower.GroupBytes(), 0u);
}

// Numbers shared by two streams, interleaved as a host pushes them: a
// follower per stream, each forwarding its own packets once.
TEST(GroupFollower, StreamsNumberedTogetherAreFollowedApart) {
  PacketShelf shelf;
  const PacketIdentity identity = TestIdentity();
  // With gaps read as missing packets, the step from 0 to 2 would count as a loss and the Clean
  // check below would fail.
  GroupFollower first(TestIdentity(IdentityGaps::AreOtherStreams));
  GroupFollower second(TestIdentity(IdentityGaps::AreOtherStreams));
  const auto follow = [&](GroupFollower& follower,
                          const std::vector<P>& shown) {
    std::vector<uint64_t> forwarded;
    const FollowResult result = follower.Follow(
        shelf.List(shown),
        [&](const Stream& packet) { forwarded.push_back(identity(packet)); });
    EXPECT_TRUE(result.Clean());
    return forwarded;
  };
  EXPECT_THAT(follow(first, {{0}, {2}}), ElementsAre(0, 2));
  EXPECT_THAT(follow(second, {{1}, {3}}), ElementsAre(1, 3));
  EXPECT_THAT(follow(first, {{0}, {2}, {4}}), ElementsAre(4));
  // This list leaves out 1 and 3, as when the service has dropped the group; 5 is still forwarded,
  // without a fault.
  EXPECT_THAT(follow(second, {{5}}), ElementsAre(5));
}

}  // namespace
}  // namespace HostKit
}  // namespace Halvex
