// livemedia-relay: relays a real media file or stream through a running
// LiveMediaService, writes the live output the observer receives, and writes
// what late joiners receive, so that both can be checked with FFmpeg's own
// tools.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "FfmpegSupport.h"
#include "Halvex/Guid.h"
#include "Halvex/LiveMediaService.h"
#include "MediaSource.h"
#include "RelayOutput.h"
#include "RelayPacket.h"
#include "TsWriter.h"

namespace Halvex {
namespace relay {
namespace {

constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// How long the producer waits for the service to hand on what it accepted
// before it gives the run up: far above any real delay, it only turns a
// hang into a diagnosis.
constexpr std::chrono::milliseconds DeliveryLimit{10000};

const char* const Usage =
    "Usage: livemedia-relay --out FILE [--join-at T[,T...]] [--realtime]\n"
    "                       [--verbose] INPUT\n"
    "\n"
    "Relays the best video stream and the best audio stream of INPUT (any\n"
    "file or stream FFmpeg reads: MP4, MPEG-TS, FLV, Matroska...; - reads\n"
    "standard input) through a LiveMediaService and writes, as MPEG-TS:\n"
    "\n"
    "  --out FILE         the live output the service's observer receives\n"
    "  --join-at T,...    at each point T (seconds of media time from the\n"
    "                     input's start) a late joiner fetches the buffered\n"
    "                     video group and receives the live flow from the\n"
    "                     next packet on; written to join-T.ts in the folder\n"
    "                     of FILE (T as given)\n"
    "  --realtime         push packets at the pace of their timestamps;\n"
    "                     by default as fast as the service takes them\n"
    "  --verbose          print FFmpeg's log\n"
    "\n"
    "A join happens before the first video packet whose presentation time is\n"
    "T or later, once the service has handed on every packet pushed before\n"
    "it, so the join file starts at the latest key frame before T.\n"
    "\n"
    "Packets: frameType 2 marks a key frame, every input stream has its own\n"
    "StreamId, the payload is the codec packet (Annex B for H.264/H.265).\n"
    "Opaque header bytes, little-endian:\n"
    "  2      layout version (1)       3      flags, bit 0: key frame\n"
    "  4..5   input stream index       6..13  sequence number, push order\n"
    "  14..21 pts (INT64_MIN: none)    22..29 dts (INT64_MIN: none)\n"
    "  30..37 duration                 38..41 time base numerator\n"
    "  42..45 time base denominator    all other opaque bytes 0\n"
    "\n"
    "Exit status: 0 done, 1 the input or an output failed, 2 bad usage.\n";

struct JoinPoint {
  std::string label;  // as the user wrote it; names the file
  double seconds = 0;
};

struct Options {
  std::string input;
  std::string out;
  std::vector<JoinPoint> joins;
  bool realtime = false;
  bool verbose = false;
  bool help = false;
};

void Complain(const std::string& message) {
  std::fprintf(stderr, "livemedia-relay: %s\n", message.c_str());
}

bool ParseJoins(const std::string& list, std::vector<JoinPoint>& joins,
                std::string& error) {
  size_t begin = 0;
  for (;;) {
    const size_t end = list.find(',', begin);
    const std::string label = list.substr(begin, end - begin);
    char* stop = nullptr;
    const double seconds = std::strtod(label.c_str(), &stop);
    if (label.empty() || *stop != '\0' || !std::isfinite(seconds) ||
        seconds < 0 || label.find_first_of("/\\") != std::string::npos) {
      error = "--join-at wants seconds >= 0 separated by commas, not '" +
              label + "'";
      return false;
    }
    for (const JoinPoint& known : joins) {
      if (known.label == label) {
        error = "--join-at names " + label + " twice";
        return false;
      }
    }
    joins.push_back({label, seconds});
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  std::stable_sort(joins.begin(), joins.end(),
                   [](const JoinPoint& a, const JoinPoint& b) {
                     return a.seconds < b.seconds;
                   });
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options,
                  std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--realtime") {
      options.realtime = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--out") {
      if (!value(options.out)) return false;
    } else if (arg == "--join-at") {
      std::string list;
      if (!value(list) || !ParseJoins(list, options.joins, error)) {
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (!options.input.empty()) {
      error = "only one input, please";
      return false;
    } else {
      options.input = arg;
    }
  }
  if (options.help) return true;
  if (options.input.empty()) {
    error = "no input given";
    return false;
  }
  if (options.out.empty()) {
    error = "no --out file given";
    return false;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

double Seconds(int64_t value, AVRational timeBase) {
  return static_cast<double>(value) * av_q2d(timeBase);
}

// The relay of one input; Run returns the exit status.
class Relay {
 public:
  explicit Relay(const Options& options) : options_(options) {}

  int Run();

 private:
  // Pushes every packet of `source`, joining at the join points on the
  // way, and waits until the service has handed all of them on.
  bool PushAll(MediaSource& source, std::string& error);
  bool Push(const AVPacket& packet, std::string& error);
  bool JoinNow(const JoinPoint& point, std::string& error);
  void Pace(const AVPacket& packet);
  void PrintSummary(const std::vector<OutputSummary>& summaries) const;

  const Options& options_;
  LiveMediaService service_;
  StreamId videoId_{};
  StreamId audioId_{};
  int videoIndex_ = -1;
  uint64_t pushed_ = 0;
  RelayOutput* output_ = nullptr;
  bool paced_ = false;
  std::chrono::steady_clock::time_point paceStart_;
  double paceOrigin_ = 0;
};

int Relay::Run() {
  std::string error;
  std::unique_ptr<MediaSource> source = MediaSource::Open(options_.input, error);
  if (!source) {
    Complain(error);
    return ExitFailed;
  }
  const AVCodecID videoCodec = source->Video().parameters->codec_id;
  if (!TsWriter::Carries(videoCodec)) {
    Complain(std::string("MPEG-TS cannot carry ") +
             avcodec_get_name(videoCodec) + " video");
    return ExitFailed;
  }
  if (source->Audio() != nullptr) {
    const AVCodecID audioCodec = source->Audio()->parameters->codec_id;
    if (!TsWriter::Carries(audioCodec)) {
      std::fprintf(stderr,
                   "livemedia-relay: note: MPEG-TS cannot carry %s audio; "
                   "relaying the video alone\n",
                   avcodec_get_name(audioCodec));
      source->DropAudio();
    }
  }
  std::vector<const SourceStream*> streams{&source->Video()};
  if (source->Audio() != nullptr) streams.push_back(source->Audio());
  std::unique_ptr<TsWriter> live = TsWriter::Open(options_.out, streams, error);
  if (!live) {
    Complain(error);
    return ExitFailed;
  }
  videoIndex_ = source->Video().inputIndex;
  videoId_ = {CreateGuid(), static_cast<uint8_t>(videoIndex_)};
  if (source->Audio() != nullptr) {
    audioId_ = {CreateGuid(), static_cast<uint8_t>(source->Audio()->inputIndex)};
  }

  RelayOutput output(std::move(live), streams);
  output_ = &output;
  if (service_.Create() != Ok) {
    Complain("the live media service cannot be created");
    return ExitFailed;
  }
  service_.SetObserver(&output);
  if (service_.Start() != Ok) {
    Complain("the live media service does not start");
    return ExitFailed;
  }

  bool ok = PushAll(*source, error);
  service_.Stop();
  service_.SetObserver(nullptr);
  std::string outputError;
  const bool written = output.Finish(outputError);
  if (ok && !written) {
    error = outputError;
    ok = false;
  }
  if (!ok) {
    Complain(error);
    return ExitFailed;
  }
  PrintSummary(output.Summaries());
  return ExitDone;
}

bool Relay::PushAll(MediaSource& source, std::string& error) {
  PacketHandle packet(av_packet_alloc());
  if (!packet) {
    error = "out of memory";
    return false;
  }
  size_t nextJoin = 0;
  for (;;) {
    const int next = source.Next(packet.get(), error);
    if (next < 0) return false;
    if (next == 0) break;
    if (packet->stream_index == videoIndex_) {
      const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts
                                                          : packet->dts;
      const double mediaTime = stamp == AV_NOPTS_VALUE
                                   ? 0.0
                                   : Seconds(stamp, packet->time_base) -
                                         source.StartSeconds();
      while (nextJoin < options_.joins.size() &&
             mediaTime >= options_.joins[nextJoin].seconds) {
        if (!JoinNow(options_.joins[nextJoin++], error)) return false;
      }
    }
    const bool pushed = Push(*packet, error);
    av_packet_unref(packet.get());
    if (!pushed) return false;
  }
  for (; nextJoin < options_.joins.size(); ++nextJoin) {
    std::fprintf(stderr,
                 "livemedia-relay: note: the input ends before %s s; no "
                 "join file for it\n",
                 options_.joins[nextJoin].label.c_str());
  }
  if (!output_->WaitDelivered(pushed_, DeliveryLimit)) {
    error = "the service did not hand on every packet it accepted";
    return false;
  }
  return true;
}

bool Relay::Push(const AVPacket& packet, std::string& error) {
  if (options_.realtime) Pace(packet);
  if (packet.size < 0 ||
      static_cast<uint64_t>(packet.size) >
          std::numeric_limits<uint32_t>::max() - StreamHeaderSize) {
    error = "a packet is too large to relay";
    return false;
  }
  const bool video = packet.stream_index == videoIndex_;
  RelayTiming timing;
  timing.sequence = pushed_;
  timing.inputIndex = static_cast<uint16_t>(packet.stream_index);
  timing.keyFrame = (packet.flags & AV_PKT_FLAG_KEY) != 0;
  timing.pts = packet.pts == AV_NOPTS_VALUE ? UnknownTimestamp : packet.pts;
  timing.dts = packet.dts == AV_NOPTS_VALUE ? UnknownTimestamp : packet.dts;
  timing.duration = packet.duration;
  timing.timeBaseNumerator = packet.time_base.num;
  timing.timeBaseDenominator = packet.time_base.den;
  std::vector<unsigned char> bytes = BuildRelayPacket(
      video ? VideoKind : AudioKind, video ? videoId_ : audioId_, timing,
      packet.data, static_cast<size_t>(packet.size));
  Stream* stream = reinterpret_cast<Stream*>(bytes.data());
  for (unsigned int attempt = 0;; ++attempt) {
    const int result = service_.PushStream(stream);
    if (result == Ok) break;
    if (result != QueueFull) {
      error = "the service refused a packet with code " +
              std::to_string(result);
      return false;
    }
    // The stream's intake is full until the worker's next pass, which is
    // usually a few microseconds away; sleep only if it takes longer.
    if (attempt < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  ++pushed_;
  return true;
}

bool Relay::JoinNow(const JoinPoint& point, std::string& error) {
  // Everything pushed before the point reaches the group first, so that the
  // join is the same on every run instead of depending on how far the
  // worker happens to be.
  if (!output_->WaitDelivered(pushed_, DeliveryLimit)) {
    error = "the service did not hand on every packet it accepted";
    return false;
  }
  StreamList group;
  const int result = service_.GetBufferedVideoStream(videoId_, group);
  if (result == OutOfMemory) {
    error = "out of memory while fetching the group for the join at " +
            point.label + " s";
    return false;
  }
  // StreamNotFound and NoData: nothing to fetch yet; the joiner starts with
  // the live flow.
  output_->Join(FolderOf(options_.out) + "join-" + point.label + ".ts", group);
  return true;
}

void Relay::Pace(const AVPacket& packet) {
  const int64_t stamp = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  if (stamp == AV_NOPTS_VALUE) return;
  const double at = Seconds(stamp, packet.time_base);
  if (!paced_) {
    paced_ = true;
    paceStart_ = std::chrono::steady_clock::now();
    paceOrigin_ = at;
    return;
  }
  const double offset = at - paceOrigin_;
  if (offset <= 0) return;
  std::this_thread::sleep_until(
      paceStart_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(offset)));
}

void Relay::PrintSummary(const std::vector<OutputSummary>& summaries) const {
  std::printf("pushed %llu packets\n",
              static_cast<unsigned long long>(pushed_));
  for (const OutputSummary& summary : summaries) {
    std::printf("%s: %llu video, %llu audio packets", summary.path.c_str(),
                static_cast<unsigned long long>(summary.videoPackets),
                static_cast<unsigned long long>(summary.audioPackets));
    if (&summary != &summaries.front()) {
      std::printf(" (group of %llu fetched at the join)",
                  static_cast<unsigned long long>(summary.groupPackets));
    }
    std::printf("\n");
  }
}

}  // namespace
}  // namespace relay
}  // namespace Halvex

int main(int argc, char** argv) {
  using namespace Halvex::relay;
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    Complain(error + " (see --help)");
    return ExitUsage;
  }
  if (options.help) {
    std::fputs(Usage, stdout);
    return ExitDone;
  }
  InstallLogHook(options.verbose);
  return Relay(options).Run();
}
