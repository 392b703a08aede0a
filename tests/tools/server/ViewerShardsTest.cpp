#include "ViewerShards.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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
