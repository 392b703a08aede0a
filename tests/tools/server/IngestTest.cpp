#include "Ingest.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PacketTap.h"
#include "TestClips.h"

extern "C" {
#include <libavutil/log.h>
}

namespace Halvex {
namespace Server {
namespace {

// A file name of this process's own: the cases run side by side, each in
// a process of its own, and share the work folder.
std::string Own(const std::string& name) {
  return std::to_string(getpid()) + "-" + name;
}

// A two-second H.264 + AAC transport stream with a key frame every half
// second, made once with the ffmpeg command; empty without it.
const std::vector<unsigned char>& Clip() {
  static const std::vector<unsigned char> clip = testing::MakeClip(
      Own("ingest-clip.ts"),
      "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
      "sine=sample_rate=48000 "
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
  if (Clip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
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
    if (body.content == Body::CutClip)
      bytes.resize(bytes.size() / 2 / 188 * 188 + 77);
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
      ASSERT_TRUE(
          ended.wait_for(hold, std::chrono::seconds(30), [&] { return done; }));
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
      EXPECT_EQ(service.GetBufferedVideoStream(hub->Id(), group),
                StreamNotFound);
    }
    service.Stop();
    service.SetObserver(nullptr);
    service.Destroy();
  }
}

// A started service whose observer is the registry, stopped at the end.
struct RunningService {
  LiveMediaService service;
  StreamRegistry registry;
  ServerCounters counters;

  RunningService() {
    EXPECT_EQ(service.Create(), Ok);
    service.SetObserver(&registry);
    EXPECT_EQ(service.Start(), Ok);
  }
  ~RunningService() {
    service.Stop();
    service.SetObserver(nullptr);
    service.Destroy();
  }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVEX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALVEX_TEST_SANITIZED 1
#endif
#endif

#if !defined(HALVEX_TEST_SANITIZED)
// Pages of this process's address space now.
size_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs in a child of its own (so that the address-space limit binds no other
// case): with no room for another thread's stack, an ingest must refuse
// with a reason, free its name and answer its waiting viewers, not abort.
// The exit code says which of these failed.
int IngestWithoutRoomForAThread() {
  RunningService running;
  std::shared_ptr<StreamHub> hub = running.registry.Claim("cam1", false, 8);
  if (!hub) return 10;
  bool answered = false;
  bool live = true;
  hub->WhenDecided([&](bool decided) {
    answered = true;
    live = decided;
  });
  auto body = std::make_shared<ByteQueue>(1 << 20);
  Ingest::Outcome outcome = Ingest::Outcome::Ended;
  std::string detail;
  Ingest ingest(
      Ingest::Context{running.service, running.registry, running.counters}, hub,
      body, [&](Ingest::Outcome o, const std::string& why) {
        outcome = o;
        detail = why;
      });
  // A thread's stack (8 MiB by default) no longer fits; the heap has 4 MiB.
  const rlim_t limit = MappedBytes() + (4u << 20);
  const rlimit bound{limit, limit};
  if (setrlimit(RLIMIT_AS, &bound) != 0) return 11;
  if (ingest.Start()) return 12;
  if (outcome != Ingest::Outcome::Failed) return 13;
  if (detail.rfind("no thread for the ingest", 0) != 0) return 14;
  if (running.registry.Find("cam1")) return 15;
  if (!answered || live) return 16;
  return 0;
}

#endif

TEST(IngestDeathTest, WithoutAThreadRefusesAndFreesTheName) {
#if defined(HALVEX_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory needs no address-space limit";
#else
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(_exit(IngestWithoutRoomForAThread()),
              ::testing::ExitedWithCode(0), "");
#endif
}

// One ingest of `bytes` into a running service, with one viewer that joins
// as soon as the stream is live; what came of it.
struct IngestRun {
  Ingest::Outcome outcome = Ingest::Outcome::Failed;
  std::string detail;
  uint64_t bytesRead = 0;
  uint64_t dropped = 0;
  uint64_t oversize = 0;
  std::vector<unsigned char> viewed;  // what the viewer would have sent

  // `finish`: whether the body ends after `bytes` (false: it stays open,
  // as a trickling or stalled publisher's does).
  IngestRun(const std::vector<unsigned char>& bytes, ContainerFormat format,
            bool finish = true,
            size_t maxFrameBytes = Ingest::DefaultMaxFrameBytes) {
    RunningService running;
    LiveMediaService& service = running.service;
    StreamRegistry& registry = running.registry;
    ServerCounters& counters = running.counters;
    std::shared_ptr<StreamHub> hub = registry.Claim("cam1", false, 8);
    auto viewer = std::make_shared<ViewerQueue>(256 << 20, [] {});
    hub->WhenDecided([&](bool live) {
      bool hadKeyFrame = false;
      if (live && hub->Subscribe(viewer, hadKeyFrame)) {
        viewer->Start(hub->Header(), {}, hadKeyFrame);
      }
    });
    auto queue = std::make_shared<ByteQueue>(bytes.size() + 1);
    queue->Push(bytes.data(), bytes.size());
    if (finish) queue->Finish(true);
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    {
      Ingest ingest(Ingest::Context{service, registry, counters, maxFrameBytes},
                    hub, queue, format,
                    [&](Ingest::Outcome o, const std::string& why) {
                      std::lock_guard<std::mutex> hold(mutex);
                      outcome = o;
                      detail = why;
                      done = true;
                      ended.notify_all();
                    });
      EXPECT_TRUE(ingest.Start());
      std::unique_lock<std::mutex> hold(mutex);
      EXPECT_TRUE(
          ended.wait_for(hold, std::chrono::seconds(30), [&] { return done; }));
    }
    bytesRead = hub->Figures().bytesIn;
    dropped = counters.droppedPackets.load();
    oversize = counters.oversizeFrames.load();
    std::vector<Chunk> chunks;
    viewer->Take(chunks, SIZE_MAX);
    for (const Chunk& chunk : chunks)
      viewed.insert(viewed.end(), chunk.data, chunk.data + chunk.size);
  }
};

std::vector<unsigned char> Noise(size_t size) {
  std::vector<unsigned char> bytes(size);
  uint32_t state = 12345;
  for (unsigned char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

// The video packets' sizes (or another entry) of a file, one a line, as
// ffprobe lists them.
std::vector<int64_t> VideoPackets(const std::string& path, const char* entry) {
  std::vector<int64_t> values;
  const std::string listed = testing::CommandOutput(
      std::string("ffprobe -v error -select_streams v -show_entries packet=") +
      entry + " -of csv=p=0 '" + path + "'");
  size_t begin = 0;
  while (begin < listed.size()) {
    const size_t end = listed.find('\n', begin);
    const std::string line = listed.substr(begin, end - begin);
    if (!line.empty() && line != "N/A") values.push_back(std::stoll(line));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return values;
}

std::string Save(const std::string& name,
                 const std::vector<unsigned char>& bytes) {
  const std::string path = testing::WorkPath(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A publish is live or refused, with a reason, within a bounded part of its
// body and a bounded time, whatever the body is; the probe finds FLV as
// well as MPEG-TS and nothing else.
TEST(IngestDecision, IsMadeWithinItsLimitsWithAReason) {
  av_log_set_level(AV_LOG_QUIET);
  if (Clip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  static const std::vector<unsigned char> flv = testing::MakeClip(
      Own("ingest-clip.flv"),
      "-i '" + testing::WorkPath(Own("ingest-clip.ts")) + "' -c copy -f flv");
  std::vector<unsigned char> head(Clip().begin(), Clip().begin() + 188 * 20);
  struct Case {
    const char* label;
    std::vector<unsigned char> bytes;
    ContainerFormat format;
    bool finish;
    Ingest::Outcome outcome;
    std::string reason;  // the start of the detail, for a refusal
  } cases[] = {
      {"MPEG-TS found by the probe", Clip(), ContainerFormat::Probed, true,
       Ingest::Outcome::Ended, ""},
      {"FLV found by the probe", flv, ContainerFormat::Probed, true,
       Ingest::Outcome::Ended, ""},
      {"text to the probe", std::vector<unsigned char>(100000, 'x'),
       ContainerFormat::Probed, true, Ingest::Outcome::NotTransportStream, ""},
      {"endless noise", Noise(3 * Ingest::DecideBytes), ContainerFormat::MpegTs,
       false, Ingest::Outcome::NotTransportStream, "not live within its first"},
      {"endless noise to the probe", Noise(3 * Ingest::DecideBytes),
       ContainerFormat::Probed, false, Ingest::Outcome::NotTransportStream, ""},
      {"a valid start, then nothing", head, ContainerFormat::MpegTs, false,
       Ingest::Outcome::NotTransportStream, "not live within"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.bytes.empty()) continue;  // no FLV clip
    const IngestRun run(c.bytes, c.format, c.finish);
    EXPECT_EQ(run.outcome, c.outcome) << run.detail;
    EXPECT_LE(run.bytesRead,
              static_cast<uint64_t>(Ingest::DecideBytes) + 64 * 1024);
    if (c.outcome == Ingest::Outcome::Ended) {
      EXPECT_GT(run.viewed.size(), Clip().size() / 2);
    } else {
      EXPECT_TRUE(run.viewed.empty());
      EXPECT_FALSE(run.detail.empty());
      EXPECT_EQ(run.detail.rfind(c.reason, 0), 0u) << run.detail;
    }
  }
}

// Every access unit above the limit is dropped and counted, and the rest of
// the stream goes on.
TEST(IngestDecision, DropsAndCountsEveryAccessUnitAboveTheLimit) {
  av_log_set_level(AV_LOG_QUIET);
  if (Clip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  const std::vector<int64_t> sizes =
      VideoPackets(testing::WorkPath(Own("ingest-clip.ts")), "size");
  ASSERT_FALSE(sizes.empty());
  const auto [smallest, largest] =
      std::minmax_element(sizes.begin(), sizes.end());
  const size_t limit = static_cast<size_t>((*smallest + *largest) / 2);
  const uint64_t above = static_cast<uint64_t>(std::count_if(
      sizes.begin(), sizes.end(),
      [limit](int64_t size) { return size > static_cast<int64_t>(limit); }));
  ASSERT_GT(above, 0u);
  const IngestRun run(Clip(), ContainerFormat::MpegTs, true, limit);
  EXPECT_EQ(run.outcome, Ingest::Outcome::Ended) << run.detail;
  EXPECT_EQ(run.oversize, above);
  EXPECT_GE(run.dropped, above);
  const std::vector<int64_t> viewed =
      VideoPackets(Save(Own("ingest-oversize.ts"), run.viewed), "size");
  for (int64_t size : viewed) EXPECT_LE(size, static_cast<int64_t>(limit));
}

// A source whose clock starts again from zero (a restarted encoder behind
// one connection) goes on: its timeline continues, nothing is dropped.
TEST(IngestDecision,
     ABackwardsTimestampJumpIsADiscontinuityViewersPlayThrough) {
  av_log_set_level(AV_LOG_QUIET);
  if (Clip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  const std::vector<unsigned char> later =
      testing::MakeClip(Own("ingest-clip-later.ts"),
                        "-i '" + testing::WorkPath(Own("ingest-clip.ts")) +
                            "' -c copy -output_ts_offset 30 -f mpegts");
  ASSERT_FALSE(later.empty());
  std::vector<unsigned char> restarted = later;
  restarted.insert(restarted.end(), Clip().begin(), Clip().end());
  const IngestRun run(restarted, ContainerFormat::MpegTs);
  EXPECT_EQ(run.outcome, Ingest::Outcome::Ended) << run.detail;
  const size_t frames =
      VideoPackets(testing::WorkPath(Own("ingest-clip.ts")), "size").size();
  const std::vector<int64_t> dts =
      VideoPackets(Save(Own("ingest-restarted.ts"), run.viewed), "dts");
  // Both halves arrive, bar what a broken continuity counter costs.
  EXPECT_GE(dts.size(), 2 * frames - frames / 4);
  for (size_t i = 1; i < dts.size(); ++i) ASSERT_GT(dts[i], dts[i - 1]) << i;
}

// A publisher that breaks off and comes back within the grace: one viewer's
// response goes on across the gap, and what it got decodes without an
// error, on one rising timeline, with the frames of both publishers.
TEST(IngestGrace, APublisherThatComesBackContinuesTheViewersResponse) {
  av_log_set_level(AV_LOG_QUIET);
  if (Clip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  RunningService running;
  StreamRegistry& registry = running.registry;
  const Ingest::Context context{running.service, registry, running.counters,
                                Ingest::DefaultMaxFrameBytes, 30};

  std::shared_ptr<StreamHub> hub = registry.Claim("cam1", false, 8);
  auto viewer = std::make_shared<ViewerQueue>(256 << 20, [] {});
  hub->WhenDecided([&](bool live) {
    bool hadKeyFrame = false;
    if (live && hub->Subscribe(viewer, hadKeyFrame))
      viewer->Start(hub->Header(), {}, hadKeyFrame);
  });
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Ingest::Outcome> outcomes;
  auto note = [&](Ingest::Outcome outcome, const std::string&) {
    std::lock_guard<std::mutex> hold(mutex);
    outcomes.push_back(outcome);
    changed.notify_all();
  };
  auto waitFor = [&](size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(30),
                            [&] { return outcomes.size() >= count; });
  };

  const size_t cut = Clip().size() * 6 / 10 / 188 * 188;
  auto first = std::make_shared<ByteQueue>(Clip().size());
  first->Push(Clip().data(), cut);
  first->Finish(false);
  Ingest leaving(context, hub, first, ContainerFormat::MpegTs, note);
  ASSERT_TRUE(leaving.Start());
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(outcomes[0], Ingest::Outcome::BrokenOff);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!hub->AwaitingSuccessor() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(hub->IsLive()) << "the viewers' stream ended at the break";
  EXPECT_EQ(registry.Claim("cam1", true, 8), nullptr)
      << "an edge's pull took the name over";
  ASSERT_EQ(registry.Claim("cam1", false, 8), hub);

  auto second = std::make_shared<ByteQueue>(Clip().size() + 1);
  second->Push(Clip().data(), Clip().size());
  second->Finish(true);
  Ingest back(context, hub, second, ContainerFormat::MpegTs, note);
  ASSERT_TRUE(back.Start());
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(outcomes[1], Ingest::Outcome::Ended);
  EXPECT_FALSE(registry.Find("cam1"));

  std::vector<Chunk> chunks;
  EXPECT_EQ(viewer->Take(chunks, SIZE_MAX), ViewerQueue::State::Ended);
  std::vector<unsigned char> viewed;
  for (const Chunk& chunk : chunks)
    viewed.insert(viewed.end(), chunk.data, chunk.data + chunk.size);
  const std::string path = Save(Own("ingest-grace.ts"), viewed);
  int status = -1;
  const std::string errors = testing::CommandOutput(
      "ffmpeg -v error -i '" + path + "' -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  const size_t frames =
      VideoPackets(testing::WorkPath(Own("ingest-clip.ts")), "size").size();
  const std::vector<int64_t> dts = VideoPackets(path, "dts");
  EXPECT_GE(dts.size(), frames + frames / 3);
  for (size_t i = 1; i < dts.size(); ++i) ASSERT_GT(dts[i], dts[i - 1]) << i;
}

// The server's observer behind one that costs the worker `cost` for each
// list it shows, as a callback held up by a slow disk would.
class SlowObserver final : public LiveMediaServiceObserver {
 public:
  SlowObserver(StreamRegistry& registry, std::chrono::milliseconds cost)
      : registry_(registry), cost_(cost) {}
  int OnVideoStream(const StreamId& id, StreamList& group) override {
    std::this_thread::sleep_for(cost_);
    return registry_.OnVideoStream(id, group);
  }
  int OnAudioStream(const StreamId& id, StreamList& packets) override {
    std::this_thread::sleep_for(cost_);
    return registry_.OnAudioStream(id, packets);
  }

 private:
  StreamRegistry& registry_;
  const std::chrono::milliseconds cost_;
};

// Counts what a hub forwards, by kind.
struct CountingTap final : PacketTap {
  std::atomic<size_t> video{0}, audio{0};
  void Live(const SharedPacket& packet) override {
    (packet->kind == VideoKind ? video : audio).fetch_add(1);
  }
  void End() override {}
};

struct SourcesRun {
  std::vector<Ingest::Outcome> outcomes;
  std::vector<std::pair<size_t, size_t>> forwarded;  // video, audio
  uint64_t dropped = 0;
};

// `sources` ingests of the whole clip at once, each body there in full,
// over a worker whose every callback costs `cost`.
SourcesRun RunSources(int sources, std::chrono::milliseconds cost) {
  SourcesRun run;
  LiveMediaService service;
  StreamRegistry registry;
  ServerCounters counters;
  SlowObserver slow(registry, cost);
  EXPECT_EQ(service.Create(), Ok);
  service.SetObserver(&slow);
  EXPECT_EQ(service.Start(), Ok);
  std::mutex mutex;
  std::condition_variable ended;
  int done = 0;
  run.outcomes.assign(sources, Ingest::Outcome::Failed);
  std::vector<std::shared_ptr<CountingTap>> taps;
  std::vector<std::unique_ptr<Ingest>> ingests;
  for (int i = 0; i < sources; ++i) {
    std::shared_ptr<StreamHub> hub =
        registry.Claim("cam" + std::to_string(i), false, sources);
    taps.push_back(std::make_shared<CountingTap>());
    hub->AddTap(taps.back());
    auto body = std::make_shared<ByteQueue>(Clip().size() + 1);
    body->Push(Clip().data(), Clip().size());
    body->Finish(true);
    ingests.push_back(std::make_unique<Ingest>(
        Ingest::Context{service, registry, counters}, hub, body,
        [&, i](Ingest::Outcome outcome, const std::string&) {
          std::lock_guard<std::mutex> hold(mutex);
          run.outcomes[i] = outcome;
          ++done;
          ended.notify_all();
        }));
    ingests.back()->Start();
  }
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(ended.wait_for(hold, std::chrono::seconds(120),
                               [&] { return done == sources; }));
  }
  ingests.clear();
  for (const auto& tap : taps)
    run.forwarded.emplace_back(tap->video.load(), tap->audio.load());
  run.dropped = counters.droppedPackets.load();
  service.Stop();
  service.SetObserver(nullptr);
  service.Destroy();
  return run;
}

// Sources whose whole body is there at once fill their intakes far faster
// than a busy worker empties them: one round of it over eight streams
// takes longer than an ingest's patience with a full intake. While the
// worker gets on they wait, and each hub forwards the whole stream, as
// with a worker that keeps up.
TEST(IngestPacing, SourcesFasterThanABusyWorkerWaitAndLoseNothing) {
  if (Clip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  const SourcesRun quick = RunSources(1, std::chrono::milliseconds(0));
  ASSERT_EQ(quick.outcomes[0], Ingest::Outcome::Ended);
  ASSERT_EQ(quick.dropped, 0u);
  ASSERT_GT(quick.forwarded[0].first, 40u);
  const SourcesRun slow = RunSources(8, std::chrono::milliseconds(250));
  EXPECT_EQ(slow.dropped, 0u);
  for (size_t i = 0; i < slow.outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slow.outcomes[i], Ingest::Outcome::Ended);
    EXPECT_EQ(slow.forwarded[i], quick.forwarded[0]);
  }
}

}  // namespace
}  // namespace Server
}  // namespace Halvex

namespace Halvex {
namespace Server {
namespace {

// This process's resident memory at its peak since the last reset, in
// bytes; 0 where /proc does not say.
uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A 64 MiB video frame inside a publish: the ingest drops it, the stream
// goes on, and the memory it takes on the way stays near the frame limit.
TEST(IngestDecision, AHugeFrameIsCutBeforeTheDemuxerGathersIt) {
  av_log_set_level(AV_LOG_QUIET);
  if (Clip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  constexpr size_t HugeBytes = 64 << 20;
  constexpr size_t Limit = 256 << 10;
  // The clip's tables name its video PID 0x100; the frame is a PES on it
  // with no start code in its payload, which a parser gathers whole.
  const size_t half = Clip().size() / 2 / 188 * 188;
  std::vector<unsigned char> body;
  body.reserve(Clip().size() + HugeBytes + HugeBytes / 184 * 4 + 188);
  body.insert(body.end(), Clip().begin(), Clip().begin() + half);
  for (size_t sent = 0; sent < HugeBytes; sent += 184) {
    unsigned char packet[188];
    std::memset(packet, 0xff, sizeof packet);
    packet[0] = 0x47;
    packet[1] = static_cast<unsigned char>((sent == 0 ? 0x40 : 0) | 0x01);
    packet[2] = 0x00;
    packet[3] = static_cast<unsigned char>(0x10 | ((sent / 184) & 0x0f));
    if (sent == 0) {
      const unsigned char pes[] = {0, 0, 1, 0xe0, 0, 0, 0x80, 0, 0};
      std::memcpy(packet + 4, pes, sizeof pes);
    }
    body.insert(body.end(), packet, packet + sizeof packet);
  }
  body.insert(body.end(), Clip().begin() + half, Clip().end());

  RunningService running;
  std::shared_ptr<StreamHub> hub = running.registry.Claim("cam1", false, 8);
  auto queue = std::make_shared<ByteQueue>(body.size() + 1);
  queue->Push(body.data(), body.size());
  queue->Finish(true);
  std::vector<unsigned char>().swap(body);
  // The peak from here on (writing 5 resets it).
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t before = PeakResidentBytes();
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  Ingest::Outcome outcome = Ingest::Outcome::Failed;
  {
    Ingest ingest(Ingest::Context{running.service, running.registry,
                                  running.counters, Limit},
                  hub, queue, ContainerFormat::MpegTs,
                  [&](Ingest::Outcome o, const std::string&) {
                    std::lock_guard<std::mutex> hold(mutex);
                    outcome = o;
                    done = true;
                    ended.notify_all();
                  });
    ASSERT_TRUE(ingest.Start());
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(
        ended.wait_for(hold, std::chrono::seconds(60), [&] { return done; }));
  }
  const uint64_t after = PeakResidentBytes();
  EXPECT_EQ(outcome, Ingest::Outcome::Ended);
  EXPECT_GE(running.counters.oversizeFrames.load(), 1u);
  if (before == 0) GTEST_SKIP() << "no VmHWM in /proc/self/status";
  // The kernel's resident counts are per thread and folded in now and
  // then, so a peak read after the reset can come out a few pages lower
  // than the reading at it: that is no growth.
  const uint64_t grown = after > before ? after - before : 0;
  EXPECT_LT(grown, uint64_t{32} << 20)
      << "the ingest took " << grown / 1024 << " KiB";
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
