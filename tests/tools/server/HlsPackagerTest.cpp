#include "HlsPackager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TestClips.h"
#include "TsSplice.h"

namespace Halvex {
namespace Server {
namespace {

const std::string Work = HALVEX_SERVER_TEST_WORK;

// Four seconds of H.264 + AAC in MPEG-TS made once with the ffmpeg command,
// a key frame every second (25 frames); empty without it.
const std::vector<unsigned char>& Clip() {
  static const std::vector<unsigned char> clip = testing::MakeClip(
      "hls-clip.ts",
      "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
      "sine=sample_rate=48000 "
      "-t 4 -c:v libx264 -preset ultrafast -g 25 -sc_threshold 0 -bf 2 "
      "-pix_fmt yuv420p -c:a aac -shortest -f mpegts");
  return clip;
}

void WriteFile(const std::string& path,
               const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Writes the window's playlist and every file it names into `folder`,
// made afresh.
void Export(const HlsWindow& window, const std::string& folder) {
  ASSERT_EQ(
      std::system(
          ("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str()),
      0);
  uint64_t version = 0;
  std::shared_ptr<const std::string> playlist = window.Playlist(version);
  ASSERT_TRUE(playlist);
  std::ofstream(folder + "/index.m3u8") << *playlist;
  const HlsPosition position = window.Position();
  HlsFile file;
  file.epoch = window.Epoch();
  for (uint64_t generation = 0; generation < 4; ++generation) {
    HlsBytes init = window.Init(generation);
    file.kind = HlsFile::Kind::Init;
    file.msn = generation;
    if (init) WriteFile(folder + "/" + HlsFileName(file), *init);
  }
  for (uint64_t msn = position.firstMsn; msn <= position.lastMsn; ++msn) {
    std::vector<unsigned char> whole;
    for (const HlsBytes& part : window.Segment(msn)) {
      whole.insert(whole.end(), part->begin(), part->end());
    }
    file.kind = HlsFile::Kind::Segment;
    file.msn = msn;
    WriteFile(folder + "/" + HlsFileName(file), whole);
  }
}

TEST(HlsPackager, MakesSegmentsAtKeyFramesThatFfmpegPlaysWithoutError) {
  if (Clip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  auto window = std::make_shared<HlsWindow>(8, 0.2);
  HlsPackager packager(window, 160, 120);
  // Cut anywhere, as a socket delivers.
  const std::vector<unsigned char>& clip = Clip();
  for (size_t at = 0; at < clip.size(); at += 1000) {
    packager.Feed(clip.data() + at, std::min<size_t>(1000, clip.size() - at));
  }
  packager.Finish();
  EXPECT_EQ(packager.DroppedUnits(), 0u) << packager.LastError();

  uint64_t version = 0;
  std::shared_ptr<const std::string> playlist = window->Playlist(version);
  ASSERT_TRUE(playlist);
  const HlsPosition position = window->Position();
  EXPECT_TRUE(position.ended);
  EXPECT_EQ(position.lastMsn - position.firstMsn + 1, 4u) << *playlist;
  EXPECT_NE(playlist->find("#EXT-X-TARGETDURATION:1\n"), std::string::npos)
      << *playlist;
  EXPECT_NE(playlist->find("#EXT-X-ENDLIST"), std::string::npos);

  const std::string folder = Work + "/hls-export";
  ASSERT_NO_FATAL_FAILURE(Export(*window, folder));
  const std::string frames = testing::CommandOutput(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,nb_read_frames "
      "-of csv=p=0 '" +
      folder + "/index.m3u8' 2>&1");
  EXPECT_NE(frames.find("video,100"), std::string::npos) << frames;
  EXPECT_NE(frames.find("audio,"), std::string::npos) << frames;
  // Both tracks of a segment start together, at the key frame's decoding
  // time: players place a segment on the timeline by its earliest sample.
  HlsFile file;
  file.epoch = window->Epoch();
  file.kind = HlsFile::Kind::Segment;
  for (uint64_t msn = position.firstMsn; msn <= position.lastMsn; ++msn) {
    file.msn = msn;
    HlsFile init;
    init.kind = HlsFile::Kind::Init;
    init.epoch = file.epoch;
    const std::string one = folder + "/one.mp4";
    (void)std::system(("cat '" + folder + "/" + HlsFileName(init) + "' '" +
                       folder + "/" + HlsFileName(file) + "' > '" + one + "'")
                          .c_str());
    const std::string starts = testing::CommandOutput(
        "ffprobe -v error -show_entries packet=stream_index,dts_time -of "
        "csv=p=0 '" +
        one + "' | sort -t, -k2 -g | awk -F, '!seen[$1]++ {print $1, $2}'");
    double video = -1, audio = -1;
    int stream = 0;
    double at = 0;
    for (const char* line = starts.c_str();
         std::sscanf(line, "%d %lf", &stream, &at) == 2;) {
      (stream == 0 ? video : audio) = at;
      line = std::strchr(line, '\n');
      if (line == nullptr) break;
      ++line;
    }
    SCOPED_TRACE("segment " + std::to_string(msn) + ": " + starts);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    EXPECT_NEAR(audio, video, 0.03);  // within an AAC frame
  }
  const std::string errors = testing::CommandOutput(
      "ffmpeg -v error -i '" + folder + "/index.m3u8' -f null - 2>&1");
  EXPECT_EQ(errors, "");
}

// A publisher that comes back within the reconnect grace: the flow goes
// on with the new source's packets, each PID's first one marked.
TEST(HlsPackager, GoesOnAfterADiscontinuityWhenANewSourceIsSpliced) {
  if (Clip().empty())
    GTEST_SKIP() << "ffmpeg cannot make the clip (no ffmpeg or libx264)";
  auto window = std::make_shared<HlsWindow>(16, 0.2);
  HlsPackager packager(window, 160, 120);
  const std::vector<unsigned char>& clip = Clip();
  std::vector<unsigned char> again;
  TsSplicer().Mark(clip, again);
  packager.Feed(clip.data(), clip.size());
  packager.Feed(again.data(), again.size());
  packager.Finish();
  EXPECT_EQ(packager.DroppedUnits(), 0u) << packager.LastError();

  uint64_t version = 0;
  std::shared_ptr<const std::string> playlist = window->Playlist(version);
  ASSERT_TRUE(playlist);
  EXPECT_EQ(window->Position().lastMsn - window->Position().firstMsn + 1, 8u)
      << *playlist;
  // The new source begins a segment of its own, after a discontinuity,
  // with an init section of its own.
  const size_t mark = playlist->find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:");
  EXPECT_NE(mark, std::string::npos) << *playlist;
  EXPECT_EQ(playlist->find("#EXT-X-DISCONTINUITY", mark + 1),
            std::string::npos);

  const std::string folder = Work + "/hls-export-spliced";
  ASSERT_NO_FATAL_FAILURE(Export(*window, folder));
  // Every frame of both sources is there (FFmpeg's player itself drops a
  // few where the timeline starts again).
  const std::string frames = testing::CommandOutput(
      "ffprobe -v error -count_packets -show_entries "
      "stream=codec_type,nb_read_packets -of csv=p=0 '" +
      folder + "/index.m3u8' 2>&1");
  EXPECT_NE(frames.find("video,200\n"), std::string::npos) << frames;
  const std::string errors = testing::CommandOutput(
      "ffmpeg -v error -i '" + folder + "/index.m3u8' -f null - 2>&1");
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
