/*
 * Checks how stream measurements are taken and how they come out as Prometheus text. The tests
 * start with frame timing, go on to one stream's statistics and end with the registry: Begin hands
 * out a shared statistics object, the tests change its counters directly, and Render turns them
 * into samples. End starts the linger, during which a series is still shown. Where a time limit or
 * the order of ending matters, the tests pass the clock reading themselves, so nothing has to wait
 * for real time.
 */
#include "StreamMetrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "RecorderMetrics.h"
#include "SnapshotCache.h"
#include "ServerTestPackets.h"

namespace Halvex {
namespace Server {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::Packet;

constexpr int64_t Frame = 3600;  // 25 frames per second in 90 kHz units

TEST(FrameMeter, MeasuresTheRateAndTheKeyFrameIntervalFromDecodingTimes) {
  FrameMeter meter;
  EXPECT_EQ(meter.FramesPerSecond(), 0);
  // Frames 3600 ticks apart give 90000 / 3600 = 25 per second, and a key frame at every twelfth
  // gives 12 * 3600 / 90000 = 0.48 seconds.
  for (int64_t i = 0; i < 100; ++i) meter.Video(i % 12 == 0, i * Frame);
  EXPECT_DOUBLE_EQ(meter.FramesPerSecond(), 25.0);
  EXPECT_DOUBLE_EQ(meter.KeyFrameIntervalSeconds(), 0.48);

  meter.Video(true, UnknownTime);  // no time: no measurement
  EXPECT_DOUBLE_EQ(meter.FramesPerSecond(), 25.0);

  // Time that goes back starts the window again: 50 frames per second now.
  meter.Video(true, 0);
  // 1800 ticks are 0.02 seconds, so these two frames alone give 50; anything kept from the old
  // window would pull the rate away from that.
  meter.Video(false, Frame / 2);
  EXPECT_DOUBLE_EQ(meter.FramesPerSecond(), 50.0);
}

TEST(StreamStats, MetersOnlyVideoAsTheHubForwardsIt) {
  StreamStats stats("cam1", "http");
  for (uint64_t i = 0; i < 10; ++i) {
    stats.Live(
        Packet(VideoKind, i, i % 5 == 0, static_cast<int64_t>(i) * Frame));
    // Audio keeps the same pace, 7 ticks behind each frame: counted as frames, it would roughly
    // double the rate.
    stats.Live(
        Packet(AudioKind, i, false, static_cast<int64_t>(i) * Frame + 7));
  }
  EXPECT_DOUBLE_EQ(stats.FramesPerSecond(), 25.0);
  EXPECT_DOUBLE_EQ(stats.KeyFrameIntervalSeconds(), 0.2);
}

bool Contains(const std::string& text, const std::string& line) {
  // The newline ties the value to the end of its line; without it a sample of 1 would also be
  // found in one of 1000.
  return text.find(line + "\n") != std::string::npos;
}

TEST(StreamMetrics, ShowsEveryFamilyAndDropsAnEndedStreamAfterTheLinger) {
  StreamMetrics metrics(8, minutes(5));
  const std::string empty = metrics.Render();
  for (const char* family :
       {"livemedia_stream_live", "livemedia_stream_bytes_in_total",
        "livemedia_stream_bytes_out_total", "livemedia_stream_viewers",
        "livemedia_stream_viewers_total", "livemedia_stream_viewers_cut_total",
        "livemedia_stream_keyframe_interval_seconds",
        "livemedia_stream_frame_rate",
        "livemedia_stream_ingest_dropped_packets_total"}) {
    // The space after the name keeps livemedia_stream_viewers from being found in the line of
    // livemedia_stream_viewers_total.
    EXPECT_NE(empty.find(std::string("# TYPE ") + family + " "),
              std::string::npos)
        << family;
  }
  EXPECT_EQ(empty.find("stream=\""), std::string::npos);

  std::shared_ptr<StreamStats> cam = metrics.Begin("cam1", "http");
  cam->bytesIn += 1000;
  cam->Drop(IngestDrop::Corrupt);
  const std::string live = metrics.Render();
  EXPECT_TRUE(Contains(
      live, "livemedia_stream_live{stream=\"cam1\",protocol=\"http\"} 1"));
  EXPECT_TRUE(Contains(live,
                       "livemedia_stream_bytes_in_total{stream=\"cam1\","
                       "protocol=\"http\"} 1000"));
  EXPECT_TRUE(
      Contains(live,
               "livemedia_stream_ingest_dropped_packets_total{stream=\"cam1\","
               "protocol=\"http\",reason=\"corrupt\"} 1"));
  // A reason that has not occurred still has its sample, at 0.
  EXPECT_TRUE(
      Contains(live,
               "livemedia_stream_ingest_dropped_packets_total{stream=\"cam1\","
               "protocol=\"http\",reason=\"cut_off\"} 0"));
  EXPECT_TRUE(Contains(live,
                       "livemedia_stream_viewers_cut_total{stream=\"cam1\","
                       "protocol=\"http\",reason=\"kicked\"} 0"));

  // One instant serves both renders, so the limit is tested exactly: the series is there after
  // four minutes and gone at five, not just past it.
  const auto ended = StreamMetrics::Clock::now();
  metrics.End(cam, ended);
  const std::string after = metrics.Render(ended + minutes(4));
  EXPECT_TRUE(Contains(
      after, "livemedia_stream_live{stream=\"cam1\",protocol=\"http\"} 0"));
  EXPECT_TRUE(Contains(after,
                       "livemedia_stream_bytes_in_total{stream=\"cam1\","
                       "protocol=\"http\"} 1000"));
  EXPECT_EQ(metrics.Render(ended + minutes(5)).find("cam1"), std::string::npos);
  EXPECT_EQ(metrics.Series(), 0u);
}

TEST(StreamMetrics, ARepublishWithinTheLingerContinuesItsCounters) {
  StreamMetrics metrics(8, minutes(5));
  std::shared_ptr<StreamStats> first = metrics.Begin("cam1", "http");
  first->viewersTotal += 3;
  metrics.End(first);
  std::shared_ptr<StreamStats> again = metrics.Begin("cam1", "http");
  EXPECT_EQ(again->viewersTotal.load(), 3u);
  // Another protocol is another series.
  EXPECT_EQ(metrics.Begin("cam1", "rtmp")->viewersTotal.load(), 0u);
  EXPECT_EQ(metrics.Series(), 2u);
}

TEST(StreamMetrics, AtTheCapTheLongestEndedSeriesGoesFirst) {
  StreamMetrics metrics(2, minutes(5));
  const auto now = StreamMetrics::Clock::now();
  std::shared_ptr<StreamStats> a = metrics.Begin("a", "http");
  std::shared_ptr<StreamStats> b = metrics.Begin("b", "http");
  metrics.End(b, now);
  // a began first but ended last, so evicting by age of Begin would take the wrong one.
  metrics.End(a, now + seconds(1));
  metrics.Begin("c", "http");
  // Two seconds are well within the linger, so only the cap can have removed b.
  std::string text = metrics.Render(now + seconds(2));
  EXPECT_NE(text.find("stream=\"a\""), std::string::npos);
  EXPECT_EQ(text.find("stream=\"b\""), std::string::npos);
  EXPECT_NE(text.find("stream=\"c\""), std::string::npos);

  // Every series live: the newcomer is counted but not shown.
  metrics.Begin("a", "http");
  // a and c now fill both places and neither has ended, so nothing can make room; d must still get
  // an object its caller can count on.
  std::shared_ptr<StreamStats> d = metrics.Begin("d", "http");
  ASSERT_TRUE(d);
  d->bytesIn += 1;
  EXPECT_EQ(metrics.Render().find("stream=\"d\""), std::string::npos);
  EXPECT_EQ(metrics.Series(), 2u);
}

// promtool's own check of the text: the format and its naming rules.
std::string Promtool(const std::string& text) {
  const std::string path =
      std::string(HALVEX_SERVER_TEST_WORK) + "/metrics.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(path) << text;
  const std::string command = "promtool check metrics < '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr)
    output += buffer;
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  // A failure without a word would look like success, since the tests take an empty result to mean
  // no complaint; a pipe that did not open ends here too, as -1.
  if (status != 0 && output.empty())
    output = "promtool exited with " + std::to_string(status);
  return output;
}

TEST(StreamMetrics, PromtoolFindsNothingToSayWithoutWithAndAfterAStream) {
  if (std::system("promtool --version > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no promtool (Debian: prometheus)";
  }
  StreamMetrics metrics(8, minutes(5));
  SnapshotCache snapshots;
  // The three texts are joined so that they are checked as one page.
  EXPECT_EQ(Promtool(metrics.Render() + RenderRecorderMetrics(nullptr) +
                     RenderSnapshotMetrics(snapshots)),
            "");
  std::shared_ptr<StreamStats> cam = metrics.Begin("cam-1_x", "http");
  // Key frames at 0, 12 and 24 give both the frame rate and the key frame interval something to
  // measure.
  for (uint64_t i = 0; i < 30; ++i) {
    cam->Live(
        Packet(VideoKind, i, i % 12 == 0, static_cast<int64_t>(i) * Frame));
  }
  cam->viewers = 1;
  EXPECT_EQ(Promtool(metrics.Render()), "");
  metrics.End(cam);
  EXPECT_EQ(Promtool(metrics.Render()), "");
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
