#include "ConnectionSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

// A connection that closes when stopped, as a session does on its strand,
// unless told to linger.
struct FakeConnection : StoppableConnection {
  FakeConnection(ConnectionSet& owner, bool closes)
      : set(owner), closesOnStop(closes) {}
  void Stop() override {
    ++stops;
    if (closesOnStop) set.Forget(this);
  }
  ConnectionSet& set;
  bool closesOnStop;
  int stops = 0;
};

TEST(ConnectionSet, StopAllReportsEmptyOnceTheLastConnectionIsGone) {
  ConnectionSet set;
  auto quick = std::make_shared<FakeConnection>(set, true);
  auto slow = std::make_shared<FakeConnection>(set, false);
  set.Register(quick);
  set.Register(slow);
  int empties = 0;
  set.StopAll([&] { ++empties; });
  EXPECT_EQ(quick->stops, 1);
  EXPECT_EQ(slow->stops, 1);
  EXPECT_EQ(empties, 0) << "one is still open";
  EXPECT_EQ(set.Size(), 1u);

  // A hand-off while stopping: the new role registers before the old goes,
  // and is stopped at once.
  auto handedOff = std::make_shared<FakeConnection>(set, false);
  set.Register(handedOff);
  EXPECT_EQ(handedOff->stops, 1);
  set.Forget(slow.get());
  EXPECT_EQ(empties, 0);
  set.Forget(handedOff.get());
  EXPECT_EQ(empties, 1);
  set.Forget(handedOff.get());  // twice: nothing more
  EXPECT_EQ(empties, 1);
}

TEST(ConnectionSet, StopAllOfAnEmptySetReportsAtOnce) {
  ConnectionSet set;
  int empties = 0;
  set.StopAll([&] { ++empties; });
  EXPECT_EQ(empties, 1);
}

TEST(ConnectionSet, AConnectionAlreadyDestroyedIsNotStopped) {
  ConnectionSet set;
  auto gone = std::make_shared<FakeConnection>(set, true);
  set.Register(gone);
  const StoppableConnection* key = gone.get();
  gone.reset();
  int empties = 0;
  set.StopAll([&] { ++empties; });
  EXPECT_EQ(empties, 0);
  set.Forget(key);  // as its destructor does
  EXPECT_EQ(empties, 1);
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
