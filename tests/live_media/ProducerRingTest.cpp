// The copies travel to the worker through one ring per producer thread: a
// stream pushed from several threads still arrives in the order of its
// pushes, a thread that ends leaves its copies to be handed on, and a
// stream started afresh after EndStream on another thread's ring waits for
// the copies of its old record.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/RecordingObserver.h"
#include "support/TestPackets.h"

namespace Halvex {
namespace {

using TestSupport::MakeId;
using TestSupport::ObservedCall;
using TestSupport::ServiceFixture;
using Tags = std::vector<uint32_t>;

// Every tag shown for the audio stream `id`, in call order.
Tags AudioTagsOf(const std::vector<ObservedCall>& calls, const StreamId& id) {
  Tags tags;
  for (const ObservedCall& call : calls) {
    if (!call.video && call.id == id) {
      tags.insert(tags.end(), call.tags.begin(), call.tags.end());
    }
  }
  return tags;
}

// A flag one thread raises and others wait for.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A thread that stays alive, so its copy cache and ring stay its own, and
// runs what it is given, one call at a time.
class ProducerThread {
 public:
  ProducerThread() : thread_([this] { Loop(); }) {}
  ~ProducerThread() {
    Run(nullptr);
    thread_.join();
  }
  // Runs `task` on the thread and returns when it is done; null ends it.
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> hold(mutex_);
    task_ = std::move(task);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(hold, [&] { return !pending_; });
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return pending_; });
      std::function<void()> task = std::move(task_);
      if (task) task();
      pending_ = false;
      changed_.notify_all();
      if (!task) return;
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool pending_ = false;
  std::thread thread_;
};

TEST(LiveMediaServiceRings, ThreadsSharingAStreamKeepTheOrderOfTheirPushes) {
  ServiceFixture f;
  const StreamId id = MakeId(1);
  constexpr uint32_t Threads = 4, PushesEach = 300;
  // The lock makes each push's place in the order its tag: every thread's
  // copies go through its own ring, so only the service can restore it.
  std::mutex order;
  uint32_t nextTag = 0;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      for (uint32_t i = 0; i < PushesEach; ++i) {
        std::lock_guard<std::mutex> hold(order);
        int result;
        while ((result = f.Push(AudioKind, id, 0, nextTag)) == QueueFull) {
          std::this_thread::yield();
        }
        ASSERT_EQ(result, Ok);
        ++nextTag;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(f.observer.WaitForTag(Threads * PushesEach - 1));
  Tags expected(Threads * PushesEach);
  for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(AudioTagsOf(f.observer.Calls(), id), expected);
}

TEST(LiveMediaServiceRings, AThreadThatEndsLeavesItsCopiesToBeHandedOn) {
  ServiceFixture f;
  const StreamId held = MakeId(1), id = MakeId(2);
  Gate release;
  f.observer.hook = [&](const ObservedCall& call, StreamList&) {
    if (call.id == held) release.Wait();
  };
  // The worker waits inside a callback, so it takes nothing from the rings
  // until the producer below has ended.
  ASSERT_EQ(f.Push(AudioKind, held, 0, 1), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(1));
  std::thread producer([&] {
    for (uint32_t tag = 10; tag < 15; ++tag) {
      EXPECT_EQ(f.Push(AudioKind, id, 0, tag), Ok);
    }
  });
  producer.join();
  release.Open();
  ASSERT_TRUE(f.observer.WaitForTag(14));
  EXPECT_EQ(AudioTagsOf(f.observer.Calls(), id), (Tags{10, 11, 12, 13, 14}));
}

TEST(LiveMediaServiceRings,
     AStreamStartedAfreshOnAnotherRingWaitsForItsOldCopies) {
  // On the heap: the sanitizer forgets a freed mutex, while one at a stack
  // address an earlier test used would join that test's lock order.
  const auto fixture = std::make_unique<ServiceFixture>();
  ServiceFixture& f = *fixture;
  const StreamId held = MakeId(1), id = MakeId(2), other = MakeId(3);
  Gate oldPushed, ended, pushedAfresh;
  int endResult = -1;
  f.observer.hook = [&](const ObservedCall& call, StreamList&) {
    if (call.id != held) return;
    // The old copies 10 to 12 wait in `second`'s ring; the new ones go to
    // `first`'s before the worker looks at either again.
    oldPushed.Wait();
    endResult = f.service.EndStream(id);
    ended.Open();
    pushedAfresh.Wait();
  };
  ProducerThread first, second;
  // `first` takes its ring before `second`, so the worker reads its ring
  // first in every round.
  first.Run([&] { ASSERT_EQ(f.Push(AudioKind, other, 0, 100), Ok); });
  ASSERT_TRUE(f.observer.WaitForTag(100));
  second.Run([&] { ASSERT_EQ(f.Push(AudioKind, held, 0, 1), Ok); });
  ASSERT_TRUE(f.observer.WaitForTag(1));
  second.Run([&] {
    for (uint32_t tag = 10; tag < 13; ++tag) {
      ASSERT_EQ(f.Push(AudioKind, id, 0, tag), Ok);
    }
  });
  oldPushed.Open();
  ended.Wait();
  first.Run([&] {
    for (uint32_t tag = 13; tag < 15; ++tag) {
      ASSERT_EQ(f.Push(AudioKind, id, 0, tag), Ok);
    }
  });
  pushedAfresh.Open();
  ASSERT_TRUE(f.observer.WaitForTag(14));
  EXPECT_EQ(endResult, Ok);
  EXPECT_EQ(AudioTagsOf(f.observer.Calls(), id), (Tags{10, 11, 12, 13, 14}));
}

}  // namespace
}  // namespace Halvex
