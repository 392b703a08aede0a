#include "Halvex/Cs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// These tests take the lock recursively and from other threads on purpose;
// the static analysis models a lock taken once, in one scope.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace Halvex {
namespace {

TEST(Cs, HolderMayTakeItAgainAndOthersWaitUntilEveryTakingIsGivenBack) {
  Cs cs;
  cs.Enter();
  cs.Enter();  // recursive: must not deadlock
  std::atomic<bool> otherGotIt{false};
  std::atomic<int> attempts{0};
  std::thread other([&] {
    while (!cs.TryEnter()) attempts.fetch_add(1);
    otherGotIt = true;
    cs.Leave();
  });
  // The other thread keeps failing while either taking is held.
  while (attempts.load() < 100) std::this_thread::yield();
  cs.Leave();
  EXPECT_FALSE(otherGotIt.load()) << "freed after one of two takings";
  const int before = attempts.load();
  while (attempts.load() < before + 100) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(otherGotIt.load());
  cs.Leave();
  other.join();
  EXPECT_TRUE(otherGotIt.load());
}

TEST(CsLocker, GivesTheLockBackAtTheEndOfItsScope) {
  Cs cs;
  {
    CsLocker outer(cs);
    CsLocker inner(cs);
  }
  bool taken = false;
  std::thread other([&] {
    taken = cs.TryEnter() != 0;
    if (taken) cs.Leave();
  });
  other.join();
  EXPECT_TRUE(taken);
}

TEST(Cs, ExcludesConcurrentWriters) {
  Cs cs;
  int counter = 0;
  constexpr int PerThread = 20000;
  std::thread threads[4];
  for (auto& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < PerThread; ++i) {
        CsLocker hold(cs);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4 * PerThread);
}

TEST(Cs, YieldToWaitersIsBoundedAndLetsAWaiterIn) {
  Cs cs;
  cs.YieldToWaiters(1 << 30);  // nobody waits: returns at once
  cs.Enter();
  std::atomic<bool> waiterIn{false};
  std::thread waiter([&] {
    CsLocker hold(cs);
    waiterIn = true;
  });
  // A waiter that cannot get in (we hold the lock) does not keep us spinning
  // beyond the bound.
  cs.YieldToWaiters(1000);
  cs.Leave();
  waiter.join();
  EXPECT_TRUE(waiterIn.load());
}

}  // namespace
}  // namespace Halvex
