/*
 * Feeds a JoinSplicer a fetched group and then live packets one at a time, and checks the verdict
 * on each packet and the fault totals at the end. Each row of the table is a SpliceCase, and one
 * parameterized test body runs them all: it builds packets on a PacketShelf, calls Start once with
 * the group, then Live per packet in arrival order. Verdicts depend on what the splicer has
 * already seen, so the order of a row's packets is part of what it tests. A separate test covers
 * the Spliced and LiveConsumed accessors.
 */
#include "Halvex/HostKit/JoinSplicer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tools/HostKitPackets.h"

namespace Halvex {
namespace HostKit {
namespace {

using ::testing::ElementsAreArray;
using TestSupport::K;
using TestSupport::P;
using TestSupport::PacketShelf;
using TestSupport::TestIdentity;

using LV = LiveVerdict;

// Rows fill this by position and may stop early, leaving the remaining fields at their defaults. A
// row that sets a late field such as gaps must therefore write out missing, repeated and
// startedMidGroup before it, even when they are zero and false.
struct SpliceCase {
  std::string name;
  std::vector<P> group;  // what GetBufferedVideoStream gave
  // Decides whether a group without a leading key frame is a fault: {11, 12} with true sets
  // startedMidGroup, while {0, 1} with false does not. With JoinStart::AtAnyPacket the fault stays
  // unset even when this is true.
  bool streamHadKeyFrame;
  std::vector<P> live;  // forwarded since the subscription
  // One entry for each live packet, in the same order.
  std::vector<LiveVerdict> verdicts;
  // Total over the fetched group, the seam and the live flow. Group {10, 12} followed by live 13
  // gives 1, and group {10} followed by 11 and 15 gives 3, for 12, 13 and 14.
  uint64_t missing = 0;
  uint64_t repeated = 0;
  bool startedMidGroup = false;
  // With AreOtherStreams a jump in the numbers is no loss: group {4, 5, 7} followed by 8 and 9
  // leaves missing at 0, whereas the default would count the 6.
  IdentityGaps gaps = IdentityGaps::AreMissingPackets;
  JoinStart start = JoinStart::AtKeyFrame;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// SpliceCase.
void PrintTo(const SpliceCase& c, std::ostream* os) { *os << c.name; }

class JoinSplicerCases : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(JoinSplicerCases, JudgesTheSeam) {
  const SpliceCase& c = GetParam();
  // Declared before the splicer and so destroyed after it, which keeps any packet storage the
  // shelf holds valid for as long as the splicer exists.
  PacketShelf shelf;
  JoinSplicer splicer(TestIdentity(c.gaps), c.start);
  splicer.Start(shelf.List(c.group), c.streamHadKeyFrame);
  std::vector<LiveVerdict> verdicts;
  for (const P& p : c.live) verdicts.push_back(splicer.Live(*shelf.Make(p)));

  // Compares length as well as order. The checks are EXPECT rather than ASSERT, so a wrong verdict
  // still lets the fault totals below be reported with it.
  EXPECT_THAT(verdicts, ElementsAreArray(c.verdicts));
  EXPECT_EQ(splicer.Faults().missing, c.missing);
  EXPECT_EQ(splicer.Faults().repeated, c.repeated);
  EXPECT_EQ(splicer.Faults().startedMidGroup, c.startedMidGroup);
  // Counts packets as fetched, duplicates included: {10, 11, 11} gives 3. Live packets never add
  // to it, so an empty group stays at 0 after the flow has started.
  EXPECT_EQ(splicer.GroupLength(), c.group.size());
}

// The seam lies after the group's last number. With group {10, 11}, live 8 to 11 are
// AlreadyInGroup, even those below the group's start, and 12 is the first Next. A live number seen
// a second time is Repeated, inside the overlap too. A late packet is also Repeated and does not
// undo the gap it left: 12, 11, 13 after {10} ends with missing 1 and repeated 1.
INSTANTIATE_TEST_SUITE_P(
    Joins, JoinSplicerCases,
    ::testing::Values(
        SpliceCase{"LiveFlowContinuesRightAfterTheGroup",
                   {K(10), {11}, {12}},
                   true,
                   {{13}, {14}},
                   {LV::Next, LV::Next}},
        SpliceCase{"PacketsForwardedBeforeTheFetchAreDropped",
                   {K(10), {11}, {12}},
                   true,
                   {{11}, {12}, {13}},
                   {LV::AlreadyInGroup, LV::AlreadyInGroup, LV::Next}},
        SpliceCase{"GroupThatStartedAfterTheSubscription",
                   {K(10), {11}},
                   true,
                   {{8}, {9}, K(10), {11}, {12}},
                   {LV::AlreadyInGroup, LV::AlreadyInGroup, LV::AlreadyInGroup,
                    LV::AlreadyInGroup, LV::Next}},
        SpliceCase{"GapAtTheSeam",
                   {K(10), {11}, {12}},
                   true,
                   {{14}, {15}},
                   {LV::Next, LV::Next},
                   1},
        SpliceCase{"GapAfterTheSeam",
                   {K(10)},
                   true,
                   {{11}, {15}},
                   {LV::Next, LV::Next},
                   3},
        SpliceCase{"GapInsideTheFetchedGroup",
                   {K(10), {12}},
                   true,
                   {{13}},
                   {LV::Next},
                   1},
        SpliceCase{"DuplicateAfterTheSeam",
                   {K(10), {11}},
                   true,
                   {{12}, {12}, {13}},
                   {LV::Next, LV::Repeated, LV::Next},
                   0,
                   1},
        SpliceCase{"DuplicateInsideTheOverlap",
                   {K(10), {11}, {12}},
                   true,
                   {{11}, {11}, {13}},
                   {LV::AlreadyInGroup, LV::Repeated, LV::Next},
                   0,
                   1},
        SpliceCase{"DuplicateInsideTheFetchedGroup",
                   {K(10), {11}, {11}},
                   true,
                   {{12}},
                   {LV::Next},
                   0,
                   1},
        SpliceCase{"LivePacketsOutOfOrder",
                   {K(10)},
                   true,
                   {{12}, {11}, {13}},
                   {LV::Next, LV::Repeated, LV::Next},
                   1,
                   1},
        SpliceCase{"JoinerThatStartsMidGroup",
                   {{11}, {12}},
                   true,
                   {{13}},
                   {LV::Next},
                   0,
                   0,
                   true},
        SpliceCase{"GroupWithoutKeyFrameBeforeTheStreamHadOne",
                   {{0}, {1}},
                   false,
                   {{2}},
                   {LV::Next}},
        SpliceCase{
            "EmptyGroupWaitsForAKeyFrame",
            {},
            true,
            {{5}, {6}, K(7), {8}},
            {LV::BeforeKeyFrame, LV::BeforeKeyFrame, LV::Next, LV::Next}},
        // Numbers across the host's streams: the gaps are the others'.
        SpliceCase{"AfterTheLastFetchedWithGapsFromOtherStreams",
                   {K(4), {5}, {7}},
                   true,
                   {{5}, {7}, {8}, {9}},
                   {LV::AlreadyInGroup, LV::AlreadyInGroup, LV::Next, LV::Next},
                   0,
                   0,
                   false,
                   IdentityGaps::AreOtherStreams},
        SpliceCase{"NumbersBetweenTheGroupsPacketsCameBeforeItsEnd",
                   {K(10), {13}},
                   true,
                   {{11}, {12}, {14}},
                   {LV::AlreadyInGroup, LV::AlreadyInGroup, LV::Next},
                   0,
                   0,
                   false,
                   IdentityGaps::AreOtherStreams},
        SpliceCase{"NothingFetchedStartsAtTheFirstKeyFrame",
                   {},
                   false,
                   {K(0), {3}, {8}},
                   {LV::Next, LV::Next, LV::Next},
                   0,
                   0,
                   false,
                   IdentityGaps::AreOtherStreams},
        SpliceCase{"RepeatsAreCaughtAmongGapsFromOtherStreams",
                   {K(10)},
                   true,
                   {{12}, {12}, {15}},
                   {LV::Next, LV::Repeated, LV::Next},
                   0,
                   1,
                   false,
                   IdentityGaps::AreOtherStreams},
        // A track of self-contained packets (audio kept beside the group):
        // no key frame to wait for, the same seam.
        SpliceCase{"AnyPacketStartsWithoutAGroup",
                   {},
                   true,
                   {{5}, {6}, {8}},
                   {LV::Next, LV::Next, LV::Next},
                   1,
                   0,
                   false,
                   IdentityGaps::AreMissingPackets,
                   JoinStart::AtAnyPacket},
        SpliceCase{"AnyPacketGroupNeedsNoKeyFrameInFront",
                   {{20}, {21}},
                   true,
                   {{21}, {22}, {22}},
                   {LV::AlreadyInGroup, LV::Next, LV::Repeated},
                   0,
                   1,
                   false,
                   IdentityGaps::AreMissingPackets,
                   JoinStart::AtAnyPacket}),
    [](const ::testing::TestParamInfo<SpliceCase>& param) {
      // GoogleTest makes this part of the test's name, so each row needs a unique name of letters
      // and digits only.
      return param.param.name;
    });

TEST(JoinSplicer, CountsWhatTheJoinerConsumed) {
  PacketShelf shelf;
  JoinSplicer splicer(TestIdentity());
  EXPECT_FALSE(splicer.Spliced());
  splicer.Start(shelf.List({K(4), {5}}), true);
  EXPECT_TRUE(splicer.Spliced());
  // 5 is already in the group and only 6 and 7 are consumed, hence the 2 below. The overlap is no
  // fault, so Count stays 0.
  for (uint64_t identity : {5, 6, 7}) splicer.Live(*shelf.Make({identity}));
  EXPECT_EQ(splicer.LiveConsumed(), 2u);
  EXPECT_EQ(splicer.Faults().Count(), 0u);
}

}  // namespace
}  // namespace HostKit
}  // namespace Halvex
