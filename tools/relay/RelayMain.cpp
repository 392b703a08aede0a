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
#include "RelayOptions.h"
#include "RelayOutput.h"
#include "RelayPacket.h"
#include "ToolCommandLine.h"
#include "TsWriter.h"

namespace Halvex {
namespace Relay {
namespace {

constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// How long the producer waits for the service to hand on what it accepted
// before it gives the run up: far above any real delay, it only turns a
// hang into a diagnosis.
constexpr std::chrono::milliseconds DeliveryLimit{10000};

void Complain(const std::string& message) {
  std::fprintf(stderr, "livemedia-relay: %s\n", message.c_str());
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

double Seconds(int64_t value, AVRational timeBase) {
  return static_cast<double>(value) * av_q2d(timeBase);
}

// The relay of one input; Run returns the exit status.
class RelayRun {
 public:
  explicit RelayRun(const RelayOptions& options) : options_(options) {}

  int Run();

 private:
  // Pushes every packet of `source`, joining at the join points on the
  // way, and waits until the service has handed all of them on.
  bool PushAll(MediaSource& source, std::string& error);
  bool Push(const AVPacket& packet, std::string& error);
  bool JoinNow(const JoinPoint& point, std::string& error);
  void Pace(const AVPacket& packet);
  void PrintSummary(const std::vector<OutputSummary>& summaries) const;
  // Ends a failed run: closes and removes the partial output files, says
  // why in one line, and returns the exit status.
  int Abandon(RelayOutput& output, const std::string& error,
              bool finished = false);

  // Where a join happened: on the video's clock and on the input's.
  struct JoinTime {
    double video = 0;
    double input = 0;
  };

  const RelayOptions& options_;
  LiveMediaService service_;
  StreamId videoId_{};
  StreamId audioId_{};
  int videoIndex_ = -1;
  uint64_t pushed_ = 0;
  RelayOutput* output_ = nullptr;
  bool paced_ = false;
  std::chrono::steady_clock::time_point paceStart_;
  double paceOrigin_ = 0;
  bool hasVideoOrigin_ = false;
  double videoOrigin_ = 0;           // the first video packet's time
  double videoOriginInInput_ = 0;    // the same, from the input's start
  std::vector<JoinTime> joinTimes_;  // in the order of the joins
};

int RelayRun::Run() {
  std::string error;
  std::unique_ptr<MediaSource> source =
      MediaSource::Open(options_.input, error);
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
    audioId_ = {CreateGuid(),
                static_cast<uint8_t>(source->Audio()->inputIndex)};
  }

  RelayOutput output(std::move(live), streams);
  output_ = &output;
  if (service_.Create() != Ok) {
    return Abandon(output, "the live media service cannot be created");
  }
  service_.SetObserver(&output);
  if (service_.Start() != Ok) {
    service_.SetObserver(nullptr);
    return Abandon(output, "the live media service does not start");
  }

  bool ok = PushAll(*source, error);
  service_.Stop();
  service_.SetObserver(nullptr);
  if (!ok) return Abandon(output, error);
  std::string outputError;
  if (!output.Finish(outputError)) return Abandon(output, outputError, true);
  PrintSummary(output.Summaries());
  return ExitDone;
}

int RelayRun::Abandon(RelayOutput& output, const std::string& error,
                      bool finished) {
  // The files hold only part of the run: a player would take them for the
  // whole. Finish closes them (its own error adds nothing to the first).
  std::string ignored;
  if (!finished) output.Finish(ignored);
  size_t removed = 0;
  for (const OutputSummary& summary : output.Summaries()) {
    if (std::remove(summary.path.c_str()) == 0) ++removed;
  }
  Complain(removed == 0 ? error : error + "; removed the partial output files");
  return ExitFailed;
}

bool RelayRun::PushAll(MediaSource& source, std::string& error) {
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
      const int64_t stamp =
          packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      // Join points are on the video's clock: from the first video
      // packet's time, whichever stream the container starts with.
      double videoTime = 0.0;
      double inputTime = 0.0;
      if (stamp != AV_NOPTS_VALUE) {
        const double at = Seconds(stamp, packet->time_base);
        if (!hasVideoOrigin_) {
          hasVideoOrigin_ = true;
          videoOrigin_ = at;
          videoOriginInInput_ = at - source.StartSeconds();
        }
        videoTime = at - videoOrigin_;
        inputTime = at - source.StartSeconds();
      }
      while (nextJoin < options_.joins.size() &&
             videoTime >= options_.joins[nextJoin].seconds) {
        joinTimes_.push_back({videoTime, inputTime});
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

bool RelayRun::Push(const AVPacket& packet, std::string& error) {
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
      error =
          "the service refused a packet with code " + std::to_string(result);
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

bool RelayRun::JoinNow(const JoinPoint& point, std::string& error) {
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

void RelayRun::Pace(const AVPacket& packet) {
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
      paceStart_ +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(offset)));
}

void RelayRun::PrintSummary(const std::vector<OutputSummary>& summaries) const {
  std::printf(
      "pushed %llu packets; join points are seconds after the first "
      "video packet, which is at %.3f s of the input\n",
      static_cast<unsigned long long>(pushed_), videoOriginInInput_);
  for (size_t i = 0; i < summaries.size(); ++i) {
    const OutputSummary& summary = summaries[i];
    std::printf("%s: %llu video, %llu audio packets", summary.path.c_str(),
                static_cast<unsigned long long>(summary.videoPackets),
                static_cast<unsigned long long>(summary.audioPackets));
    if (i != 0) {
      std::printf(" (group of %llu fetched at the join",
                  static_cast<unsigned long long>(summary.groupPackets));
      if (i - 1 < joinTimes_.size()) {
        std::printf(
            ", %.3f s after the first video packet, %.3f s of the "
            "input",
            joinTimes_[i - 1].video, joinTimes_[i - 1].input);
      }
      std::printf(")");
    }
    std::printf("\n");
  }
}

}  // namespace
}  // namespace Relay
}  // namespace Halvex

int main(int argc, char** argv) {
  using namespace Halvex::Relay;
  RelayOptions options;
  std::string error;
  if (!ParseRelayOptions(argc, argv, options, error)) {
    std::fputs(Halvex::Cli::ErrorText("livemedia-relay", error).c_str(),
               stderr);
    return ExitUsage;
  }
  if (options.help) {
    std::fputs(RelayUsage(), stdout);
    return ExitDone;
  }
  if (options.version) {
    std::fputs(Halvex::Cli::VersionText("livemedia-relay").c_str(), stdout);
    return ExitDone;
  }
  InstallLogHook(options.verbose);
  return RelayRun(options).Run();
}
