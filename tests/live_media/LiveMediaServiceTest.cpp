// Lifecycle and intake of the live media service.

#include "Halvex/LiveMediaService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/RecordingObserver.h"
#include "support/TestPackets.h"

namespace Halvex {
namespace {

using TestSupport::InspectableService;
using TestSupport::MakeId;
using TestSupport::ObservedCall;
using TestSupport::PacketBytes;
using TestSupport::RecordingObserver;
using TestSupport::ServiceFixture;

TEST(LiveMediaServiceIntake, BeforeStartRefusesWithoutCreatingRecords) {
  InspectableService service;
  ASSERT_EQ(service.Create(), Ok);
  PacketBytes video(VideoKind, MakeId(1), KeyFrameType, 10, 1);
  PacketBytes other(3, MakeId(1), 0, 10, 2);
  EXPECT_EQ(service.PushStream(nullptr), InvalidArgument);
  EXPECT_EQ(service.PushStream(other.get()), InvalidArgument);
  EXPECT_EQ(service.PushStream(video.get()), NotRunning);
  EXPECT_EQ(service.RecordCount(), 0u);
}

TEST(LiveMediaServiceIntake, RefusesMalformedPacketsWhileRunning) {
  ServiceFixture f;
  ASSERT_EQ(f.started, Ok);
  struct Case {
    const char* what;
    uint8_t kind;
    uint8_t headerSize;
    uint32_t size1, size2;
  };
  const Case cases[] = {
      {"kind 0", 0, 109, 0, 0},
      {"kind 3", 3, 109, 0, 0},
      {"headerSize 0", VideoKind, 0, 0, 0},
      {"headerSize 108", AudioKind, 108, 0, 0},
      {"headerSize 110", VideoKind, 110, 0, 0},
      {"sizes wrap below a header", VideoKind, 109, 0xFFFFFFFFu, 0},
      {"sizes wrap in the second part", AudioKind, 109, 0x10, 0xFFFFFFA0u},
      {"sizes wrap to exactly a header", VideoKind, 109, 0x80000000u,
       0x80000000u},
  };
  for (const Case& c : cases) {
    PacketBytes packet(c.kind, MakeId(5), 0, 0, 0);
    packet.get()->headerSize = c.headerSize;
    packet.get()->size1 = c.size1;
    packet.get()->size2 = c.size2;
    EXPECT_EQ(f.service.PushStream(packet.get()), InvalidArgument) << c.what;
  }
  EXPECT_EQ(f.service.RecordCount(), 0u);
}

TEST(LiveMediaServiceIntake,
     RefusesTheSixtyFirstWaitingCopyUntilTheWorkerServesIt) {
  ServiceFixture f;
  const StreamId id = MakeId(1);
  {
    // The worker cannot start a half while we hold the lock, so every copy
    // waits.
    CsLocker hold(f.service.ServiceLock());
    for (uint32_t tag = 1; tag <= LiveMediaService::MaxIncomingPackets; ++tag) {
      ASSERT_EQ(f.Push(VideoKind, id, tag == 1 ? KeyFrameType : 0, tag), Ok);
    }
    EXPECT_EQ(f.Push(VideoKind, id, 0, 1000), QueueFull);
    EXPECT_EQ(f.Push(AudioKind, id, 0, 1001), Ok)
        << "the audio stream is another";
    EXPECT_EQ(f.Push(VideoKind, MakeId(2), 0, 1002), Ok);
  }
  ASSERT_TRUE(f.observer.WaitForTag(LiveMediaService::MaxIncomingPackets));
  // The observer sees the copies inside the pass; they count until it ends.
  ASSERT_TRUE(f.service.WaitUntilHandled(VideoKind, id));
  // The 60 copies now sit in the group; only waiting copies count.
  CsLocker hold(f.service.ServiceLock());
  for (uint32_t tag = 100; tag < 100 + LiveMediaService::MaxIncomingPackets;
       ++tag) {
    EXPECT_EQ(f.Push(VideoKind, id, 0, tag), Ok);
  }
  EXPECT_EQ(f.Push(VideoKind, id, 0, 1003), QueueFull);
}

// A callback that stays inside until the test lets it go, and says when it
// has entered.
class HeldCallback {
 public:
  void EnterAndHold() {
    std::unique_lock<std::mutex> hold(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(hold, std::chrono::seconds(10),
                      [&] { return released_; });
    left_ = true;
  }
  // Whether the callback has returned, released or timed out.
  bool Left() {
    std::lock_guard<std::mutex> hold(mutex_);
    return left_;
  }
  bool WaitUntilEntered() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool left_ = false;
};

TEST(LiveMediaServiceIntake, CopiesInTheWorkersHandsStillCountAgainstTheCap) {
  // The worker has taken all 60 copies and is inside the stream's callback:
  // none of them is handled yet, so a 61st would be one too many.
  ServiceFixture f;
  const StreamId id = MakeId(1);
  HeldCallback callback;
  f.observer.hook = [&](const ObservedCall& call, StreamList&) {
    if (call.tags.front() == 1) callback.EnterAndHold();
  };
  {
    CsLocker hold(f.service.ServiceLock());
    for (uint32_t tag = 1; tag <= LiveMediaService::MaxIncomingPackets; ++tag) {
      ASSERT_EQ(f.Push(AudioKind, id, 0, tag), Ok);
    }
  }
  ASSERT_TRUE(callback.WaitUntilEntered());
  EXPECT_EQ(f.Push(AudioKind, id, 0, 61), QueueFull);
  EXPECT_EQ(f.service.IncomingCount(AudioKind, id),
            LiveMediaService::MaxIncomingPackets);
  callback.Release();
  // Once the pass is over the stream takes copies again.
  ASSERT_TRUE(f.service.WaitUntilHandled(AudioKind, id));
  EXPECT_EQ(f.Push(AudioKind, id, 0, 62), Ok);
  EXPECT_TRUE(f.observer.WaitForTag(62));
}

TEST(LiveMediaServiceIntake, ASlowCallbackBlocksNoProducer) {
  // While a callback holds the worker (and the service lock), producers on
  // other threads fill other streams up to their cap without waiting.
  ServiceFixture f;
  HeldCallback callback;
  f.observer.hook = [&](const ObservedCall& call, StreamList&) {
    if (call.tags.front() == 1) callback.EnterAndHold();
  };
  ASSERT_EQ(f.Push(VideoKind, MakeId(1), KeyFrameType, 1), Ok);
  ASSERT_TRUE(callback.WaitUntilEntered());
  constexpr int Producers = 4;
  constexpr uint8_t StreamsEach = 8;
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < Producers; ++p) {
    producers.emplace_back([&, p] {
      for (uint8_t s = 0; s < StreamsEach; ++s) {
        const StreamId id =
            MakeId(static_cast<uint8_t>(10 + p * StreamsEach + s));
        for (uint32_t n = 0; n < LiveMediaService::MaxIncomingPackets; ++n) {
          if (f.Push(n % 2 ? AudioKind : VideoKind, id, 0, 1000 + n) == Ok) {
            accepted.fetch_add(1);
          }
        }
      }
    });
  }
  // A producer that waited for the callback would hold the join until the
  // callback gives up after 10 s.
  for (std::thread& t : producers) t.join();
  // The callback has not been let go: every push above ran beside it.
  const bool stillInside = !callback.Left();
  callback.Release();
  EXPECT_TRUE(stillInside);
  EXPECT_EQ(accepted.load(), Producers * StreamsEach *
                                 int{LiveMediaService::MaxIncomingPackets});
}

TEST(LiveMediaServiceIntake, QueuesAStreamOnceHoweverManyOfItsCopiesWait) {
  ServiceFixture f;
  const StreamId video = MakeId(1, 0), sibling = MakeId(1, 1);
  CsLocker hold(f.service.ServiceLock());
  ASSERT_EQ(f.Push(VideoKind, video, KeyFrameType, 1), Ok);
  ASSERT_EQ(f.Push(VideoKind, video, 0, 2), Ok);
  ASSERT_EQ(f.Push(VideoKind, sibling, 0, 3), Ok);
  ASSERT_EQ(f.Push(AudioKind, video, 0, 4), Ok);
  EXPECT_EQ(f.service.IncomingCount(VideoKind, video), 2u);
  EXPECT_EQ(f.service.IncomingCount(VideoKind, sibling), 1u);
  EXPECT_EQ(f.service.IncomingCount(AudioKind, video), 1u);
  EXPECT_EQ(f.service.Queue(VideoKind),
            (std::vector<StreamId>{video, sibling}));
  EXPECT_EQ(f.service.Queue(AudioKind), (std::vector<StreamId>{video}));
}

TEST(LiveMediaServiceLifecycle, StartNeedsCreatedEventsAndRunsOneWorker) {
  InspectableService service;
  EXPECT_EQ(service.Start(), Failed) << "no events to wait on";
  EXPECT_FALSE(service.Running());
  ASSERT_EQ(service.Create(), Ok);
  EXPECT_EQ(service.Create(), Ok) << "creating again changes nothing";
  ASSERT_EQ(service.Start(), Ok);
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(service.Start(), Ok);
  service.Stop();
  EXPECT_FALSE(service.Running());
  service.Stop();  // a second Stop is harmless
  service.Destroy();
  EXPECT_EQ(service.Start(), Failed) << "destroyed events";
  ASSERT_EQ(service.Create(), Ok);
  EXPECT_EQ(service.Start(), Ok);
}

#if defined(__SANITIZE_THREAD__)
#define HALVEX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVEX_TEST_TSAN 1
#endif
#endif

TEST(LiveMediaServiceLifecycle,
     StartWhileRunningKeepsPacketsThatWaitForTheirSignal) {
#if defined(HALVEX_TEST_TSAN)
  // The case holds the service's own lock across Start to keep the worker
  // from the packet, which no host can do; Stop takes the two in the other
  // order, and ThreadSanitizer reports the pair whenever Stop's lock had
  // to wait.
  GTEST_SKIP() << "takes the service's internal lock around a control call";
#endif
  ServiceFixture f;
  {
    CsLocker hold(f.service.ServiceLock());
    ASSERT_EQ(f.Push(AudioKind, MakeId(1), 0, 7), Ok);
    // Resetting the events here would leave the packet with no signal.
    EXPECT_EQ(f.service.Start(), Ok);
  }
  EXPECT_TRUE(f.observer.WaitForTag(7));
}

TEST(LiveMediaServiceLifecycle, StopReleasesEverythingAndStartBeginsAfresh) {
  ServiceFixture f;
  f.service.SetObserver(nullptr);  // groups keep growing, nothing is shown
  for (uint8_t s = 0; s < 20; ++s) {
    ASSERT_EQ(f.Push(VideoKind, MakeId(s), s % 2 ? KeyFrameType : 0, s), Ok);
    ASSERT_EQ(f.Push(AudioKind, MakeId(s), 0, 100u + s), Ok);
  }
  f.service.Stop();
  EXPECT_EQ(f.service.RecordCount(), 0u);
  EXPECT_TRUE(f.service.Queue(VideoKind).empty());
  EXPECT_EQ(f.Push(AudioKind, MakeId(1), 0, 1), NotRunning);
  ASSERT_EQ(f.service.Start(), Ok);
  f.service.SetObserver(&f.observer);
  ASSERT_EQ(f.Push(AudioKind, MakeId(1), 0, 500), Ok);
  EXPECT_TRUE(f.observer.WaitForTag(500));
}

TEST(LiveMediaServiceLifecycle, StopFromTheObserverEndsTheWorkerAfterItsPass) {
  ServiceFixture f;
  std::atomic<int> stopsInCallback{0};
  f.observer.hook = [&](const ObservedCall& call, StreamList&) {
    if (call.video || call.tags.front() != 1) return;
    // Copies that wait at the stop are released once the worker is out.
    EXPECT_EQ(f.Push(VideoKind, MakeId(2), KeyFrameType, 2), Ok);
    f.service.Stop();
    stopsInCallback.fetch_add(1);
    EXPECT_EQ(f.Push(VideoKind, MakeId(2), 0, 3), NotRunning);
    EXPECT_EQ(f.service.Start(), Failed) << "the worker cannot restart itself";
  };
  ASSERT_EQ(f.Push(AudioKind, MakeId(1), 0, 1), Ok);
  ASSERT_TRUE(f.observer.WaitForCalls(1));
  // The worker leaves its loop on its own; wait for that, not for a time.
  while (f.service.Running()) std::this_thread::yield();
  EXPECT_EQ(stopsInCallback.load(), 1);
  EXPECT_EQ(f.service.RecordCount(), 0u);
  EXPECT_EQ(f.Push(AudioKind, MakeId(1), 0, 4), NotRunning);
  f.observer.hook = nullptr;
  ASSERT_EQ(f.service.Start(), Ok);
  ASSERT_EQ(f.Push(AudioKind, MakeId(1), 0, 5), Ok);
  EXPECT_TRUE(f.observer.WaitForTag(5));
}

TEST(LiveMediaServiceLifecycle,
     StartFromAHostThreadRightAfterAStopFromTheObserver) {
  ServiceFixture f;
  std::atomic<bool> stopped{false};
  f.observer.hook = [&](const ObservedCall& call, StreamList&) {
    if (call.tags.front() == 1) {
      f.service.Stop();
      stopped = true;
    }
  };
  ASSERT_EQ(f.Push(AudioKind, MakeId(1), 0, 1), Ok);
  while (!stopped) std::this_thread::yield();
  // The old worker may still be on its way out: Start waits for it.
  ASSERT_EQ(f.service.Start(), Ok);
  ASSERT_EQ(f.Push(AudioKind, MakeId(1), 0, 2), Ok);
  EXPECT_TRUE(f.observer.WaitForTag(2));
}

TEST(LiveMediaServiceLifecycle, DestroyWhileRunningStopsTheWorkerFirst) {
  ServiceFixture f;
  ASSERT_EQ(f.Push(VideoKind, MakeId(1), KeyFrameType, 1), Ok);
  f.service.Destroy();
  EXPECT_FALSE(f.service.Running());
  EXPECT_EQ(f.Push(VideoKind, MakeId(1), 0, 2), NotRunning);
}

TEST(LiveMediaServiceLifecycle, DestructionWithoutStopReleasesEverything) {
  RecordingObserver observer;
  std::atomic<int> callsAfterDestruction{0};
  std::atomic<bool> destroyed{false};
  observer.hook = [&](const ObservedCall&, StreamList&) {
    if (destroyed) callsAfterDestruction.fetch_add(1);
  };
  for (int round = 0; round < 5; ++round) {
    destroyed = false;
    auto service = std::make_unique<LiveMediaService>();
    ASSERT_EQ(service->Create(), Ok);
    service->SetObserver(&observer);
    ASSERT_EQ(service->Start(), Ok);
    for (uint32_t tag = 0; tag < 200; ++tag) {
      PacketBytes packet(tag % 2 ? VideoKind : AudioKind, MakeId(tag % 7),
                         tag % 10 == 1 ? KeyFrameType : 0, 100, tag);
      service->PushStream(packet.get());
    }
    service.reset();  // no Stop, no Destroy
    destroyed = true;
  }
  EXPECT_EQ(callsAfterDestruction.load(), 0);
}

TEST(LiveMediaServiceObserver, NoCallReachesAnObserverOnceItIsReplaced) {
  ServiceFixture f;
  RecordingObserver second;
  std::atomic<bool> replaced{false};
  std::atomic<int> lateCalls{0};
  f.observer.hook = [&](const ObservedCall&, StreamList&) {
    if (replaced) lateCalls.fetch_add(1);
  };
  ASSERT_EQ(f.Push(AudioKind, MakeId(1), 0, 1), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(1));
  f.service.SetObserver(&second);
  replaced = true;
  for (uint32_t tag = 2; tag < 50; ++tag) {
    ASSERT_EQ(f.Push(tag % 2 ? AudioKind : VideoKind, MakeId(1), 0, tag), Ok);
  }
  EXPECT_TRUE(second.WaitForTag(49));
  EXPECT_EQ(lateCalls.load(), 0);
  f.service.SetObserver(nullptr);  // before `second` goes
}

TEST(LiveMediaServiceObserver, ACallbackMaySwapTheObserverForTheNextCall) {
  ServiceFixture f;
  RecordingObserver second;
  f.observer.hook = [&](const ObservedCall& call, StreamList&) {
    if (call.tags.front() == 1) f.service.SetObserver(&second);
  };
  {
    CsLocker hold(f.service.ServiceLock());
    // One pass shows P1 and P2, then K1 ends the group: two video calls in
    // one pass, the second to the new observer.
    ASSERT_EQ(f.Push(VideoKind, MakeId(1), 0, 1), Ok);
    ASSERT_EQ(f.Push(VideoKind, MakeId(1), KeyFrameType, 2), Ok);
  }
  ASSERT_TRUE(second.WaitForTag(2));
  EXPECT_EQ(f.observer.Calls().size(), 1u);
  ASSERT_EQ(second.Calls().size(), 1u);
  EXPECT_EQ(second.Calls()[0].tags, (std::vector<uint32_t>{2}));
  f.service.SetObserver(nullptr);  // before `second` goes
}

TEST(LiveMediaServiceObserver,
     APacketPushedFromAnAudioCallbackIsDeliveredNextPass) {
  ServiceFixture f;
  f.observer.hook = [&](const ObservedCall& call, StreamList&) {
    if (call.tags.front() == 1) {
      EXPECT_EQ(f.Push(AudioKind, call.id, 0, 2), Ok);
    }
  };
  ASSERT_EQ(f.Push(AudioKind, MakeId(3), 0, 1), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(2));
  const auto calls = f.observer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tags, (std::vector<uint32_t>{1}));
  EXPECT_EQ(calls[1].tags, (std::vector<uint32_t>{2}));
}

TEST(LiveMediaServiceObserver, AnExceptionFromACallbackDoesNotStopTheWorker) {
  ServiceFixture f;
  f.observer.hook = [](const ObservedCall& call, StreamList&) {
    if (call.tags.back() % 2 == 1) throw std::runtime_error("host bug");
  };
  ASSERT_EQ(f.Push(AudioKind, MakeId(1), 0, 1), Ok);
  ASSERT_EQ(f.Push(VideoKind, MakeId(1), KeyFrameType, 3), Ok);
  ASSERT_TRUE(f.observer.WaitForTag(3));
  ASSERT_EQ(f.Push(AudioKind, MakeId(1), 0, 2), Ok);
  ASSERT_EQ(f.Push(VideoKind, MakeId(1), 0, 4), Ok);
  EXPECT_TRUE(f.observer.WaitForTag(2));
  EXPECT_TRUE(f.observer.WaitForTag(4));
  StreamList copies;
  ASSERT_EQ(f.service.GetBufferedVideoStream(MakeId(1), copies), Ok);
  EXPECT_EQ(copies.size(), 2u) << "the group went on growing";
  TestSupport::ReleaseCopies(copies);
}

}  // namespace
}  // namespace Halvex
