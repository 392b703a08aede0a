/*
 * Tests the start and stop protocol of Thread with two workers: LoopingThread polls for the stop
 * request and can issue it itself, while a local class ignores it until released. Atomics carry
 * observations from worker to test. StopThread returns nonzero once the worker has ended and 0
 * when it has not, be it from a timeout or because the worker called it on itself.
 */
#include "Halvex/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Halvex {
namespace {

// A worker that loops until asked to stop, and can be told to stop itself.
class LoopingThread : public Thread {
 public:
  // Stops the worker here, while the atomics it uses still exist; by the time the base destructor
  // runs they are gone.
  ~LoopingThread() override { StopThread(Infinite, 1); }

  std::atomic<int> entries{0};
  std::atomic<bool> stopItself{false};
  std::atomic<int> selfStopResult{-1};
  std::atomic<bool> sawOwnThread{false};
  std::atomic<bool> refusePreStart{false};

 protected:
  int OnPreThreadStart() override { return refusePreStart ? 0 : 1; }
  unsigned int OnThreadEntry() override {
    entries.fetch_add(1);
    sawOwnThread = IsCurrentThread() != 0;
    while (!IsStopThread(1)) {
      // The exchange clears the flag as it reads it, so one setting leads to one stop call. That
      // call returns to the worker, and the loop then ends through its own check.
      if (stopItself.exchange(false)) selfStopResult = StopThread(Infinite, 1);
    }
    return 0;
  }
};

TEST(Thread, StartRunsTheEntryAndStopWaitsForItsEnd) {
  LoopingThread thread;
  EXPECT_EQ(thread.IsThreadRunning(), 0);
  ASSERT_NE(thread.StartThread(0), 0);
  EXPECT_NE(thread.IsThreadRunning(), 0);
  EXPECT_EQ(thread.StartThread(0), 0) << "one worker at a time";
  EXPECT_EQ(thread.IsCurrentThread(), 0);
  EXPECT_NE(thread.StopThread(Thread::Infinite, 1), 0);
  EXPECT_EQ(thread.IsThreadRunning(), 0);
  // The request stays visible after the worker has ended; the next successful start clears it, as
  // checked further down.
  EXPECT_NE(thread.IsStopThread(0), 0);
  EXPECT_EQ(thread.entries.load(), 1);
  EXPECT_TRUE(thread.sawOwnThread.load());
  // Restartable, and stopping a stopped thread is harmless.
  ASSERT_NE(thread.StartThread(0), 0);
  EXPECT_EQ(thread.IsStopThread(0), 0);
  EXPECT_NE(thread.StopThread(Thread::Infinite, 1), 0);
  EXPECT_NE(thread.StopThread(Thread::Infinite, 1), 0);
  EXPECT_EQ(thread.entries.load(), 2);
}

TEST(Thread, AStopFromTheWorkerItselfOnlyRequestsIt) {
  LoopingThread thread;
  ASSERT_NE(thread.StartThread(0), 0);
  thread.stopItself = true;
  // The worker ends on its own request; nobody else asks it to.
  while (thread.IsThreadRunning()) std::this_thread::yield();
  EXPECT_EQ(thread.selfStopResult.load(), 0) << "it cannot wait for itself";
  // A host thread may still wait for the end the worker asked for.
  EXPECT_NE(thread.StopThread(Thread::Infinite, 1), 0);
  ASSERT_NE(thread.StartThread(0), 0) << "the ended worker is reaped";
  EXPECT_NE(thread.StopThread(Thread::Infinite, 1), 0);
}

TEST(Thread, PreStartHookCanRefuseAndArgumentsAreChecked) {
  LoopingThread thread;
  thread.refusePreStart = true;
  EXPECT_EQ(thread.StartThread(0), 0);
  EXPECT_EQ(thread.IsThreadRunning(), 0);
  thread.refusePreStart = false;
  EXPECT_EQ(thread.StartThread(1), 0) << "flags are reserved";
  // Neither the refused hook nor the rejected flag let the entry function run.
  EXPECT_EQ(thread.entries.load(), 0);
}

TEST(Thread, TimedStopReportsAWorkerThatDoesNotEnd) {
  // A worker that ignores the request until it is released.
  class Stubborn : public Thread {
   public:
    // This waits without limit, so Release must have been called before the object goes out of
    // scope if the worker is running.
    ~Stubborn() override { StopThread(Infinite, 1); }
    void Release() {
      std::lock_guard<std::mutex> hold(mutex);
      released = true;
      cv.notify_all();
    }

   protected:
    unsigned int OnThreadEntry() override {
      std::unique_lock<std::mutex> hold(mutex);
      // The flag is tested before sleeping, so a Release that comes first is not lost.
      cv.wait(hold, [this] { return released; });
      return 0;
    }

   private:
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  } thread;
  ASSERT_NE(thread.StartThread(0), 0);
  EXPECT_EQ(thread.StopThread(10, 1), 0);
  EXPECT_EQ(thread.StopThread(0, 0), 0);
  // Both stops gave up waiting, yet the request itself remains set.
  EXPECT_NE(thread.IsStopThread(0), 0);
  thread.Release();
  EXPECT_NE(thread.StopThread(Thread::Infinite, 1), 0);
}

}  // namespace
}  // namespace Halvex
