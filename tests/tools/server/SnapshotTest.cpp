/*
 * Checks that MakeSnapshot turns a key frame into a JPEG matching ffmpeg's own picture, and that
 * SnapshotCache makes each snapshot once. A generated clip is muxed again with TsRemuxer into
 * tables and two server packets, which the fixture hands to the tests as sources. Expected pixels
 * come from the ffmpeg command, while cache answers arrive through callbacks that Answers gathers
 * for the test to wait on. Without a clip the tests are skipped.
 */
#include "SnapshotCache.h"
#include "SnapshotMaker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FfmpegSupport.h"
#include "TsRemuxer.h"

extern "C" {
#include <libavutil/log.h>
}

namespace Halvex {
namespace Server {
namespace {

const std::string Work = HALVEX_SERVER_TEST_WORK;

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 320x240 test picture with a key frame every 12 frames, made once.
// CTest runs each case in a process of its own, side by side: the clip is
// made under a name of this process's and renamed into place whole.
const std::string& ClipPath() {
  // The lambda runs once per process and its result is kept, a failure included. The clip has 25
  // frames with a key frame every 12, so key frames fall at 0, 12 and 24, enough for the two that
  // MuxKeyFrames wants.
  static const std::string path = [] {
    const std::string file = Work + "/snapshot-clip.ts";
    const std::string own = file + "." + std::to_string(getpid());
    const std::string command = "mkdir -p '" + Work +
                                "' && ffmpeg -v error -y -f lavfi -i "
                                "testsrc=size=320x240:rate=25 -t 1 -c:v "
                                "libx264 -preset ultrafast -g 12 "
                                "-pix_fmt yuv420p -f mpegts '" +
                                own + "' 2>/dev/null";
    // A missing ffmpeg, a missing encoder and a failed mkdir all end here as an empty path, which
    // SetUp turns into a skip.
    if (std::system(command.c_str()) != 0) return std::string();
    return std::rename(own.c_str(), file.c_str()) == 0 ? file : std::string();
  }();
  return path;
}

// The clip's first two key frames as the server carries them: muxed once,
// each a server packet, and the tables apart.
struct ServerFrames {
  std::shared_ptr<const std::vector<unsigned char>> header;
  std::vector<SharedPacket> keyFrames;
};

// Reports no error of its own: on failure it returns what it has so far. A null header or fewer
// than two key frames then fails the fixture's assertions.
ServerFrames MuxKeyFrames() {
  ServerFrames out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, ClipPath().c_str(), nullptr, nullptr) < 0)
    return out;
  avformat_find_stream_info(format, nullptr);
  std::string error;
  // The clip has a single video stream, so stream 0 is the muxer's only input.
  std::unique_ptr<TsRemuxer> muxer =
      TsRemuxer::Open({format->streams[0]->codecpar}, error);
  Relay::PacketHandle packet(av_packet_alloc());
  uint64_t sequence = 0;
  while (muxer && out.keyFrames.size() < 2 &&
         av_read_frame(format, packet.get()) >= 0) {
    // Read before the muxer gets the packet, so the mark does not depend on what Mux leaves in it.
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // Timestamps come in the demuxer's time base and must be in the muxer's before Mux sees them.
    av_packet_rescale_ts(packet.get(), format->streams[0]->time_base,
                         muxer->TimeBase(0));
    std::vector<unsigned char> ts;
    // Frames between the key frames are muxed too, though not kept, so the second key frame comes
    // from a muxer that has run on as in a live stream. They also use up sequence numbers: the two
    // kept packets carry 0 and 12.
    if (muxer->Mux(packet.get(), 0, ts) < 0) break;
    PacketMarks marks;
    marks.keyFrame = key;
    marks.sequence = sequence++;
    if (key) {
      std::vector<unsigned char> block =
          BuildServerPacket(VideoKind, StreamId{}, marks, ts.data(), ts.size());
      // `block` ends with this scope, so the list needs a packet of its own.
      out.keyFrames.push_back(
          CopyShownPacket(*reinterpret_cast<const Stream*>(block.data())));
    }
  }
  if (muxer)
    out.header =
        std::make_shared<const std::vector<unsigned char>>(muxer->Header());
  avformat_close_input(&format);
  return out;
}

// A picture's luma, `width` x `height`, as the ffmpeg command decodes and
// scales it.
std::vector<unsigned char> Luma(const std::string& input, int width,
                                int height) {
  // Several processes may decode the shared clip at once, and the process id keeps their outputs
  // apart.
  const std::string out = input + "." + std::to_string(getpid()) + ".gray";
  // The first frame is the clip's first key frame, the one that keyFrames[0] holds. Gray raw video
  // is one byte per pixel, so 160x120 gives 19200 bytes.
  const std::string command =
      "ffmpeg -v error -y -i '" + input +
      "' -frames:v 1 -vf scale=" + std::to_string(width) + ":" +
      std::to_string(height) + ":flags=bicubic -pix_fmt gray -f rawvideo '" +
      out + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::vector<unsigned char> luma = ReadBytes(out);
  std::remove(out.c_str());
  return luma;
}

// The mean absolute difference in levels: {10, 20} against {12, 20} gives (2 + 0) / 2 = 1. Empty
// or unequal inputs give 255, the largest possible value, so a failed decode cannot pass for a
// match and nothing is divided by zero.
double MeanDifference(const std::vector<unsigned char>& a,
                      const std::vector<unsigned char>& b) {
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    if (ClipPath().empty())
      GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
    frames_ = MuxKeyFrames();
    ASSERT_TRUE(frames_.header);
    ASSERT_EQ(frames_.keyFrames.size(), 2u);
  }
  // `group` picks one of the two key frames, so it must be 0 or 1. Another `publish` gives the
  // same picture a different identity in the cache.
  SnapshotCache::Source Source(size_t group,
                               const std::string& publish = "p1") const {
    return SnapshotCache::Source{publish, frames_.header,
                                 frames_.keyFrames[group]};
  }
  ServerFrames frames_;
};

// Width 0 keeps the clip's size. An odd 101 becomes the even 100, whose exact height of 75 becomes
// the even 76. A request for 5000 is held to 1280, with 960 following from the 4:3 shape.
TEST_F(Snapshots, AJpegDecodesToTheKeyFrameScaledAsFfmpegScalesIt) {
  struct Case {
    int requested;
    int width;
    int height;
  } cases[] = {
      {0, 320, 240}, {160, 160, 120}, {101, 100, 76}, {5000, 1280, 960}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const Snapshot snapshot =
        MakeSnapshot(*frames_.header, *frames_.keyFrames[0], c.requested);
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.width, c.width);
    EXPECT_EQ(snapshot.height, c.height);
    const std::string jpeg = Work + "/snapshot-" + std::to_string(c.requested) +
                             "-" + std::to_string(getpid()) + ".jpg";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before ffmpeg opens it.
    std::ofstream(jpeg, std::ios::binary) << snapshot.jpeg;
    const std::vector<unsigned char> ours = Luma(jpeg, c.width, c.height);
    const std::vector<unsigned char> theirs =
        Luma(ClipPath(), c.width, c.height);
    std::remove(jpeg.c_str());
    // An empty result here means that the ffmpeg command failed.
    ASSERT_EQ(ours.size(), static_cast<size_t>(c.width * c.height));
    // JPEG's loss and two scalers' rounding: about a quarter of a level of
    // 255 at 320x240, where the clip's next key frame differs by 4.6.
    EXPECT_LT(MeanDifference(ours, theirs), 1.5);
  }
}

// Both payloads are marked as key frames, so the refusal has to come from the bytes. The second is
// a real start cut off after 188 bytes, one transport packet.
TEST_F(Snapshots, AKeyFrameThatDoesNotDecodeIsRefusedWithAReason) {
  const SharedPacket& key = frames_.keyFrames[0];
  struct Case {
    const char* label;
    std::vector<unsigned char> payload;
  } cases[] = {
      {"no transport packets", std::vector<unsigned char>(500, 0)},
      {"only the first transport packet",
       std::vector<unsigned char>(TsBytes(*key), TsBytes(*key) + 188)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PacketMarks marks;
    marks.keyFrame = true;
    std::vector<unsigned char> block = BuildServerPacket(
        VideoKind, StreamId{}, marks, c.payload.data(), c.payload.size());
    const Snapshot snapshot = MakeSnapshot(
        *frames_.header, *reinterpret_cast<const Stream*>(block.data()), 0);
    EXPECT_FALSE(snapshot.ok);
    EXPECT_FALSE(snapshot.error.empty());
  }
}

// Counts answers and waits for the expected number of them.
class Answers {
 public:
  // Each callback keeps a pointer to this object, which must still exist when the last answer
  // comes. The tests therefore wait for all the answers they asked for.
  SnapshotCache::Done Collect() {
    return [this](const SnapshotCache::Result& result) {
      std::lock_guard<std::mutex> hold(mutex_);
      results_.push_back(result);
      changed_.notify_all();
    };
  }
  // Returns a copy made under the lock. After 60 seconds it returns whatever has come, so callers
  // check the size.
  std::vector<SnapshotCache::Result> WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(60),
                      [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SnapshotCache::Result> results_;
};

TEST_F(Snapshots, AThousandRequestsAtOnceMakeOneDecodeAndShareItsBytes) {
  SnapshotCache cache;
  Answers answers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i)
        cache.Get(Source(0), 320, answers.Collect());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto results = answers.WaitFor(1000);
  ASSERT_EQ(results.size(), 1000u);
  // Comparing addresses, not contents, proves that the bytes are shared. `results` keeps each body
  // alive, so no address can be used twice.
  std::set<const std::string*> bodies;
  for (const auto& result : results) {
    ASSERT_EQ(result.status, SnapshotCache::Status::Ok);
    bodies.insert(result.jpeg.get());
    EXPECT_EQ(result.etag, results[0].etag);
  }
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_EQ(cache.Snapshots(), 1u);
  // One request made the snapshot. The other 999 count as hits, including any that arrived while
  // it was being made.
  EXPECT_EQ(cache.Hits(), 999u);
}

TEST_F(Snapshots, EachGroupWidthAndPublishHasItsOwnSnapshotAndETag) {
  SnapshotCache cache;
  Answers answers;
  const std::pair<SnapshotCache::Source, int> asks[] = {
      {Source(0), 320},       {Source(0), 160}, {Source(1), 320},
      {Source(0, "p2"), 320}, {Source(1), 320},  // cached
  };
  size_t asked = 0;
  for (const auto& ask : asks) {
    cache.Get(ask.first, ask.second, answers.Collect());
    answers.WaitFor(++asked);  // one at a time: the order is the table's
  }
  const auto results = answers.WaitFor(5);
  ASSERT_EQ(results.size(), 5u);
  std::set<std::string> etags;
  // The second, third and fourth asks each differ from the first in one thing: width, group or
  // publish. The fifth repeats the third, which accounts for the single hit.
  for (size_t i = 0; i < 4; ++i) etags.insert(results[i].etag);
  EXPECT_EQ(etags.size(), 4u);
  EXPECT_EQ(results[4].etag, results[2].etag);
  EXPECT_EQ(cache.Snapshots(), 4u);
  EXPECT_EQ(cache.Hits(), 1u);
}

TEST_F(Snapshots, AGroupThatDoesNotDecodeIsTriedOnce) {
  SnapshotCache cache;
  Answers answers;
  // Zero bytes for the length of two transport packets, without the 0x47 that starts one.
  const std::vector<unsigned char> junk(376, 0);
  PacketMarks marks;
  marks.keyFrame = true;
  std::vector<unsigned char> block =
      BuildServerPacket(VideoKind, StreamId{}, marks, junk.data(), junk.size());
  const SnapshotCache::Source source{
      "p1", frames_.header,
      CopyShownPacket(*reinterpret_cast<const Stream*>(block.data()))};
  cache.Get(source, 320, answers.Collect());
  // Waiting here makes the second request meet a finished failure and not a decode still running.
  answers.WaitFor(1);
  cache.Get(source, 320, answers.Collect());
  const auto results = answers.WaitFor(2);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results)
    EXPECT_EQ(result.status, SnapshotCache::Status::Undecodable);
  // The failed group still counts as one snapshot, and the second answer adds no further failure.
  EXPECT_EQ(cache.Snapshots(), 1u);
  EXPECT_EQ(cache.Failures(), 1u);
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
