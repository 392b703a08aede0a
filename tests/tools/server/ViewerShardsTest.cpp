#include "ViewerShards.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

struct CountingMember : ViewerShards::Member {
  void Pump() override { ++pumps; }
  int pumps = 0;
};

// Runs `work` on the shard's strand and waits for it.
template <class Work>
void OnStrand(boost::asio::io_context& ioc, ViewerShards& shards, size_t shard,
              Work work) {
  boost::asio::post(shards.StrandOf(shard), work);
  ioc.restart();
  ioc.run();
}

TEST(ViewerShards, MarksFromManyThreadsPumpEveryReadyMember) {
  boost::asio::io_context ioc;
  ViewerShards shards(ioc, 1);
  std::vector<CountingMember> members(50);
  std::vector<ViewerShards::Ticket> tickets;
  OnStrand(ioc, shards, 0, [&] {
    for (CountingMember& member : members)
      tickets.push_back(shards.Add(0, &member));
  });
  std::vector<std::thread> markers;
  for (int t = 0; t < 4; ++t) {
    markers.emplace_back([&] {
      for (const ViewerShards::Ticket& ticket : tickets) shards.Ready(ticket);
    });
  }
  for (std::thread& marker : markers) marker.join();
  ioc.restart();
  ioc.run();
  // Nothing lost; a member marked twice before its drain may be pumped
  // twice, and finds nothing the second time.
  for (const CountingMember& member : members) {
    EXPECT_GE(member.pumps, 1);
    EXPECT_LE(member.pumps, 4);
  }
}

TEST(ViewerShards, AMarkAfterTheMemberLeftIsIgnoredEvenWhenItsSlotIsReused) {
  boost::asio::io_context ioc;
  ViewerShards shards(ioc, 2);
  CountingMember gone, next;
  ViewerShards::Ticket old, reused;
  const size_t shard = shards.Pick();
  OnStrand(ioc, shards, shard, [&] {
    old = shards.Add(shard, &gone);
    shards.Ready(old);  // marked, then it leaves before the drain
    shards.Remove(old);
    reused = shards.Add(shard, &next);
  });
  EXPECT_EQ(reused.slot, old.slot);
  shards.Ready(old);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(gone.pumps, 0);
  EXPECT_EQ(next.pumps, 0);
  shards.Ready(reused);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(next.pumps, 1);
}

// A packet that marks a crowd while a drain runs beside it: without the
// batch the drain starts at the first mark and is posted again and again.
TEST(ViewerShards, ABatchHoldsItsMarksAndPostsEachShardOnceAtItsEnd) {
  boost::asio::io_context ioc;
  ViewerShards shards(ioc, 2);
  std::vector<CountingMember> members(6);
  std::vector<ViewerShards::Ticket> tickets;
  for (size_t i = 0; i < members.size(); ++i) {
    const size_t shard = i % 2;
    OnStrand(ioc, shards, shard, [&, i, shard] {
      tickets.push_back(shards.Add(shard, &members[i]));
    });
  }
  ioc.restart();
  {
    const ViewerShards::Batch outer;
    for (size_t i = 0; i < 3; ++i) shards.Ready(tickets[i]);
    EXPECT_EQ(ioc.poll(), 0u);
    {
      const ViewerShards::Batch inner;
      for (size_t i = 3; i < tickets.size(); ++i) shards.Ready(tickets[i]);
    }
    ioc.restart();
    EXPECT_EQ(ioc.poll(), 0u);  // only the outermost batch delivers
    for (const CountingMember& member : members) EXPECT_EQ(member.pumps, 0);
  }
  ioc.restart();
  EXPECT_EQ(ioc.poll(), 2u);  // one drain per shard
  for (const CountingMember& member : members) EXPECT_EQ(member.pumps, 1);
  // Without a batch a mark posts at once.
  shards.Ready(tickets[0]);
  ioc.restart();
  EXPECT_EQ(ioc.poll(), 1u);
  EXPECT_EQ(members[0].pumps, 2);
}

struct TimedMember : ViewerShards::Member {
  void Pump() override { pumps.push_back(std::chrono::steady_clock::now()); }
  std::vector<std::chrono::steady_clock::time_point> pumps;
};

// Marks made within a window are pumped together when it ends, not before;
// the next mark after that drain opens a window of its own.
TEST(ViewerShards, AMergeWindowHoldsItsMarksUntilItEnds) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds window(120);
  boost::asio::io_context ioc;
  ViewerShards shards(ioc, 2, window);
  std::vector<TimedMember> members(4);
  std::vector<ViewerShards::Ticket> tickets;
  for (size_t i = 0; i < members.size(); ++i) {
    OnStrand(ioc, shards, i % 2,
             [&, i] { tickets.push_back(shards.Add(i % 2, &members[i])); });
  }
  for (int round = 0; round < 2; ++round) {
    const Clock::time_point opened = Clock::now();
    for (const ViewerShards::Ticket& ticket : tickets) shards.Ready(ticket);
    {
      const ViewerShards::Batch held;  // a batch's marks wait all the same
      shards.Ready(tickets[0]);
    }
    ioc.restart();
    ioc.run();  // until both shards' windows ended and drained
    for (size_t i = 0; i < members.size(); ++i) {
      // The twice-marked member is pumped twice in the same drain.
      const size_t expected = (i == 0 ? 2u : 1u) * (round + 1);
      ASSERT_EQ(members[i].pumps.size(), expected) << i;
      EXPECT_GE(members[i].pumps.back() - opened, window) << i;
    }
  }
}

// Shards that go while a window is open: the cut-short wait touches
// nothing of theirs (AddressSanitizer's run sees it if it does).
TEST(ViewerShards, ShardsThatGoWithAWindowOpenLeaveNothingToRun) {
  boost::asio::io_context ioc;
  TimedMember member;
  {
    ViewerShards shards(ioc, 1, std::chrono::milliseconds(500));
    ViewerShards::Ticket ticket;
    OnStrand(ioc, shards, 0, [&] { ticket = shards.Add(0, &member); });
    shards.Ready(ticket);
    ioc.restart();
    ioc.poll();  // opens the window
  }
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(member.pumps.empty());
}

TEST(ViewerShards, ACrowdPickingBeforeAnyIsAddedIsSpreadOverEveryShard) {
  boost::asio::io_context ioc;
  ViewerShards shards(ioc, 3);
  std::vector<size_t> perShard(3);
  for (int i = 0; i < 6; ++i) ++perShard.at(shards.Pick());
  EXPECT_EQ(perShard, (std::vector<size_t>{2, 2, 2}));
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
