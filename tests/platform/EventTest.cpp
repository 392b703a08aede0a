/*
 * Exercises Event alone and through WaitAny, within one thread and across two. The first argument
 * of Create selects manual reset (1) or auto reset (0), and the second the initial state. Wait
 * gives nonzero for a signal and 0 for a timeout or an event that is not open, while WaitAny gives
 * the index of the signalled event or -1.
 */
#include "Halvex/Event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Halvex {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Event, ManualResetStaysSignalledUntilReset) {
  Event event;
  ASSERT_NE(event.Create(1, 0, nullptr), 0);
  EXPECT_EQ(event.Wait(0), 0);
  event.Set();
  EXPECT_NE(event.Wait(0), 0);
  EXPECT_NE(event.Wait(0), 0) << "a wait must not consume a manual event";
  event.Set();  // already signalled: no change
  EXPECT_NE(event.Wait(5), 0);
  event.Reset();
  EXPECT_EQ(event.Wait(0), 0);
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  Event event;
  ASSERT_NE(event.Create(0, 1, nullptr), 0);
  EXPECT_NE(event.Wait(0), 0);
  EXPECT_EQ(event.Wait(0), 0);
}

TEST(Event, OperationsOnAnEventThatIsNotOpenFailWithoutBlocking) {
  Event event;
  EXPECT_EQ(event.Set(), 0);
  EXPECT_EQ(event.Reset(), 0);
  // An infinite wait is used on purpose: if an unopened event blocked, the test would hang here.
  EXPECT_EQ(event.Wait(Event::Infinite), 0);
  EXPECT_EQ(event.Create(1, 0, L"named"), 0) << "names are not supported";
  ASSERT_NE(event.Create(1, 1, nullptr), 0);
  // The second Create asks for an unsignalled event but still reports success; the wait below
  // shows that the signalled state from the first call was kept.
  EXPECT_NE(event.Create(1, 0, nullptr), 0) << "re-creating changes nothing";
  EXPECT_NE(event.Wait(0), 0);
  event.Close();
  EXPECT_EQ(event.IsOpen(), 0);
  EXPECT_EQ(event.Wait(0), 0);
}

TEST(Event, TimedWaitReturnsAfterItsTimeWithoutASignal) {
  Event event;
  ASSERT_NE(event.Create(1, 0, nullptr), 0);
  const auto start = Clock::now();
  EXPECT_EQ(event.Wait(20), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
  const auto poll = Clock::now();
  EXPECT_EQ(event.Wait(0), 0);
  // Generous: only a blocking Wait(0) could take this long.
  EXPECT_LT(Clock::now() - poll, std::chrono::milliseconds(15));
}

TEST(Event, SetWakesAWaiterOnAnotherThread) {
  Event event;
  ASSERT_NE(event.Create(1, 0, nullptr), 0);
  int result = 0;
  std::thread waiter([&] { result = event.Wait(Event::Infinite); });
  // Set may run before the waiter reaches Wait. A manual event stays signalled, so the waiter gets
  // through in either order.
  event.Set();
  waiter.join();
  EXPECT_NE(result, 0);
}

TEST(EventWaitAny, ReturnsTheSignalledEventOrTimesOut) {
  Event a, b;
  ASSERT_NE(a.Create(1, 0, nullptr), 0);
  ASSERT_NE(b.Create(1, 0, nullptr), 0);
  Event* both[] = {&a, &b};
  EXPECT_EQ(Event::WaitAny(both, 2, 0), -1);
  EXPECT_EQ(Event::WaitAny(both, 2, 5), -1);
  b.Set();
  EXPECT_EQ(Event::WaitAny(both, 2, 5), 1);
  a.Set();
  EXPECT_EQ(Event::WaitAny(both, 2, 5), 0) << "the first signalled in order";
  EXPECT_EQ(Event::WaitAny(nullptr, 2, 5), -1);
}

TEST(EventWaitAny, WakesWhenEitherEventIsSetWhileItSleeps) {
  for (int which = 0; which < 2; ++which) {
    Event a, b;
    ASSERT_NE(a.Create(1, 0, nullptr), 0);
    ASSERT_NE(b.Create(1, 0, nullptr), 0);
    Event* both[] = {&a, &b};
    // Neither an index nor the -1 of a timeout, so a result that was never written cannot pass.
    int result = -2;
    std::thread waiter(
        [&] { result = Event::WaitAny(both, 2, Event::Infinite); });
    (which == 0 ? a : b).Set();
    waiter.join();
    EXPECT_EQ(result, which);
    // The waiter has unregistered: setting again must not touch it.
    a.Set();
    b.Set();
  }
}

TEST(EventWaitAny, ConsumesOnlyTheAutoResetEventItReturns) {
  Event a, b;
  ASSERT_NE(a.Create(0, 1, nullptr), 0);
  ASSERT_NE(b.Create(0, 1, nullptr), 0);
  Event* both[] = {&a, &b};
  // Both events start signalled. The first call takes only a and returns 0, the second still finds
  // b and returns 1, and the third finds neither and returns -1.
  EXPECT_EQ(Event::WaitAny(both, 2, 0), 0);
  EXPECT_EQ(Event::WaitAny(both, 2, 0), 1);
  EXPECT_EQ(Event::WaitAny(both, 2, 0), -1);
}

}  // namespace
}  // namespace Halvex
