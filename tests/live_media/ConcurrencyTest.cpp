// Producers on several threads, many streams of both kinds and a late joiner
// fetching groups all the while: nothing accepted is lost, duplicated or
// reordered, and every fetched group starts at a key frame.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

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
    const uint32_t firstFresh = SeqOf(TagOf(list.back())) + 1 -
                                static_cast<uint32_t>(fresh);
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
    while (producing.load() > 0) {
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

}  // namespace
}  // namespace Halvex
