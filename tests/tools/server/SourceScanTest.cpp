#include "SourceScan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestClips.h"

namespace Halvex {
namespace Server {
namespace {

// A two-second H.264 + AAC clip, a key frame every half second, in each
// container; empty without ffmpeg.
const std::vector<unsigned char>& Clip(const std::string& format) {
  static const std::vector<unsigned char> ts = testing::MakeClip(
      std::to_string(getpid()) + "-scan-clip.ts",
      "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
      "sine=sample_rate=48000 -t 2 -c:v libx264 -preset ultrafast -g 12 "
      "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -shortest -f mpegts");
  static const std::vector<unsigned char> flv = testing::MakeClip(
      std::to_string(getpid()) + "-scan-clip.flv",
      "-i '" + testing::WorkPath(std::to_string(getpid()) + "-scan-clip.ts") +
          "' -c copy -f flv");
  return format == "flv" ? flv : ts;
}

// Feeds `bytes` in pieces of `piece` bytes.
std::vector<unsigned char> Scanned(SourceScan& scan,
                                   const std::vector<unsigned char>& bytes,
                                   size_t piece) {
  std::vector<unsigned char> out;
  for (size_t at = 0; at < bytes.size(); at += piece)
    scan.Filter(bytes.data() + at, std::min(piece, bytes.size() - at), out);
  return out;
}

// Whatever the pieces, a clip with nothing too large passes unchanged, and
// its parameters are known early: after its first key frame, well before
// the first second of its bytes.
TEST(SourceScan, PassesAClipWholeAndFindsWhereItsParametersAreKnown) {
  if (Clip("ts").empty() || Clip("flv").empty())
    GTEST_SKIP() << "ffmpeg cannot make the clips";
  for (const char* format : {"ts", "flv"}) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{187}, size_t{65536}}) {
      SCOPED_TRACE(std::string(format) + " in pieces of " +
                   std::to_string(piece));
      const std::vector<unsigned char>& clip = Clip(format);
      SourceScan scan(1 << 20);
      EXPECT_EQ(Scanned(scan, clip, piece), clip);
      EXPECT_EQ(scan.CutUnits(), 0u);
      EXPECT_GT(scan.ReadyAt(), 0);
      EXPECT_LT(scan.ReadyAt(), static_cast<int64_t>(clip.size() / 2));
    }
  }
}

// One transport packet of `pid`.
std::vector<unsigned char> TsPacket(unsigned pid, bool unitStart,
                                    unsigned char fill) {
  std::vector<unsigned char> packet(188, fill);
  packet[0] = 0x47;
  packet[1] = static_cast<unsigned char>((unitStart ? 0x40 : 0) | (pid >> 8));
  packet[2] = static_cast<unsigned char>(pid & 0xff);
  packet[3] = 0x10;
  if (unitStart) {  // a PES header without timestamps
    const unsigned char pes[] = {0, 0, 1, 0xe0, 0, 0, 0x80, 0, 0};
    std::copy(std::begin(pes), std::end(pes), packet.begin() + 4);
  }
  return packet;
}

// A PES, or an FLV tag, larger than the bound is cut out of what the
// demuxer gets, and what follows it passes.
TEST(SourceScan, CutsAUnitAboveItsBoundAndPassesWhatFollows) {
  if (Clip("ts").empty() || Clip("flv").empty())
    GTEST_SKIP() << "ffmpeg cannot make the clips";
  const size_t limit = 4096;
  const size_t bound = limit + SourceScan::SlackBytes;
  // The clip's tables name the video PID 0x100.
  std::vector<unsigned char> ts(Clip("ts").begin(),
                                Clip("ts").begin() + 188 * 40);
  const size_t before = ts.size();
  std::vector<unsigned char> packet = TsPacket(0x100, true, 0xff);
  ts.insert(ts.end(), packet.begin(), packet.end());
  packet = TsPacket(0x100, false, 0xff);
  for (size_t i = 0; i < 4 * bound / 184; ++i)
    ts.insert(ts.end(), packet.begin(), packet.end());
  packet = TsPacket(0x100, true, 0xee);
  ts.insert(ts.end(), packet.begin(), packet.end());

  const std::vector<unsigned char>& clip = Clip("flv");
  const size_t tagData = 2 * bound;
  std::vector<unsigned char> flv;
  flv.reserve(clip.size() + tagData + 64);
  flv.insert(flv.end(), clip.begin(), clip.begin() + 13);
  const unsigned char header[] = {9,
                                  static_cast<unsigned char>(tagData >> 16),
                                  static_cast<unsigned char>(tagData >> 8),
                                  static_cast<unsigned char>(tagData),
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};
  flv.insert(flv.end(), std::begin(header), std::end(header));
  flv.insert(flv.end(), tagData + 4, 0x17);
  flv.insert(flv.end(), clip.begin() + 13, clip.end());

  struct Case {
    const char* label;
    const std::vector<unsigned char>& bytes;
    size_t atMost;  // of what is handed on
    size_t atLeast;
  } cases[] = {
      // The bound counts payload: 184 bytes of a packet's 188.
      {"a PES", ts, before + (bound / 184 + 2) * 188, before + bound},
      {"an FLV tag", flv, clip.size(), clip.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SourceScan scan(limit);
    const std::vector<unsigned char> out = Scanned(scan, c.bytes, 1000);
    EXPECT_EQ(scan.CutUnits(), 1u);
    EXPECT_LE(out.size(), c.atMost);
    EXPECT_GE(out.size(), c.atLeast);
  }
  // The packet after the cut PES starts the next one, and is passed.
  SourceScan scan(limit);
  const std::vector<unsigned char> out = Scanned(scan, ts, 188);
  EXPECT_EQ(std::vector<unsigned char>(out.end() - 188, out.end()),
            TsPacket(0x100, true, 0xee));
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
