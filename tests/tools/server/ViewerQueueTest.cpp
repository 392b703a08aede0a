#include "ViewerQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ServerTestPackets.h"

namespace Halvex {
namespace Server {
namespace {

using testing::Audio;
using testing::Video;

struct Fixture {
  explicit Fixture(size_t bound = 1 << 20)
      : queue(bound, [this] { ++wakes; }) {}

  // What the viewer would send: one label per chunk, "H" for the tables,
  // "v5"/"a2" for packets.
  std::vector<std::string> Sent(ViewerQueue::State* state = nullptr) {
    std::vector<Chunk> chunks;
    const ViewerQueue::State s = queue.Take(chunks, 1 << 30);
    if (state != nullptr) *state = s;
    std::vector<std::string> labels;
    for (const Chunk& chunk : chunks) {
      if (chunk.data == header->data()) {
        labels.push_back("H");
        continue;
      }
      const Stream* packet = static_cast<const Stream*>(chunk.owner.get());
      PacketMarks marks;
      ReadMarks(packet, marks);
      labels.push_back((packet->kind == VideoKind ? "v" : "a") +
                       std::to_string(marks.sequence));
    }
    return labels;
  }

  std::shared_ptr<const std::vector<unsigned char>> header =
      std::make_shared<const std::vector<unsigned char>>(376, 0x47);
  int wakes = 0;
  ViewerQueue queue;
};

using Labels = std::vector<std::string>;

TEST(ViewerQueue, JoinsTheGroupToTheLiveFlowWithoutGapOrDuplicate) {
  Fixture f;
  // Live packets that arrived between the subscription and the fetch: two
  // the group holds as well, one past it, and audio.
  f.queue.Live(Video(5));
  f.queue.Live(Audio(40));
  f.queue.Live(Video(6));
  f.queue.Live(Video(7));
  f.queue.Start(f.header, {Video(3, true), Video(4), Video(5), Video(6)}, true);
  f.queue.Live(Video(8));
  f.queue.Live(Audio(41));
  EXPECT_EQ(f.Sent(),
            (Labels{"H", "v3", "v4", "v5", "v6", "a40", "v7", "v8", "a41"}));
  EXPECT_EQ(f.queue.SpliceFaults(), 0u);
  EXPECT_EQ(f.queue.GroupLength(), 4u);
}

TEST(ViewerQueue, WithoutAGroupStartsAtTheNextKeyFrameAndAudioWithIt) {
  Fixture f;
  f.queue.Start(f.header, {}, true);
  f.queue.Live(Audio(1));
  f.queue.Live(Video(9));
  f.queue.Live(Video(10, true));
  f.queue.Live(Audio(2));
  f.queue.Live(Video(11));
  EXPECT_EQ(f.Sent(), (Labels{"H", "v10", "v11", "a2"}));
}

// A demuxer passes a video packet on once the next begins, audio at once:
// audio before the second video packet would reach a low-probe client
// ahead of the key frame.
TEST(ViewerQueue, AudioWaitsForTheVideoAfterTheKeyFrameOrTheEnd) {
  Fixture f;
  f.queue.Start(f.header, {Video(3, true), Audio(7), Audio(8)}, true);
  f.queue.Live(Audio(9));
  EXPECT_EQ(f.Sent(), (Labels{"H", "v3"}));
  f.queue.Live(Video(4));
  f.queue.Live(Audio(10));
  EXPECT_EQ(f.Sent(), (Labels{"v4", "a7", "a8", "a9", "a10"}));

  Fixture ending;
  ending.queue.Start(ending.header, {Video(3, true), Audio(7)}, true);
  ending.queue.End();
  ViewerQueue::State state;
  EXPECT_EQ(ending.Sent(&state), (Labels{"H", "v3", "a7"}));
  EXPECT_EQ(state, ViewerQueue::State::Ended);
  EXPECT_EQ(ending.queue.SpliceFaults(), 0u);
}

TEST(ViewerQueue, WakesAWaitingWriterOnceAndNotABusyOne) {
  Fixture f;
  f.queue.Start(f.header, {Video(1, true)}, true);
  EXPECT_EQ(f.wakes, 0);  // nobody waited yet
  EXPECT_EQ(f.Sent().size(), 2u);
  EXPECT_TRUE(f.Sent().empty());  // now the writer waits
  f.queue.Live(Video(2));
  f.queue.Live(Video(3));
  EXPECT_EQ(f.wakes, 1);
  EXPECT_EQ(f.Sent(), (Labels{"v2", "v3"}));
}

// A writer that asks whether its take emptied the queue does not ask again
// before the next packet: that packet must wake it, and only then.
TEST(ViewerQueue, ATakeThatEmptiesTheQueueWaitsForTheNextPacket) {
  struct Case {
    const char* name;
    size_t maxBytes;  // beyond the first chunk
    bool ended;
    bool emptied;
    int wakesAfterALivePacket;
  };
  const Case cases[] = {
      {"took everything", 1 << 20, false, true, 1},
      {"left a chunk", 188, false, false, 0},
      {"the stream ended", 1 << 20, true, false, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.queue.Start(f.header, {Video(1, true), Video(2)}, true);  // 4 packets
    if (c.ended) f.queue.End();
    std::vector<Chunk> chunks;
    bool emptied = !c.emptied;
    f.queue.Take(chunks, c.maxBytes, &emptied);
    EXPECT_EQ(emptied, c.emptied) << c.name;
    // Still busy with that batch, it takes nothing more; the packet alone
    // wakes it.
    f.queue.Live(Video(3));
    EXPECT_EQ(f.wakes, c.wakesAfterALivePacket) << c.name;
  }
}

TEST(ViewerQueue, PastItsBoundIsCutAndWakesEvenAWriterStuckInAWrite) {
  Fixture f(4 * 188);
  f.queue.Start(f.header, {Video(1, true)}, true);  // 3 packets' worth
  f.queue.Live(Video(2));
  EXPECT_EQ(f.queue.CurrentState(), ViewerQueue::State::Open);
  f.queue.Live(Video(3));  // a fifth would pass the bound
  EXPECT_EQ(f.queue.CurrentState(), ViewerQueue::State::Cut);
  EXPECT_EQ(f.wakes, 1);
  ViewerQueue::State state;
  EXPECT_TRUE(f.Sent(&state).empty());
  EXPECT_EQ(state, ViewerQueue::State::Cut);
  EXPECT_EQ(f.queue.QueuedBytes(), 0u);
}

// Tiny packets far within the byte bound: the entries alone cut the viewer,
// whether it stalls after its join or before it.
TEST(ViewerQueue, AStalledViewerIsCutByItsEntriesToo) {
  for (const bool joined : {true, false}) {
    Fixture f(1u << 30);
    if (joined) f.queue.Start(f.header, {Video(0, true)}, true);
    uint64_t sequence = 1;
    while (f.queue.CurrentState() != ViewerQueue::State::Cut &&
           sequence <= 2 * ViewerQueue::MaxEntries) {
      f.queue.Live(Video(sequence++));
    }
    EXPECT_EQ(f.queue.CurrentState(), ViewerQueue::State::Cut) << joined;
    EXPECT_LE(sequence, ViewerQueue::MaxEntries + 2) << joined;
    EXPECT_EQ(f.queue.QueuedBytes(), 0u);
  }
}

TEST(ViewerQueue, AGroupLargerThanTheBoundCutsAtOnce) {
  Fixture f(2 * 188);
  f.queue.Start(f.header, {Video(1, true), Video(2), Video(3)}, true);
  EXPECT_EQ(f.queue.CurrentState(), ViewerQueue::State::Cut);
}

TEST(ViewerQueue, EndsAfterWhatIsQueuedAlsoWhenTheStreamEndedDuringTheJoin) {
  Fixture f;
  f.queue.Live(Video(4));
  f.queue.End();
  f.queue.Start(f.header, {Video(3, true), Video(4)}, true);
  ViewerQueue::State state;
  EXPECT_EQ(f.Sent(&state), (Labels{"H", "v3", "v4"}));
  EXPECT_EQ(state, ViewerQueue::State::Ended);
  EXPECT_TRUE(f.Sent(&state).empty());
  EXPECT_EQ(state, ViewerQueue::State::Ended);
  f.queue.Live(Video(5));  // nothing after the end
  EXPECT_TRUE(f.Sent().empty());
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
