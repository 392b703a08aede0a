// Producers on several threads, many streams of both kinds and a late joiner
// fetching groups all the while: nothing accepted is lost, duplicated or
// reordered, and every fetched group starts at a key frame. And control
// calls from two threads at once, racing that traffic: each returns, and
// the service serves every stream again afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/RecordingObserver.h"
#include "support/TestPackets.h"

namespace Halvex {
namespace {

using TestSupport::MakeId;
using TestSupport::PacketBytes;
using TestSupport::TagOf;

constexpr int Producers = 4;
constexpr int StreamsPerProducer = 16;  // of each kind
constexpr uint32_t PacketsPerStream = 300;
constexpr uint32_t GroupLength = 10;  // a key frame every 10 packets

// A packet's tag holds its stream's index and its sequence number.
uint32_t Tag(uint32_t stream, uint32_t seq) { return stream << 16 | seq; }
uint32_t SeqOf(uint32_t tag) { return tag & 0xFFFF; }
uint32_t StreamOf(uint32_t tag) { return tag >> 16; }
uint32_t PayloadOf(uint32_t tag) { return 16 + tag % 97; }
StreamId IdOf(uint32_t stream) {
  StreamId id = MakeId(static_cast<uint8_t>(stream));
  id.subId = static_cast<uint8_t>(stream >> 8);
  return id;
}

// Checks every call on the worker thread; read by the test after Stop.
class CheckingObserver final : public LiveMediaServiceObserver {
 public:
  int OnVideoStream(const StreamId& id, StreamList& group) override {
    return Check(id, group, true);
  }
  int OnAudioStream(const StreamId& id, StreamList& packets) override {
    return Check(id, packets, false);
  }

  std::vector<std::string> errors;
  std::map<uint32_t, uint32_t> delivered;  // stream -> packets shown as new
  std::atomic<uint64_t> total{0};

 private:
  struct VideoState {
    uint32_t groupStart = UINT32_MAX;
    size_t shown = 0;
  };

  int Check(const StreamId& id, const StreamList& list, bool video) {
    if (list.empty()) {
      errors.push_back("empty list");
      return 0;
    }
    const uint32_t stream = StreamOf(TagOf(list.front()));
    if (IdOf(stream) != id) errors.push_back("a packet of another stream");
    uint32_t expectSeq = SeqOf(TagOf(list.front()));
    for (const Stream* p : list) {
      const uint32_t tag = TagOf(p);
      PacketBytes original(p->kind, id, p->frameType, PayloadOf(tag), tag);
      if (!TestSupport::SameBytes(p, original)) errors.push_back("bytes");
      if (StreamOf(tag) != stream || SeqOf(tag) != expectSeq++) {
        errors.push_back("not consecutive");
      }
    }
    uint32_t& next = delivered[stream];
    size_t fresh = list.size();
    if (video) {
      VideoState& state = video_[stream];
      const uint32_t first = SeqOf(TagOf(list.front()));
      if (first == state.groupStart && list.size() >= state.shown) {
        fresh = list.size() - state.shown;
      } else if (first % GroupLength != 0) {
        errors.push_back("a new group that does not start at a key frame");
      }
      if (first != state.groupStart) state.groupStart = first;
      state.shown = list.size();
    }
    // The new packets must continue exactly after the last one shown.
    const uint32_t firstFresh =
        SeqOf(TagOf(list.back())) + 1 - static_cast<uint32_t>(fresh);
    if (firstFresh != next) errors.push_back("gap or duplicate");
    next += static_cast<uint32_t>(fresh);
    total.fetch_add(fresh);
    return 0;
  }

  std::map<uint32_t, VideoState> video_;
};

TEST(LiveMediaServiceConcurrency, ProducersAndAJoinerLoseAndReorderNothing) {
  LiveMediaService service;
  CheckingObserver observer;
  ASSERT_EQ(service.Create(), Ok);
  service.SetObserver(&observer);
  ASSERT_EQ(service.Start(), Ok);

  const uint32_t streams = Producers * StreamsPerProducer * 2;
  std::atomic<int> producing{Producers};
  std::vector<std::thread> threads;
  for (int p = 0; p < Producers; ++p) {
    threads.emplace_back([&, p] {
      for (uint32_t seq = 0; seq < PacketsPerStream; ++seq) {
        for (int s = 0; s < StreamsPerProducer * 2; ++s) {
          const uint32_t stream = p * StreamsPerProducer * 2 + s;
          const bool video = s % 2 == 0;
          const uint32_t tag = Tag(stream, seq);
          PacketBytes packet(video ? VideoKind : AudioKind, IdOf(stream),
                             video && seq % GroupLength == 0 ? KeyFrameType : 0,
                             PayloadOf(tag), tag);
          int result;
          while ((result = service.PushStream(packet.get())) == QueueFull) {
            std::this_thread::yield();
          }
          ASSERT_EQ(result, Ok);
        }
      }
      producing.fetch_sub(1);
    });
  }

  std::vector<std::string> joinErrors;
  int fetched = 0;
  std::thread joiner([&] {
    std::mt19937 random(7);
    // On one core the producers may be done before the joiner ran at all;
    // the groups stay buffered, so it goes on until it has joined once.
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (producing.load() > 0 ||
           (fetched == 0 && std::chrono::steady_clock::now() < giveUp)) {
      const uint32_t stream = (random() % (streams / 2)) * 2;  // a video one
      StreamList group;
      const int result = service.GetBufferedVideoStream(IdOf(stream), group);
      if (result == Ok) {
        ++fetched;
        if (SeqOf(TagOf(group.front())) % GroupLength != 0) {
          joinErrors.push_back("a group that does not start at a key frame");
        }
        uint32_t seq = SeqOf(TagOf(group.front()));
        for (const Stream* p : group) {
          const uint32_t tag = TagOf(p);
          PacketBytes original(VideoKind, IdOf(stream), p->frameType,
                               PayloadOf(tag), tag);
          if (SeqOf(tag) != seq++ || !TestSupport::SameBytes(p, original)) {
            joinErrors.push_back("a group out of order or changed");
          }
        }
      } else if (result != NoData && result != StreamNotFound) {
        joinErrors.push_back("unexpected result " + std::to_string(result));
      }
      TestSupport::ReleaseCopies(group);
    }
  });
  for (auto& t : threads) t.join();
  joiner.join();

  // Every accepted packet reaches the observer; wait for that condition.
  const uint64_t expected = uint64_t{streams} * PacketsPerStream;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (observer.total.load() < expected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  service.Stop();

  EXPECT_TRUE(observer.errors.empty()) << observer.errors.front();
  EXPECT_TRUE(joinErrors.empty()) << joinErrors.front();
  EXPECT_EQ(observer.total.load(), expected);
  for (uint32_t s = 0; s < streams; ++s) {
    EXPECT_EQ(observer.delivered[s], PacketsPerStream) << "stream " << s;
  }
  EXPECT_GT(fetched, 0);
}

// Times every control call of a thread; aborts the run, naming the call,
// when one has not returned within the bound. A call that hangs cannot be
// failed any other way: its thread can be neither joined nor abandoned.
class CallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto Bound = std::chrono::seconds(10);

  explicit CallWatch(int threads) : calls_(threads) {
    watcher_ = std::thread([this] { Watch(); });
  }
  ~CallWatch() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    watcher_.join();
  }

  template <typename Call>
  auto Time(int thread, const char* name, Call call) {
    calls_[thread].name.store(name);
    calls_[thread].since.store(Clock::now().time_since_epoch().count());
    auto result = call();
    calls_[thread].since.store(0);
    return result;
  }

 private:
  struct Running {
    std::atomic<const char*> name{""};
    std::atomic<Clock::rep> since{0};  // 0: no call under way
  };

  void Watch() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!wake_.wait_for(hold, std::chrono::milliseconds(100),
                           [this] { return done_; })) {
      const Clock::rep now = Clock::now().time_since_epoch().count();
      for (const Running& call : calls_) {
        const Clock::rep since = call.since.load();
        if (since != 0 && Clock::duration(now - since) > Bound) {
          std::fprintf(stderr, "%s did not return within %lld s; aborting\n",
                       call.name.load(), static_cast<long long>(Bound.count()));
          std::abort();
        }
      }
    }
  }

  std::vector<Running> calls_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watcher_;
};

TEST(LiveMediaServiceConcurrency,
     ControlCallsFromTwoThreadsRaceTrafficAndReturn) {
  constexpr uint32_t Streams = 8;  // video 0..7 and audio 0..7
  constexpr auto RaceFor = std::chrono::milliseconds(1000);
  TestSupport::RecordingObserver observer;
  LiveMediaService service;
  ASSERT_EQ(service.Create(), Ok);
  service.SetObserver(&observer);
  ASSERT_EQ(service.Start(), Ok);

  std::atomic<bool> racing{true};
  std::atomic<bool> mixed{false};
  std::atomic<bool> pause{false};
  std::atomic<int> paused{0};
  std::atomic<int> unexpected{0};
  std::atomic<uint64_t> controlCalls{0};
  std::vector<std::thread> threads;
  CallWatch watch(2);
  for (int controller = 0; controller < 2; ++controller) {
    threads.emplace_back([&, controller] {
      std::mt19937 random(static_cast<unsigned>(controller) + 1);
      while (racing.load()) {
        if (pause.load()) {
          // Every call of the first phase has returned; wait for the second.
          paused.fetch_add(1);
          while (pause.load()) std::this_thread::yield();
        }
        // First one thread only stops while the other only starts: a Stop
        // that waits for a worker started after its request then waits for
        // ever. Then both do everything, Destroy and Create too, so that
        // two Starts meet. Start and Create answer Failed only while the
        // other thread's Destroy has the events closed.
        const bool split = !mixed.load();
        const unsigned pick = random() % 8;
        const bool stopping = split ? controller == 0 : pick % 2 == 0;
        const bool rarely = !split && (pick == 7 || pick == 6);
        int result = Ok;
        if (stopping && !rarely) {
          watch.Time(controller, "Stop", [&] {
            service.Stop();
            return 0;
          });
        } else if (stopping) {
          watch.Time(controller, "Destroy", [&] {
            service.Destroy();
            return 0;
          });
        } else if (!rarely) {
          result =
              watch.Time(controller, "Start", [&] { return service.Start(); });
        } else {
          result = watch.Time(controller, "Create",
                              [&] { return service.Create(); });
        }
        if (result != Ok && result != Failed) unexpected.fetch_add(1);
        controlCalls.fetch_add(1);
      }
    });
  }
  for (uint32_t producer = 0; producer < 2; ++producer) {
    threads.emplace_back([&, producer] {
      for (uint32_t seq = 0; racing.load(); ++seq) {
        const uint32_t stream = producer * Streams / 2 + seq % (Streams / 2);
        for (uint8_t kind : {VideoKind, AudioKind}) {
          PacketBytes packet(kind, IdOf(stream),
                             seq % 8 == 0 ? KeyFrameType : 0, PayloadOf(seq),
                             Tag(stream, seq & 0xFFFF));
          const int result = service.PushStream(packet.get());
          if (result != Ok && result != NotRunning && result != QueueFull) {
            unexpected.fetch_add(1);
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (uint32_t n = 0; racing.load(); ++n) {
      StreamList group;
      const int result =
          service.GetBufferedVideoStream(IdOf(n % Streams), group);
      if (result != Ok && result != NoData && result != StreamNotFound) {
        unexpected.fetch_add(1);
      }
      TestSupport::ReleaseCopies(group);
    }
  });
  // Each phase lasts RaceFor / 2, and longer on a slow machine (valgrind)
  // until the controllers have made enough calls in it, 30 s at most.
  auto racePhase = [&] {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t before = controlCalls.load();
    for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= std::chrono::seconds(30)) break;
      if (elapsed >= RaceFor / 2 && controlCalls.load() - before > 60) break;
      std::this_thread::yield();
    }
  };
  racePhase();
  // Both controllers must come back from the first phase by themselves: a
  // stuck Stop would be freed by the other thread's next Stop.
  pause.store(true);
  while (paused.load() < 2) std::this_thread::yield();
  mixed.store(true);
  pause.store(false);
  racePhase();
  racing.store(false);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(controlCalls.load(), 100u) << "the controllers hardly raced";

  // Whatever state the race left, the service must come back and serve
  // every stream: a stream whose signal was lost would stay QueueFull or
  // never be shown.
  ASSERT_EQ(service.Create(), Ok);
  ASSERT_EQ(service.Start(), Ok);
  std::vector<PacketBytes> finals;
  for (uint32_t stream = 0; stream < Streams; ++stream) {
    for (uint8_t kind : {VideoKind, AudioKind}) {
      finals.emplace_back(kind, IdOf(stream), KeyFrameType, 64 + stream,
                          0xF0000000u | stream << 4 | kind);
      int result;
      const auto giveUp =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((result = service.PushStream(finals.back().get())) == QueueFull &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
      }
      ASSERT_EQ(result, Ok) << "stream " << stream << " kind " << int{kind};
    }
  }
  for (const PacketBytes& packet : finals) {
    ASSERT_TRUE(observer.WaitForTag(TestSupport::TagOf(
        reinterpret_cast<const Stream*>(packet.bytes().data()))));
  }
  for (uint32_t stream = 0; stream < Streams; ++stream) {
    StreamList group;
    ASSERT_EQ(service.GetBufferedVideoStream(IdOf(stream), group), Ok);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_TRUE(TestSupport::SameBytes(group.front(), finals[2 * stream]));
    TestSupport::ReleaseCopies(group);
  }
  service.Stop();
  service.SetObserver(nullptr);
}

}  // namespace
}  // namespace Halvex
