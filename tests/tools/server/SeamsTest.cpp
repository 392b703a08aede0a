/*
 * Runs publishes and viewers through PublishSeam and ViewerSeam on a started LiveMediaService,
 * with one registry and one set of counters shared by both seams. The first test takes an FLV clip
 * from claim through ingest to a viewer's queue and lets ffprobe and ffmpeg judge the transport
 * stream that comes out. The others check refusals, limits and the viewer count, the last of them
 * from several threads. Each test builds its own Server, so names, limits and counters start
 * afresh.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PublishSeam.h"
#include "TestClips.h"
#include "ViewerSeam.h"

extern "C" {
#include <libavutil/log.h>
}

namespace Halvex {
namespace Server {
namespace {

using testing::WorkPath;

// Two seconds of H.264 + AAC in FLV, as an RTMP publisher's tags make it;
// empty without ffmpeg.
const std::vector<unsigned char>& FlvClip() {
  static const std::vector<unsigned char> clip =
      testing::MakeClip("seams-clip.flv",
                        "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                        "sine=sample_rate=44100 "
                        "-t 2 -c:v libx264 -preset ultrafast -g 12 -pix_fmt "
                        "yuv420p -c:a aac -shortest -f flv");
  return clip;
}

// A started service with its registry and counters, and both seams on it.
struct Server {
  // Member initializers run before this body, so both seams already exist when the limits are set
  // and the service is created. The observer is set before Start, so the registry is in place once
  // the service runs. The stream limit of 2 is what the refusal test counts against.
  explicit Server(size_t maxViewers = 8) {
    options.maxStreams = 2;
    options.maxViewers = maxViewers;
    EXPECT_EQ(service.Create(), Ok);
    service.SetObserver(&registry);
    EXPECT_EQ(service.Start(), Ok);
  }
  ~Server() {
    // The publish seam goes first, while the service it works on still runs. The registry is
    // detached before Destroy.
    publish.reset();
    service.Stop();
    service.SetObserver(nullptr);
    service.Destroy();
  }
  // The seams' initializers refer to these four members, so they must be declared above the seams.
  // They are then also destroyed after them.
  ServerOptions options;
  LiveMediaService service;
  StreamRegistry registry;
  ServerCounters counters;
  std::unique_ptr<PublishSeam> publish = std::make_unique<PublishSeam>(
      PublishSeam::Context{service, registry, counters, options});
  ViewerSeam view{ViewerSeam::Context{service, registry, counters, options},
                  nullptr};
};

// A writer that only notes that it was woken.
struct NoteWakes : ViewerWriter {
  // Nothing needs waking: the test calls Take itself once the ingest has ended.
  void Wake() override {}
};

// Waits for one outcome callback.
struct OutcomeLatch {
  // The callback keeps a pointer to this latch, so the latch must still exist when the outcome
  // arrives. Notifying under the lock keeps a waiter from returning, and ending the latch, while
  // notify_all still uses the condition variable.
  PublishSeam::OutcomeCallback Callback() {
    return [this](Ingest::Outcome o, const std::string&) {
      std::lock_guard<std::mutex> hold(mutex);
      outcome = o;
      done = true;
      ended.notify_all();
    };
  }
  // An outcome that came before the call is found through `done` and returns at once. False means
  // that 30 seconds passed without one.
  bool Wait() {
    std::unique_lock<std::mutex> hold(mutex);
    return ended.wait_for(hold, std::chrono::seconds(30), [&] { return done; });
  }
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  Ingest::Outcome outcome = Ingest::Outcome::Failed;
};

TEST(PublishSeam, AnFlvSourceIngestsAndItsViewerGetsDecodableTransportStream) {
  av_log_set_level(AV_LOG_QUIET);
  if (FlvClip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  Server server;
  // Count is none of the reasons the tests expect, so a later match shows that the seam wrote the
  // value.
  Refusal refusal = Refusal::Count;
  std::optional<Publication> claim =
      server.publish->Claim("cam1", {Protocol::Rtmp, false, "test"}, refusal);
  ASSERT_TRUE(claim);

  Refusal viewerRefusal = Refusal::Count;
  std::unique_ptr<LiveViewer> viewer =
      server.view.Open("cam1", Protocol::Http, "viewer", viewerRefusal);
  ASSERT_TRUE(viewer);
  auto writer = std::make_shared<NoteWakes>();
  bool joined = false;
  // Registered before the ingest starts, so the viewer is already waiting when the stream is
  // decided. The lambda works on this test's locals by reference.
  viewer->WhenDecided(
      [&](bool live) { joined = viewer->Join(live, writer, viewerRefusal); });

  // The whole body is pushed and finished before Start, so the result does not hang on a sender's
  // timing.
  claim->body->Push(FlvClip().data(), FlvClip().size());
  claim->body->Finish(true);
  OutcomeLatch latch;
  server.publish->Start(*claim, ContainerFormat::Flv, latch.Callback());
  ASSERT_TRUE(latch.Wait());
  EXPECT_EQ(latch.outcome, Ingest::Outcome::Ended);
  ASSERT_TRUE(joined);
  EXPECT_EQ(server.counters.droppedPackets.load(), 0u);
  // Bytes in are counted under the publisher's protocol. The viewer's protocol, Http, must stay at
  // zero although it received the stream.
  EXPECT_EQ(server.counters.bytesInBy[static_cast<int>(Protocol::Rtmp)].load(),
            FlvClip().size());
  EXPECT_EQ(server.counters.bytesInBy[static_cast<int>(Protocol::Http)].load(),
            0u);

  // What the viewer got decodes without an error, video and audio.
  std::vector<Chunk> chunks;
  // SIZE_MAX sets no practical bound, so one Take must empty the queue and report its end.
  EXPECT_EQ(viewer->Take(chunks, SIZE_MAX), ViewerQueue::State::Ended);
  const std::string path = WorkPath("seams-from-flv.ts");
  {
    std::ofstream out(path, std::ios::binary);
    for (const Chunk& c : chunks)
      out.write(reinterpret_cast<const char*>(c.data), c.size);
  }
  const std::string found = testing::CommandOutput(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path +
      "' 2>&1");
  // (ffprobe lists the streams once more under their program.)
  EXPECT_NE(found.find("h264\naac\n"), std::string::npos) << found;
  // With `-v error` and a null output ffmpeg prints nothing but errors, so empty text means the
  // file decoded.
  const std::string errors = testing::CommandOutput("ffmpeg -v error -i '" +
                                                    path + "' -f null - 2>&1");
  EXPECT_EQ(errors, "");
}

// With room for two streams, cam1 and cam2 get in and cam3 does not. The Publication for cam2 is a
// temporary, gone at the end of its statement, yet its place still counts. A refused claim neither
// changes the holder's protocol nor adds to publishesTotal.
TEST(PublishSeam, RefusesATakenNameAndOneBeyondTheStreamLimit) {
  Server server;
  Refusal refusal = Refusal::Count;
  std::optional<Publication> first =
      server.publish->Claim("cam1", {Protocol::Http, false, "a"}, refusal);
  ASSERT_TRUE(first);
  EXPECT_FALSE(
      server.publish->Claim("cam1", {Protocol::Srt, false, "b"}, refusal));
  EXPECT_EQ(refusal, Refusal::Conflict);
  ASSERT_TRUE(
      server.publish->Claim("cam2", {Protocol::Http, false, "c"}, refusal));
  EXPECT_FALSE(
      server.publish->Claim("cam3", {Protocol::Http, false, "d"}, refusal));
  EXPECT_EQ(refusal, Refusal::TooManyStreams);
  EXPECT_EQ(server.registry.Find("cam1")->Figures().protocol, Protocol::Http);
  EXPECT_EQ(server.counters.publishesTotal.load(), 2u);
}

TEST(ViewerSeam, HoldsAPlaceUntilTheViewerGoesAndRefusesBeyondTheLimit) {
  Server server(2);
  Refusal refusal = Refusal::Count;
  EXPECT_FALSE(server.view.Open("cam1", Protocol::Http, "v", refusal));
  EXPECT_EQ(refusal, Refusal::NotFound);
  ASSERT_TRUE(
      server.publish->Claim("cam1", {Protocol::Http, false, "p"}, refusal));
  auto first = server.view.Open("cam1", Protocol::Http, "v1", refusal);
  // Viewers of both protocols count against the one limit of 2.
  auto second = server.view.Open("cam1", Protocol::Srt, "v2", refusal);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(server.view.Open("cam1", Protocol::Http, "v3", refusal));
  EXPECT_EQ(refusal, Refusal::TooManyViewers);
  EXPECT_EQ(server.counters.viewers.load(), 2u);
  second.reset();
  EXPECT_EQ(server.counters.viewers.load(), 1u);
  // v4 gets the place that v2 gave back by being destroyed.
  EXPECT_TRUE(server.view.Open("cam1", Protocol::Http, "v4", refusal));
  // A source that failed before it went live: its waiting viewer is told so.
  server.registry.Find("cam1")->MarkSourceFailed();
  // The failure is marked before the decision, so it is already known when Join asks with `live`
  // false.
  server.registry.Find("cam1")->Decide(false);
  auto writer = std::make_shared<NoteWakes>();
  EXPECT_FALSE(first->Join(false, writer, refusal));
  EXPECT_EQ(refusal, Refusal::BadGateway);
}

// Eight threads make 400 attempts at 5 places. Granted places are kept in `held` and not given
// back, so exactly 5 attempts may succeed however the threads interleave.
TEST(ViewerSeam, ViewersJoiningAtOnceNeverPassTheLimit) {
  constexpr size_t Limit = 5;
  constexpr int Threads = 8;
  constexpr int OpensEach = 50;
  Server server(Limit);
  Refusal refusal = Refusal::Count;
  ASSERT_TRUE(
      server.publish->Claim("cam1", {Protocol::Http, false, "p"}, refusal));
  std::mutex mutex;
  std::vector<std::unique_ptr<LiveViewer>> held;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < OpensEach; ++i) {
        Refusal mine = Refusal::Count;
        auto place = server.view.Open("cam1", Protocol::Http, "v", mine);
        if (!place) continue;
        // The lock guards the vector alone. Open runs outside it, so the attempts really do
        // compete.
        std::lock_guard<std::mutex> hold(mutex);
        held.push_back(std::move(place));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(held.size(), Limit);
  EXPECT_EQ(server.counters.viewers.load(), Limit);
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
