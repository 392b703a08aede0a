#include "StreamHub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestPackets.h"
#include "StreamRegistry.h"

namespace Halvex {
namespace Server {
namespace {

using testing::Audio;
using testing::OwnedCopy;
using testing::TestId;
using testing::Video;

// A live hub, and the lists the service would show it.
struct HubFixture {
  HubFixture() {
    hub.SetMedia(TestId(0), MediaInfo{"h264", 320, 240, "aac"},
                 std::make_shared<const std::vector<unsigned char>>(376, 0x47));
    hub.Decide(true);
  }
  // The service's group after `count` more packets, shown as it shows it.
  void Show(std::vector<SharedPacket> more) {
    for (auto& p : more) {
      if (p->frameType == KeyFrameType) group.clear();
      group.push_back(p);
    }
    StreamList list;
    for (auto& p : group) list.push_back(const_cast<Stream*>(p.get()));
    hub.OnVideo(list);
  }
  std::shared_ptr<ViewerQueue> Viewer() {
    return std::make_shared<ViewerQueue>(1 << 20, [] {});
  }
  static size_t Count(ViewerQueue& viewer) {
    std::vector<Chunk> chunks;
    viewer.Take(chunks, 1 << 30);
    return chunks.size();
  }

  StreamHub hub{"cam1", false};
  std::vector<SharedPacket> group;
};

// One packet reaching the hub: video through the reshown group, audio
// through OnAudio, as the observer calls them.
struct Event {
  StreamKind kind;
  uint64_t sequence;
  int64_t dts;
  bool key = false;
  int64_t pts = UnknownTime;  // a key frame's, when its PES says one
};
Event V(uint64_t sequence, int64_t dts, bool key = false) {
  return {VideoKind, sequence, dts, key};
}
Event K(uint64_t sequence, int64_t dts, int64_t pts = UnknownTime) {
  return {VideoKind, sequence, dts, true, pts};
}
Event A(uint64_t sequence, int64_t dts) { return {AudioKind, sequence, dts}; }

void Deliver(HubFixture& f, const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (e.kind == VideoKind && e.pts != UnknownTime) {
      f.Show({testing::KeyFrameOf(e.sequence, e.dts,
                                  testing::PesStart(e.pts, e.dts))});
    } else if (e.kind == VideoKind) {
      f.Show({testing::Video(e.sequence, e.key, e.dts)});
    } else {
      SharedPacket packet = Audio(e.sequence, e.dts);
      StreamList list{const_cast<Stream*>(packet.get())};
      f.hub.OnAudio(list);
    }
  }
}

// What a viewer sent, one label per chunk: "H" for the tables, "v5"/"a2"
// for packets.
std::vector<std::string> Sent(ViewerQueue& viewer) {
  std::vector<Chunk> chunks;
  viewer.Take(chunks, 1 << 30);
  std::vector<std::string> labels;
  for (const Chunk& chunk : chunks) {
    const Stream* packet = static_cast<const Stream*>(chunk.owner.get());
    if (chunk.size == 376) {
      labels.push_back("H");
      continue;
    }
    PacketMarks marks;
    ReadMarks(packet, marks);
    labels.push_back((packet->kind == VideoKind ? "v" : "a") +
                     std::to_string(marks.sequence));
  }
  return labels;
}

// A join at one moment of the stream: what the hub saw before the viewer
// subscribed, between the subscription and the fetch, and after the join.
struct JoinCase {
  std::string name;
  std::vector<Event> before;
  std::vector<Event> between;
  std::vector<Event> after;
  std::vector<std::string> sent;
  bool fetchGroup = true;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class AudioJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(AudioJoin, EveryAudioPacketFromThePictureOnComesOnceInOrder) {
  const JoinCase& c = GetParam();
  HubFixture f;
  Deliver(f, c.before);
  auto viewer = f.Viewer();
  bool hadKeyFrame = false;
  ASSERT_TRUE(f.hub.Subscribe(viewer, hadKeyFrame));
  Deliver(f, c.between);
  StreamList copies;
  if (c.fetchGroup) {
    for (auto& p : f.group) copies.push_back(OwnedCopy(p));
  }
  viewer->Start(f.hub.Header(), f.hub.ShareGroup(copies), hadKeyFrame);
  Deliver(f, c.after);
  EXPECT_EQ(Sent(*viewer), c.sent);
  EXPECT_EQ(viewer->SpliceFaults(), 0u);
}

// Times in 90 kHz: video every 3000, audio frames every 1920.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioJoin,
    ::testing::Values(
        JoinCase{
            "KeptAudioInterleavedByDecodingTime",
            {K(0, 0), A(0, -1920), A(1, 0), V(1, 3000), A(2, 1920), A(3, 3840)},
            {},
            {V(2, 6000), A(4, 5760)},
            {"H", "v0", "v1", "a1", "a2", "a3", "v2", "a4"}},
        JoinCase{"AudioForwardedDuringTheJoinComesOnce",
                 {K(0, 0), A(0, 0)},
                 {A(1, 1920), V(1, 3000), A(2, 3840)},
                 {A(3, 5760)},
                 {"H", "v0", "v1", "a0", "a1", "a2", "a3"}},
        // a1 (1920 to 3840) sounds when the new key frame is shown.
        JoinCase{"ANewGroupDropsTheAudioOfTheLast",
                 {K(0, 0), A(0, 0), A(1, 1920), K(1, 3600), A(2, 3840)},
                 {},
                 {V(2, 6600)},
                 {"H", "v1", "v2", "a1", "a2"}},
        JoinCase{"ABurstAfterTheKeyFrameKeepsWhatCoversIt",
                 {K(0, 9000), A(0, 5760), A(1, 7680), A(2, 9600), A(3, 11520)},
                 {},
                 {V(1, 12000)},
                 {"H", "v0", "v1", "a1", "a2", "a3"}},
        JoinCase{"LiveAudioOlderThanThePictureIsDropped",
                 {K(0, 9000)},
                 {A(0, 5760), A(1, 7680)},
                 {A(2, 9600), V(1, 12000)},
                 {"H", "v0", "v1", "a1", "a2"}},
        // With B-frames the key frame is shown after it is decoded: the
        // audio from its decoding time to its picture is not the join's.
        JoinCase{"TheFirstAudioCoversTheKeyFramesPicture",
                 {K(0, 0, 6000), A(0, 0), A(1, 1920), A(2, 3840), A(3, 5760),
                  V(1, 3000), A(4, 7680)},
                 {},
                 {V(2, 6000), A(5, 9600)},
                 {"H", "v0", "v1", "a3", "a4", "v2", "a5"}},
        // Two frames a packet: a1 starts before the key frame is decoded
        // and still sounds when it is shown.
        JoinCase{"ALongAudioPacketFromBeforeTheKeyFrameCoversItsPicture",
                 {K(0, 9000, 12000), A(0, 4660), A(1, 8500), A(2, 12340)},
                 {},
                 {V(1, 12000), A(3, 16180)},
                 {"H", "v0", "v1", "a1", "a2", "a3"}},
        // The observer may show a pass's audio before its video.
        JoinCase{"AudioShownBeforeTheFirstKeyFrameOfItsPass",
                 {A(0, -1920), A(1, 0), A(2, 1920), K(0, 0), V(1, 3000)},
                 {},
                 {},
                 {"H", "v0", "v1", "a1", "a2"}},
        JoinCase{"WithoutAGroupAudioStartsAtTheNextKeyFrame",
                 {K(0, 0), A(0, 0)},
                 {},
                 {A(1, 1920), K(1, 6000), A(2, 3840), A(3, 6720), V(2, 9000)},
                 {"H", "v1", "v2", "a3"},
                 false}),
    [](const ::testing::TestParamInfo<JoinCase>& param) {
      return param.param.name;
    });

TEST(StreamHub, KeepsTheNewestAudioWithinItsBound) {
  HubFixture f;
  StreamHub bounded{"cam2", false, Protocol::Http, 3 * 188};
  bounded.SetMedia(TestId(0), MediaInfo{}, f.hub.Header());
  bounded.Decide(true);
  SharedPacket key = testing::Video(0, true, 0);
  StreamList group{const_cast<Stream*>(key.get())};
  bounded.OnVideo(group);
  for (uint64_t i = 0; i < 5; ++i) {
    SharedPacket packet = Audio(i, static_cast<int64_t>(i) * 1920);
    StreamList list{const_cast<Stream*>(packet.get())};
    bounded.OnAudio(list);
  }
  EXPECT_EQ(bounded.KeptAudioPackets(), 3u);
  EXPECT_EQ(bounded.KeptAudioBytes(), 3u * 188);

  // The joiner's audio starts later then, with no gap after.
  auto viewer = f.Viewer();
  bool hadKeyFrame = false;
  ASSERT_TRUE(bounded.Subscribe(viewer, hadKeyFrame));
  StreamList copies{OwnedCopy(key)};
  viewer->Start(bounded.Header(), bounded.ShareGroup(copies), hadKeyFrame);
  SharedPacket second = testing::Video(1, false, 3000);
  group.push_back(const_cast<Stream*>(second.get()));
  bounded.OnVideo(group);
  SharedPacket next = Audio(5, 5 * 1920);
  StreamList live{const_cast<Stream*>(next.get())};
  bounded.OnAudio(live);
  EXPECT_EQ(Sent(*viewer), (std::vector<std::string>{"H", "v0", "v1", "a2",
                                                     "a3", "a4", "a5"}));
}

TEST(StreamHub, ForwardsEachPacketOfTheReshownGroupOnce) {
  HubFixture f;
  auto viewer = f.Viewer();
  bool hadKeyFrame = true;
  ASSERT_TRUE(f.hub.Subscribe(viewer, hadKeyFrame));
  EXPECT_FALSE(hadKeyFrame);
  viewer->Start(f.hub.Header(), {}, hadKeyFrame);
  EXPECT_EQ(f.Count(*viewer), 1u);  // the tables
  f.Show({Video(0, true, 0), Video(1, false, 3600)});
  f.Show({Video(2, false, 7200)});
  f.Show({Video(3, true, 10800), Video(4, false, 14400)});
  EXPECT_EQ(f.Count(*viewer), 5u);
  const HubFigures figures = f.hub.Figures();
  EXPECT_EQ(figures.groupPackets, 2u);
  EXPECT_DOUBLE_EQ(figures.groupMs, 40.0);
  EXPECT_EQ(figures.viewers, 1u);
}

TEST(StreamHub, AJoinersGroupSharesTheHubsPacketsAndReleasesItsCopies) {
  HubFixture f;
  f.Show({Video(0, true), Video(1), Video(2)});
  StreamList copies;
  for (auto& p : f.group) copies.push_back(OwnedCopy(p));
  // One the hub never saw (it ran out of memory, say) stays the copy.
  copies.push_back(OwnedCopy(Video(3)));
  const std::vector<SharedPacket> shared = f.hub.ShareGroup(copies);
  EXPECT_TRUE(copies.empty());
  ASSERT_EQ(shared.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TsBytes(*shared[i])[0], i);
    EXPECT_NE(shared[i].get(), f.group[i].get())
        << "the hub keeps its own copies";
  }
  // Twice the same join shares the same buffers.
  StreamList again{OwnedCopy(f.group[1])};
  EXPECT_EQ(f.hub.ShareGroup(again)[0].get(), shared[1].get());
}

TEST(StreamHub, EndEndsEveryViewerAndRefusesLaterOnes) {
  HubFixture f;
  auto viewer = f.Viewer();
  bool hadKeyFrame = false;
  ASSERT_TRUE(f.hub.Subscribe(viewer, hadKeyFrame));
  viewer->Start(f.hub.Header(), {}, hadKeyFrame);
  f.hub.End();
  std::vector<Chunk> chunks;
  EXPECT_EQ(viewer->Take(chunks, 1 << 30), ViewerQueue::State::Ended);
  EXPECT_FALSE(f.hub.Subscribe(f.Viewer(), hadKeyFrame));
  EXPECT_FALSE(f.hub.IsLive());
  EXPECT_EQ(f.hub.Viewers(), 0u);
}

// A viewer that closes while the stream is being decided lets go of its
// connection at once, not when the publish is decided.
TEST(StreamHub, ACancelledWaitReleasesWhatItHoldsAtOnceAndNeverRuns) {
  StreamHub hub{"cam1", false};
  auto connection = std::make_shared<int>(1);
  std::weak_ptr<int> watch = connection;
  int ran = 0;
  const uint64_t leaving = hub.WhenDecided([connection, &ran](bool) { ++ran; });
  const uint64_t staying =
      hub.WhenDecided([&ran](bool live) { ran += live ? 10 : 100; });
  connection.reset();
  EXPECT_NE(leaving, staying);
  EXPECT_EQ(hub.Waiting(), 2u);
  EXPECT_TRUE(hub.CancelWait(leaving));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(hub.Waiting(), 1u);
  EXPECT_FALSE(hub.CancelWait(leaving));
  hub.Decide(true);
  EXPECT_EQ(ran, 10);
  EXPECT_FALSE(hub.CancelWait(staying));  // it ran
  // Once decided, a callback runs at once and needs no ticket.
  EXPECT_EQ(hub.WhenDecided([&ran](bool) { ++ran; }), 0u);
  EXPECT_EQ(ran, 11);
}

// The reconnect grace's hand-over: a successor takes over only a hub that
// awaits one, once, and gets what the stream continues from; without one,
// the wait ends at its deadline or at once when the server stops.
TEST(StreamHub, ASuccessorTakesOverOnlyAHubThatAwaitsOne) {
  using Clock = std::chrono::steady_clock;
  StreamHub hub{"cam1", false};
  EXPECT_FALSE(hub.TakeOver());
  EXPECT_FALSE(
      hub.AwaitSuccessor({}, Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_FALSE(hub.AwaitingSuccessor());

  StreamHub::Continuation from;
  from.videoSequence = 41;
  bool taken = false;
  std::thread leaving([&] {
    taken = hub.AwaitSuccessor(from, Clock::now() + std::chrono::seconds(30));
  });
  while (!hub.AwaitingSuccessor()) std::this_thread::yield();
  EXPECT_TRUE(hub.TakeOver());
  EXPECT_FALSE(hub.TakeOver());  // one successor
  leaving.join();
  EXPECT_TRUE(taken);
  StreamHub::Continuation got;
  ASSERT_TRUE(hub.TakeContinuation(got));
  EXPECT_EQ(got.videoSequence, 41u);
  EXPECT_FALSE(hub.TakeContinuation(got));

  std::thread stopping([&] {
    taken = hub.AwaitSuccessor(from, Clock::now() + std::chrono::hours(1));
  });
  while (!hub.AwaitingSuccessor()) std::this_thread::yield();
  hub.Abandon();
  stopping.join();
  EXPECT_FALSE(taken);
  EXPECT_FALSE(hub.TakeOver());
}

// An edge lets a pull go once it has had no viewer for its linger; a
// viewer that found the hub in the meantime must keep it, and one that
// comes after the release must not find the hub that is winding down.
TEST(StreamRegistry, AViewerThatFoundAHubKeepsItFromTheIdleRelease) {
  using Clock = std::chrono::steady_clock;
  StreamRegistry registry;
  std::shared_ptr<StreamHub> hub = registry.Claim("cam1", true, 8);
  ASSERT_TRUE(hub);
  const Clock::time_point armed = Clock::now();

  std::shared_ptr<StreamHub> found = registry.FindReserved("cam1");
  ASSERT_EQ(found, hub);
  EXPECT_FALSE(registry.ReleaseIfIdle(hub, Clock::now()))
      << "a reserved viewer counts";
  EXPECT_EQ(registry.Find("cam1"), hub);

  hub->Unreserve();
  // Idle again, but only since after `armed`: that timer is not the last.
  EXPECT_FALSE(registry.ReleaseIfIdle(hub, armed));
  EXPECT_TRUE(registry.ReleaseIfIdle(hub, Clock::now()));
  EXPECT_FALSE(registry.Find("cam1"));
  EXPECT_FALSE(registry.FindReserved("cam1"));
  EXPECT_FALSE(hub->Reserve()) << "a retired hub takes no viewer";
  EXPECT_FALSE(registry.ReleaseIfIdle(hub, Clock::now())) << "released once";

  // The name is free for a new pull at once.
  std::shared_ptr<StreamHub> next = registry.Claim("cam1", true, 8);
  ASSERT_TRUE(next);
  EXPECT_NE(next, hub);
  EXPECT_EQ(registry.FindReserved("cam1"), next);
  next->Unreserve();
}

TEST(StreamHub, WaitDeliveredHoldsUntilTheObserverForwardedThePushedPackets) {
  HubFixture f;
  f.hub.NotePushed(VideoKind, 1);
  f.hub.NotePushed(AudioKind, 0);
  f.Show({Video(0, true)});
  EXPECT_FALSE(f.hub.WaitDelivered(std::chrono::milliseconds(0)));
  f.Show({Video(1)});
  StreamList audio{const_cast<Stream*>(Audio(0).get())};
  SharedPacket keep = Audio(0);
  audio = {const_cast<Stream*>(keep.get())};
  f.hub.OnAudio(audio);
  EXPECT_TRUE(f.hub.WaitDelivered(std::chrono::milliseconds(0)));
}

// A tap that keeps what it is given.
struct KeepingTap : PacketTap {
  void Live(const SharedPacket& packet) override { packets.push_back(packet); }
  void End() override { ended = true; }
  std::vector<SharedPacket> packets;
  bool ended = false;
};

TEST(StreamHub, TapsSeeEveryForwardedPacketAndTheEndButAreNoViewers) {
  HubFixture f;
  auto tap = std::make_shared<KeepingTap>();
  f.hub.AddTap(tap);
  f.hub.SetStats(std::make_shared<StreamStats>("cam1", "http"));
  f.Show({Video(0, true, 0), Video(1, false, 3600)});
  f.Show({Video(2, true, 7200)});
  EXPECT_EQ(tap->packets.size(), 3u);
  EXPECT_EQ(f.hub.Viewers(), 0u);
  EXPECT_DOUBLE_EQ(f.hub.Stats()->KeyFrameIntervalSeconds(), 0.08);
  ASSERT_TRUE(f.hub.GroupKeyFrame());
  EXPECT_EQ(f.hub.GroupKeyFrame().get(), tap->packets[2].get());
  EXPECT_EQ(f.hub.Figures().keyFrameSequence, 2u);
  f.hub.End();
  EXPECT_TRUE(tap->ended);
  auto late = std::make_shared<KeepingTap>();
  f.hub.AddTap(late);
  EXPECT_TRUE(late->ended);
}

TEST(StreamHub, EndViewersEndsTheirResponsesCountsThemAndTheStreamGoesOn) {
  HubFixture f;
  f.hub.SetStats(std::make_shared<StreamStats>("cam1", "http"));
  f.Show({Video(0, true, 0)});
  auto joined = f.Viewer();
  auto joining = f.Viewer();  // subscribed, its group not yet fetched
  bool hadKeyFrame = false;
  ASSERT_TRUE(f.hub.Subscribe(joined, hadKeyFrame));
  joined->Start(f.hub.Header(), {}, hadKeyFrame);
  f.hub.Describe(joined.get(),
                 ViewerInfo{Protocol::Http, "127.0.0.1:5000", {}});
  ASSERT_TRUE(f.hub.Subscribe(joining, hadKeyFrame));
  f.hub.Describe(joining.get(), ViewerInfo{Protocol::Srt, "[::1]:6000", {}});
  f.hub.Describe(f.Viewer().get(),
                 ViewerInfo{});  // never subscribed: not shown
  ASSERT_EQ(f.hub.ViewerDetails().size(), 2u);
  EXPECT_EQ(f.hub.Stats()->viewers.load(), 2u);

  EXPECT_EQ(f.hub.EndViewers(), 2u);
  joining->Start(f.hub.Header(), {}, hadKeyFrame);
  std::vector<Chunk> chunks;
  EXPECT_EQ(joined->Take(chunks, 1 << 30), ViewerQueue::State::Ended);
  EXPECT_EQ(joining->Take(chunks, 1 << 30), ViewerQueue::State::Ended);
  EXPECT_TRUE(f.hub.ViewerDetails().empty());
  EXPECT_EQ(f.hub.Stats()->viewersKicked.load(), 2u);
  EXPECT_EQ(f.hub.Stats()->viewers.load(), 0u);
  EXPECT_TRUE(f.hub.IsLive());
  auto next = f.Viewer();
  EXPECT_TRUE(f.hub.Subscribe(next, hadKeyFrame));
  EXPECT_EQ(f.hub.Stats()->viewersTotal.load(), 3u);
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
