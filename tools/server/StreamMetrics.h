// StreamMetrics: the per-stream series of /metrics, labelled
// {stream="NAME",protocol="..."}: bytes in and out, viewers now and in
// total, viewers cut, the measured key-frame interval and frame rate, and
// the packets the ingest dropped, by reason.
//
// Each publish (or edge pull) takes its StreamStats with Begin and hands it
// to whoever counts: the ingest, the viewers' sessions, and the hub, which
// feeds it every packet as a PacketTap so that it measures what viewers
// get. End marks it ended; its series stay, live = 0, for the linger time
// (so that a scrape sees the last figures), then go. A new publish of the
// name with the same protocol within that time continues the same series,
// so counters never go back. The series are capped: at the cap, the
// longest-ended series goes first; with every series live (only if the cap
// is below the stream limit) a new stream is counted but not shown.
//
// Every family is shown, with HELP and TYPE, even with no series.
//
// Thread-safety: every operation may be called from any thread; StreamStats
// counters are atomics, and its meter takes a lock of its own (Live comes
// from the service's worker and never blocks for long).

#ifndef HALVEX_TOOLS_SERVER_STREAM_METRICS_H_
#define HALVEX_TOOLS_SERVER_STREAM_METRICS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "PacketTap.h"

namespace Halvex {
namespace Server {

// Why the ingest dropped a packet of the source.
enum class IngestDrop {
  BeforeKeyFrame,  // video before the first key frame
  Corrupt,         // the demuxer marked it corrupt
  AfterLoss,       // video after a lost one, up to the next key frame
  MuxerRefused,  // the muxer (timestamps going backwards) or its filter refused
                 // it
  IntakeFull,    // the service did not take it in time
  CutOff,        // the rest of a body that broke off mid-packet
  Count,
};
const char* IngestDropName(IngestDrop reason);

// Frame rate and key-frame interval from the decoding times of the video
// packets, as they are forwarded.
class FrameMeter {
 public:
  // The frame rate is measured over at most this many frames.
  static constexpr size_t Window = 64;

  void Video(bool keyFrame, int64_t dts90k);
  double FramesPerSecond() const;
  double KeyFrameIntervalSeconds() const { return keyFrameInterval_; }

 private:
  std::deque<int64_t> recent_;
  int64_t lastKeyFrame_ = UnknownTime;
  double keyFrameInterval_ = 0;
};

class StreamStats final : public PacketTap {
 public:
  StreamStats(std::string name, std::string protocol)
      : name_(std::move(name)), protocol_(std::move(protocol)) {}

  const std::string& Name() const { return name_; }
  const std::string& Protocol() const { return protocol_; }

  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> viewers{0};  // now
  std::atomic<uint64_t> viewersTotal{0};
  std::atomic<uint64_t> viewersCutSlow{0};
  std::atomic<uint64_t> viewersKicked{0};  // ended by the control API
  std::atomic<uint64_t> dropped[static_cast<int>(IngestDrop::Count)] = {};

  void Drop(IngestDrop reason) {
    dropped[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed);
  }

  void Live(const SharedPacket& packet) override;
  void End() override {}

  double FramesPerSecond() const;
  double KeyFrameIntervalSeconds() const;
  // Forgets the measurements: an ended stream has no rate.
  void ResetMeter();

 private:
  const std::string name_;
  const std::string protocol_;
  mutable std::mutex meterMutex_;
  FrameMeter meter_;  // guarded by meterMutex_
};

class StreamMetrics {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `maxSeries` streams' series; an ended stream's stay `linger`.
  StreamMetrics(size_t maxSeries, Clock::duration linger);

  // The stats of a stream that starts; never null.
  std::shared_ptr<StreamStats> Begin(const std::string& name,
                                     const std::string& protocol);
  // The stream ended; its series go `linger` after `now`.
  void End(const std::shared_ptr<StreamStats>& stats,
           Clock::time_point now = Clock::now());

  // Every family, in the Prometheus text format, with the series that have
  // not lingered past `now`.
  std::string Render(Clock::time_point now = Clock::now());
  size_t Series();

 private:
  struct Entry {
    std::shared_ptr<StreamStats> stats;
    bool live = true;
    Clock::time_point ended;
  };
  void Prune(Clock::time_point now);

  const size_t maxSeries_;
  const Clock::duration linger_;
  std::mutex mutex_;
  // By (name, protocol): the order the series are shown in.
  std::map<std::pair<std::string, std::string>, Entry>
      entries_;  // guarded by mutex_
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_STREAM_METRICS_H_
