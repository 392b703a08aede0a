// livemedia-relay on real encoded media, judged by FFmpeg's own tools: every
// output decodes without an error, a join file starts with a key frame and
// holds exactly the input's frames from the latest key frame before its
// join point, and the live output holds every frame and audio packet.
//
// Clips are made with the ffmpeg command in the build tree on first use, in
// MP4, MPEG-TS, Matroska and FLV: 11 s at 25 frames/s with a key frame every
// 2 s (50 frames), B-frames, and AAC audio. The tests skip, saying why, where
// ffmpeg or an encoder is missing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string Tool = HALVEX_RELAY_TOOL;
const std::string Work = HALVEX_RELAY_WORK;

struct Outcome {
  int status = -1;  // exit status; -1 if the command did not exit normally
  std::string out;
  std::string err;
};

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `command` with /bin/sh, its standard error kept apart.
Outcome Shell(const std::string& command) {
  char errPath[] = "/tmp/relay-media-test-XXXXXX";
  const int errFile = mkstemp(errPath);
  if (errFile >= 0) close(errFile);
  Outcome outcome;
  FILE* pipe = popen((command + " 2>" + Quote(errPath)).c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    outcome.out.append(buffer, n);
  }
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  outcome.err = ReadFile(errPath);
  unlink(errPath);
  return outcome;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool HaveCommand(const std::string& name) {
  return Shell("command -v " + name + " >/dev/null").status == 0;
}

bool HaveEncoder(const std::string& name) {
  return Shell("ffmpeg -hide_banner -encoders 2>/dev/null | grep -qw " + name)
             .status == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The source of a clip; `duration` in seconds.
const std::string Picture = "testsrc2=size=320x240:rate=25:duration=";
const std::string Sound = "sine=frequency=440:sample_rate=48000:duration=";

struct Clip {
  std::string name;     // file name in the work folder
  std::string encoder;  // the video encoder it needs
  std::string video;    // ffmpeg's video encoding options
  int seconds;
};

const std::string X264 =
    "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 "
    "-pix_fmt yuv420p";
const std::string X265 =
    "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -x265-params "
    "keyint=50:min-keyint=50:scenecut=0:open-gop=0:log-level=error";

// Makes the clip once; parallel test processes may race, so each writes its
// own file and the last rename wins with an equal one.
std::string MakeClip(const Clip& clip, std::string& error) {
  const std::string path = Work + "/clips/" + clip.name;
  if (Exists(path)) return path;
  Shell("mkdir -p " + Quote(Work + "/clips"));
  const std::string partial = path + ".partial-" + std::to_string(getpid()) +
                              "." + clip.name.substr(clip.name.rfind('.') + 1);
  const std::string seconds = std::to_string(clip.seconds);
  const Outcome made =
      Shell("ffmpeg -nostdin -v error -y -f lavfi -i " + Picture + seconds +
            " -f lavfi -i " + Sound + seconds + " " + clip.video +
            " -c:a aac -b:a 64k -shortest " + Quote(partial));
  if (made.status != 0 || std::rename(partial.c_str(), path.c_str()) != 0) {
    error = "cannot make " + clip.name + ": " + made.err;
    return "";
  }
  return path;
}

// What ffprobe sees in a file.
struct VideoPacket {
  double seconds;  // presentation time
  bool key;
};

std::vector<VideoPacket> VideoPackets(const std::string& path) {
  std::vector<VideoPacket> packets;
  const Outcome probe = Shell(
      "ffprobe -v error -select_streams v:0 -show_entries "
      "packet=pts_time,flags -of csv=p=0 " +
      Quote(path));
  for (const std::string& line : Lines(probe.out)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.push_back({std::strtod(line.c_str(), nullptr),
                       line.compare(comma + 1, 1, "K") == 0});
  }
  return packets;
}

// One count ffprobe reports for the first stream of a kind; -1 if none.
long ProbeCount(const std::string& path, const std::string& count,
                const std::string& stream, const std::string& entry) {
  const Outcome probe =
      Shell("ffprobe -v error " + count + " -select_streams " + stream +
            " -show_entries stream=" + entry + " -of csv=p=0 " + Quote(path));
  const std::vector<std::string> lines = Lines(probe.out);
  return lines.empty() ? -1 : std::strtol(lines[0].c_str(), nullptr, 10);
}

// Video frames as ffprobe counts them by decoding.
long DecodedVideoFrames(const std::string& path) {
  return ProbeCount(path, "-count_frames", "v:0", "nb_read_frames");
}

long AudioPackets(const std::string& path) {
  return ProbeCount(path, "-count_packets", "a:0", "nb_read_packets");
}

// ffmpeg decodes every stream of `path` and says nothing.
::testing::AssertionResult DecodesCleanly(const std::string& path) {
  const Outcome decoded =
      Shell("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null -");
  if (decoded.status == 0 && decoded.out.empty() && decoded.err.empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << path << " does not decode cleanly (status " << decoded.status
         << "): " << decoded.err;
}

::testing::AssertionResult FirstVideoFrameIsKey(const std::string& path) {
  const Outcome probe = Shell(
      "ffprobe -v error -select_streams v:0 -read_intervals %+#1 "
      "-show_entries frame=key_frame,pict_type -of csv=p=0 " +
      Quote(path));
  const std::vector<std::string> lines = Lines(probe.out);
  // key_frame, then pict_type, then whatever side data ffprobe adds.
  if (!lines.empty() && (lines[0] + ",").compare(0, 4, "1,I,") == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the first video frame of " << path << " is not a key frame: '"
         << (lines.empty() ? "" : lines[0]) << "'";
}

// The input's frames a joiner at `seconds` after the first video packet
// (presented at `start`) must get: from the latest key frame before the
// first video packet presented at `seconds` or later.
long ExpectedJoinFrames(const std::vector<VideoPacket>& packets, double start,
                        double seconds) {
  size_t point = 0;
  while (point < packets.size() && packets[point].seconds - start < seconds) {
    ++point;
  }
  size_t key = 0;
  for (size_t i = 0; i < point; ++i) {
    if (packets[i].key) key = i;
  }
  return static_cast<long>(packets.size() - key);
}

void RequireFfmpeg() {
  if (!HaveCommand("ffmpeg") || !HaveCommand("ffprobe")) {
    GTEST_SKIP() << "the ffmpeg and ffprobe commands are not installed";
  }
}

struct RelayCase {
  std::string name;
  Clip clip;
  bool fromStandardInput;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.name; }

class RelayRealMedia : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayRealMedia, LiveOutputAndJoinFilesDecodeFromTheirKeyFrames) {
  RequireFfmpeg();
  const RelayCase& c = GetParam();
  if (!HaveEncoder(c.clip.encoder)) {
    GTEST_SKIP() << "ffmpeg has no " << c.clip.encoder << " encoder";
  }
  std::string error;
  const std::string input = MakeClip(c.clip, error);
  ASSERT_FALSE(input.empty()) << error;

  const std::string out = Work + "/" + c.name;
  Shell("rm -rf " + Quote(out) + " && mkdir -p " + Quote(out));
  const std::vector<std::string> joins{"2.5", "7", "9.3"};
  const std::string command =
      Quote(Tool) + " --out " + Quote(out + "/live.ts") +
      " --join-at 2.5,7,9.3 " +
      (c.fromStandardInput ? "- < " + Quote(input) : Quote(input));
  const Outcome relayed = Shell(command);
  ASSERT_EQ(relayed.status, 0) << command << "\n" << relayed.err;

  const std::vector<VideoPacket> packets = VideoPackets(input);
  const long inputFrames = DecodedVideoFrames(input);
  ASSERT_EQ(inputFrames, c.clip.seconds * 25);
  ASSERT_EQ(static_cast<long>(packets.size()), inputFrames);
  // Join points count from the first video packet, whatever starts first.
  const double start = packets.front().seconds;

  const std::string live = out + "/live.ts";
  EXPECT_TRUE(DecodesCleanly(live));
  EXPECT_TRUE(FirstVideoFrameIsKey(live));
  EXPECT_EQ(DecodedVideoFrames(live), inputFrames);
  EXPECT_EQ(AudioPackets(live), AudioPackets(input));

  for (const std::string& join : joins) {
    SCOPED_TRACE("join at " + join + " s");
    const std::string file = out + "/join-" + join + ".ts";
    ASSERT_TRUE(Exists(file));
    EXPECT_TRUE(DecodesCleanly(file));
    EXPECT_TRUE(FirstVideoFrameIsKey(file));
    const long expected =
        ExpectedJoinFrames(packets, start, std::strtod(join.c_str(), nullptr));
    EXPECT_LT(expected, inputFrames);  // the join is not at the start
    EXPECT_EQ(DecodedVideoFrames(file), expected);
    EXPECT_GT(AudioPackets(file), 0);
  }
}

const Clip H264Mp4{"h264.mp4", "libx264", X264, 11};
const Clip H264Ts{"h264.ts", "libx264", X264, 11};
const Clip H265Mp4{"h265.mp4", "libx265", X265, 11};
const Clip H264Mkv{"h264.mkv", "libx264", X264, 11};
const Clip H264Flv{"h264.flv", "libx264", X264, 11};

INSTANTIATE_TEST_SUITE_P(
    Clips, RelayRealMedia,
    ::testing::Values(RelayCase{"H264Mp4", H264Mp4, false},
                      RelayCase{"H264Ts", H264Ts, false},
                      RelayCase{"H265Mp4", H265Mp4, false},
                      RelayCase{"H264Matroska", H264Mkv, false},
                      RelayCase{"H264Flv", H264Flv, false},
                      RelayCase{"H264TsFromStandardInput", H264Ts, true}),
    [](const ::testing::TestParamInfo<RelayCase>& test) {
      return test.param.name;
    });

TEST(RelayRealMediaRealtime, TakesAsLongAsTheMediaAndStillJoinsCleanly) {
  RequireFfmpeg();
  if (!HaveEncoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  std::string error;
  const Clip shortClip{"h264-3s.ts", "libx264", X264, 3};
  const std::string input = MakeClip(shortClip, error);
  ASSERT_FALSE(input.empty()) << error;
  const std::string out = Work + "/Realtime";
  Shell("rm -rf " + Quote(out) + " && mkdir -p " + Quote(out));

  const auto begun = std::chrono::steady_clock::now();
  const Outcome relayed =
      Shell(Quote(Tool) + " --realtime --out " + Quote(out + "/live.ts") +
            " --join-at 2.2 " + Quote(input));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun)
          .count();
  ASSERT_EQ(relayed.status, 0) << relayed.err;
  // Paced by the timestamps, the last packet cannot go out before its time
  // (the video's last frame is 2.96 s after its first).
  EXPECT_GE(took, 2.9);
  const std::string join = out + "/join-2.2.ts";
  EXPECT_TRUE(DecodesCleanly(join));
  EXPECT_TRUE(FirstVideoFrameIsKey(join));
  EXPECT_EQ(DecodedVideoFrames(join), 75 - 50);
}

// Bad input ends the run with one line on standard error and status 1; bad
// usage with status 2.
struct BadInputCase {
  std::string name;
  std::string make;       // shell command that writes $F from the H.264 clip $C
  std::string arguments;  // after --out, with $F for the file
  int status;
  std::string says;  // part of the one line
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }

class RelayBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(RelayBadInput, FailsWithOneClearLine) {
  RequireFfmpeg();
  if (!HaveEncoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const BadInputCase& c = GetParam();
  std::string error;
  const std::string mp4 = MakeClip(H264Mp4, error);
  ASSERT_FALSE(mp4.empty()) << error;
  const std::string ts = MakeClip(H264Ts, error);
  ASSERT_FALSE(ts.empty()) << error;
  const std::string out = Work + "/bad-" + c.name;
  Shell("rm -rf " + Quote(out) + " && mkdir -p " + Quote(out));
  const std::string file = out + "/input";
  const std::string environment =
      "F=" + Quote(file) + " M=" + Quote(mp4) + " T=" + Quote(ts) + " ";
  if (!c.make.empty()) {
    ASSERT_EQ(Shell(environment + "sh -c " + Quote(c.make)).status, 0);
  }
  const Outcome relayed =
      Shell(environment + "sh -c " +
            Quote("exec " + Quote(Tool) + " --out " + Quote(out + "/live.ts") +
                  " " + c.arguments));
  EXPECT_EQ(relayed.status, c.status);
  // A failed run leaves no partial output behind.
  EXPECT_FALSE(Exists(out + "/live.ts"));
  const std::vector<std::string> lines = Lines(relayed.err);
  ASSERT_EQ(lines.size(), 1u) << relayed.err;
  EXPECT_EQ(lines[0].rfind("livemedia-relay: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RelayBadInput,
    ::testing::Values(
        BadInputCase{"TextFile", "echo 'not a video' > \"$F\"", "\"$F\"", 1,
                     "cannot read"},
        // Cut before its index: the MP4 cannot be opened at all.
        BadInputCase{"TruncatedMp4", "head -c 200000 \"$M\" > \"$F\".mp4",
                     "\"$F\".mp4", 1, "moov atom not found"},
        // Index first, samples cut: found only while reading.
        BadInputCase{"TruncatedFastStartMp4",
                     "ffmpeg -nostdin -v error -i \"$M\" -c copy -movflags "
                     "+faststart \"$F\".mp4 && head -c 300000 \"$F\".mp4 > "
                     "\"$F\"-cut.mp4",
                     "\"$F\"-cut.mp4", 1, "damaged or truncated"},
        BadInputCase{"TruncatedTs", "head -c 300007 \"$T\" > \"$F\".ts",
                     "\"$F\".ts", 1, "damaged or truncated"},
        BadInputCase{"NoVideoStream",
                     "ffmpeg -nostdin -v error -i \"$M\" -vn -c copy "
                     "\"$F\".m4a",
                     "\"$F\".m4a", 1, "no video stream"},
        // A cover picture is a video stream to FFmpeg, but no video.
        BadInputCase{"CoverPictureOnly",
                     "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x64 "
                     "-frames:v 1 \"$F\".png && ffmpeg -nostdin -v error -i "
                     "\"$M\" -i \"$F\".png -map 0:a -map 1 -c:a copy -c:v png "
                     "-disposition:v:0 attached_pic \"$F\".m4a",
                     "\"$F\".m4a", 1, "no video stream"},
        // An MP4 with its index at the end cannot be read from a pipe.
        BadInputCase{"IndexLastMp4OnStandardInput", "", "- < \"$M\"", 1,
                     "faststart"},
        // MPEG-TS has no stream type for FFV1: the output would hold no
        // video at all.
        BadInputCase{"VideoMpegTsCannotCarry",
                     "ffmpeg -nostdin -v error -f lavfi -i "
                     "testsrc2=size=64x64:duration=1 -c:v ffv1 \"$F\".mkv",
                     "\"$F\".mkv", 1, "MPEG-TS cannot carry ffv1 video"},
        BadInputCase{"MissingFile", "", "\"$F\".none", 1,
                     "No such file or directory"},
        BadInputCase{"BadJoinPoint", "", "--join-at 2,x \"$M\"", 2,
                     "--join-at"}),
    [](const ::testing::TestParamInfo<BadInputCase>& test) {
      return test.param.name;
    });

}  // namespace
