#include "Ingest.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "TestClips.h"

extern "C" {
#include <libavutil/log.h>
}

namespace Halvex {
namespace Server {
namespace {

// A two-second H.264 + AAC transport stream with a key frame every half
// second, made once with the ffmpeg command; empty without it.
const std::vector<unsigned char>& Clip() {
  static const std::vector<unsigned char> clip = testing::MakeClip(
      "ingest-clip.ts",
      "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 "
      "-t 2 -c:v libx264 -preset ultrafast -g 12 -sc_threshold 0 "
      "-pix_fmt yuv420p -c:a aac -shortest -f mpegts");
  return clip;
}

struct Body {
  const char* label;
  enum { WholeClip, CutClip, Text } content;
  bool clean;
  Ingest::Outcome outcome;
};

// One ingest of one body into a running service, as a publish runs it, with
// one viewer that joins as soon as the stream is live.
TEST(Ingest, EachBodyEndsWithItsOutcomeAndLeavesNoRecordBehind) {
  av_log_set_level(AV_LOG_QUIET);  // the text body makes the demuxer complain
  if (Clip().empty()) GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  const Body bodies[] = {
      {"the whole clip", Body::WholeClip, true, Ingest::Outcome::Ended},
      {"the clip broken off inside a packet", Body::CutClip, false,
       Ingest::Outcome::BrokenOff},
      {"text", Body::Text, true, Ingest::Outcome::NotTransportStream},
  };
  for (const Body& body : bodies) {
    SCOPED_TRACE(body.label);
    LiveMediaService service;
    StreamRegistry registry;
    ServerCounters counters;
    ASSERT_EQ(service.Create(), Ok);
    service.SetObserver(&registry);
    ASSERT_EQ(service.Start(), Ok);

    std::shared_ptr<StreamHub> hub = registry.Claim("cam1", false, 8);
    ASSERT_TRUE(hub);
    auto viewer = std::make_shared<ViewerQueue>(64 << 20, [] {});
    hub->WhenDecided([&](bool live) {
      bool hadKeyFrame = false;
      if (live && hub->Subscribe(viewer, hadKeyFrame)) {
        viewer->Start(hub->Header(), {}, hadKeyFrame);
      }
    });

    auto queue = std::make_shared<ByteQueue>(64 << 20);
    std::vector<unsigned char> bytes = Clip();
    if (body.content == Body::CutClip) bytes.resize(bytes.size() / 2 / 188 * 188 + 77);
    if (body.content == Body::Text) bytes.assign(100000, 'x');
    queue->Push(bytes.data(), bytes.size());
    queue->Finish(body.clean);

    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    Ingest::Outcome outcome = Ingest::Outcome::Failed;
    Ingest ingest(Ingest::Context{service, registry, counters}, hub, queue,
                  [&](Ingest::Outcome o, const std::string&) {
                    std::lock_guard<std::mutex> hold(mutex);
                    outcome = o;
                    done = true;
                    ended.notify_all();
                  });
    ingest.Start();
    {
      std::unique_lock<std::mutex> hold(mutex);
      ASSERT_TRUE(ended.wait_for(hold, std::chrono::seconds(30), [&] { return done; }));
    }
    EXPECT_EQ(outcome, body.outcome);
    EXPECT_FALSE(registry.Find("cam1")) << "the name stays taken";

    std::vector<Chunk> chunks;
    const ViewerQueue::State state = viewer->Take(chunks, SIZE_MAX);
    if (body.outcome == Ingest::Outcome::NotTransportStream) {
      EXPECT_TRUE(chunks.empty());
    } else {
      EXPECT_EQ(state, ViewerQueue::State::Ended);
      EXPECT_GT(chunks.size(), 10u);
      EXPECT_EQ(counters.droppedPackets.load(), 0u);
      // EndStream released the stream's group and records.
      StreamList group;
      EXPECT_EQ(service.GetBufferedVideoStream(hub->Id(), group), StreamNotFound);
    }
    service.Stop();
    service.SetObserver(nullptr);
    service.Destroy();
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
