/*
 * Keeps per-stream figures under a name and protocol, and writes them as Prometheus text. Begin
 * hands out a StreamStats that the stream's hub and others update directly; as a tap it also times
 * video packets through FrameMeter. End marks the series as ended but keeps it for the linger
 * time, so that a returning source continues its totals. Render copies the list under the
 * registry's mutex and formats after releasing it, while each meter has a mutex of its own.
 */
#include "StreamMetrics.h"

#include <functional>
#include <vector>

#include "MetricsText.h"

namespace Halvex {
namespace Server {

// The names become the reason label in the metrics, so changing one starts a new series for
// whoever reads them. Count is only the bound of the loop over reasons and falls through to
// "unknown".
const char* IngestDropName(IngestDrop reason) {
  switch (reason) {
    case IngestDrop::BeforeKeyFrame: return "before_key_frame";
    case IngestDrop::Corrupt: return "corrupt";
    case IngestDrop::AfterLoss: return "after_loss";
    case IngestDrop::MuxerRefused: return "muxer_refused";
    case IngestDrop::IntakeFull: return "intake_full";
    case IngestDrop::CutOff: return "cut_off";
    case IngestDrop::Count: break;
  }
  return "unknown";
}

// Feeds on decoding times in 90 kHz ticks and keeps recent_ strictly rising, on which
// FramesPerSecond relies.
void FrameMeter::Video(bool keyFrame, int64_t dts90k) {
  if (dts90k == UnknownTime) return;
  if (!recent_.empty() && dts90k <= recent_.back()) {
    // Time went back (or stood): what came before says nothing about now.
    recent_.clear();
    // Forgetting the last key frame avoids a negative interval across the jump. The interval
    // measured earlier remains until two key frames have followed.
    lastKeyFrame_ = UnknownTime;
  }
  recent_.push_back(dts90k);
  while (recent_.size() > Window) recent_.pop_front();
  if (keyFrame) {
    if (lastKeyFrame_ != UnknownTime) {
      // Key frames at 90000 and 270000 ticks give 2 s. The first key frame has nothing to measure
      // from and only sets the starting point.
      keyFrameInterval_ = static_cast<double>(dts90k - lastKeyFrame_) / 90000.0;
    }
    lastKeyFrame_ = dts90k;
  }
}

double FrameMeter::FramesPerSecond() const {
  // One time spans nothing. From two on the span is above zero, since Video admits only rising
  // times, so the division is sound.
  if (recent_.size() < 2) return 0;
  const double span = static_cast<double>(recent_.back() - recent_.front());
  // Counts the gaps, not the frames: times 0, 3000 and 6000 are two gaps over 6000 ticks, which
  // gives 30 frames per second.
  return static_cast<double>(recent_.size() - 1) * 90000.0 / span;
}

// The hub calls this with its own mutex held, so meterMutex_ is taken inside it. Code holding
// meterMutex_ must not call into the hub.
void StreamStats::Live(const SharedPacket& packet) {
  if (!packet || packet->kind != VideoKind) return;
  PacketMarks marks;
  if (!ReadMarks(packet.get(), marks)) return;
  std::lock_guard<std::mutex> hold(meterMutex_);
  meter_.Video(packet->frameType == KeyFrameType, marks.dts90k);
}

double StreamStats::FramesPerSecond() const {
  std::lock_guard<std::mutex> hold(meterMutex_);
  return meter_.FramesPerSecond();
}

double StreamStats::KeyFrameIntervalSeconds() const {
  std::lock_guard<std::mutex> hold(meterMutex_);
  return meter_.KeyFrameIntervalSeconds();
}

void StreamStats::ResetMeter() {
  std::lock_guard<std::mutex> hold(meterMutex_);
  meter_ = FrameMeter();
}

StreamMetrics::StreamMetrics(size_t maxSeries, Clock::duration linger)
    : maxSeries_(maxSeries), linger_(linger) {}

// A known name and protocol gets its old StreamStats back, so counters go on from where they stood
// when a source returns. A new pair may first have to push out an ended series.
std::shared_ptr<StreamStats> StreamMetrics::Begin(const std::string& name,
                                                  const std::string& protocol) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto key = std::make_pair(name, protocol);
  auto at = entries_.find(key);
  if (at != entries_.end()) {
    at->second.live = true;
    return at->second.stats;
  }
  if (entries_.size() >= maxSeries_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Looks for the series that ended longest ago; live ones are never pushed out.
      if (!it->second.live && (oldest == entries_.end() ||
                               it->second.ended < oldest->second.ended)) {
        oldest = it;
      }
    }
    // With every place taken by a live stream, the caller still gets working stats, but they are
    // not registered and so do not show up in Render.
    if (oldest == entries_.end())
      return std::make_shared<StreamStats>(name, protocol);
    entries_.erase(oldest);
  }
  Entry entry;
  entry.stats = std::make_shared<StreamStats>(name, protocol);
  std::shared_ptr<StreamStats> stats = entry.stats;
  entries_.emplace(std::move(key), std::move(entry));
  return stats;
}

void StreamMetrics::End(const std::shared_ptr<StreamStats>& stats,
                        Clock::time_point now) {
  if (!stats) return;
  // The pace of an ended stream means nothing, so the meter is cleared while the totals stay.
  stats->ResetMeter();
  std::lock_guard<std::mutex> hold(mutex_);
  auto at = entries_.find(std::make_pair(stats->Name(), stats->Protocol()));
  // The entry may have been pushed out and made anew for the same name and protocol. Comparing the
  // pointers keeps a stale End from marking the newer series as ended.
  if (at == entries_.end() || at->second.stats != stats) return;
  at->second.live = false;
  at->second.ended = now;
}

// Takes no lock itself: the caller must hold mutex_, as Render does. A series goes once it has
// been ended for linger_ or longer.
void StreamMetrics::Prune(Clock::time_point now) {
  for (auto at = entries_.begin(); at != entries_.end();) {
    const bool gone = !at->second.live && now - at->second.ended >= linger_;
    at = gone ? entries_.erase(at) : std::next(at);
  }
}

size_t StreamMetrics::Series() {
  std::lock_guard<std::mutex> hold(mutex_);
  return entries_.size();
}

namespace {

// Each stream, and whether it is live.
using ShownStreams = std::vector<std::pair<std::shared_ptr<StreamStats>, bool>>;

// The families beyond the counts: viewers cut, the stream's pace, and what
// the ingest dropped.
void AppendStreamHealth(std::string& out, const ShownStreams& shown,
                        const std::vector<std::string>& labels) {
  // Runs without the registry's mutex. labels[i] belongs to shown[i], so both lists must keep the
  // same length and order.
  const char* cut = "livemedia_stream_viewers_cut_total";
  AppendFamily(out, cut, "counter",
               "Viewers cut: slow (their send queue passed its bound) or "
               "kicked (by the control API).");
  for (size_t i = 0; i < shown.size(); ++i) {
    AppendSample(out, cut, labels[i] + ",reason=\"slow\"",
                 shown[i].first->viewersCutSlow.load());
    AppendSample(out, cut, labels[i] + ",reason=\"kicked\"",
                 shown[i].first->viewersKicked.load());
  }

  AppendFamily(out, "livemedia_stream_keyframe_interval_seconds", "gauge",
               "Decoding time between the last two key frames.");
  for (size_t i = 0; i < shown.size(); ++i) {
    AppendSample(out, "livemedia_stream_keyframe_interval_seconds", labels[i],
                 shown[i].first->KeyFrameIntervalSeconds());
  }
  AppendFamily(
      out, "livemedia_stream_frame_rate", "gauge",
      "Video frames per second of decoding time, over the last frames.");
  for (size_t i = 0; i < shown.size(); ++i) {
    AppendSample(out, "livemedia_stream_frame_rate", labels[i],
                 shown[i].first->FramesPerSecond());
  }

  const char* dropped = "livemedia_stream_ingest_dropped_packets_total";
  AppendFamily(out, dropped, "counter",
               "Source packets the ingest dropped, by reason.");
  for (size_t i = 0; i < shown.size(); ++i) {
    // Goes through the reasons by number, so dropped needs a slot for each value below Count, and
    // a new reason also needs its name in IngestDropName.
    for (int r = 0; r < static_cast<int>(IngestDrop::Count); ++r) {
      AppendSample(out, dropped,
                   labels[i] + ",reason=\"" +
                       IngestDropName(static_cast<IngestDrop>(r)) + "\"",
                   shown[i].first->dropped[r].load());
    }
  }
}

}  // namespace

std::string StreamMetrics::Render(Clock::time_point now) {
  ShownStreams shown;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Prune(now);
    shown.reserve(entries_.size());
    for (const auto& entry : entries_) {
      // The shared pointer keeps the stats alive after the lock is released, even if Begin removes
      // the entry meanwhile.
      shown.emplace_back(entry.second.stats, entry.second.live);
    }
  }
  std::vector<std::string> labels;
  labels.reserve(shown.size());
  for (const auto& s : shown) {
    // Built once and reused by every family. Name and protocol go through LabelValue because they
    // stand inside quotes.
    labels.push_back("stream=\"" + LabelValue(s.first->Name()) +
                     "\",protocol=\"" + LabelValue(s.first->Protocol()) + "\"");
  }

  std::string out;
  out.reserve(512 + shown.size() * 1024);
  using Value = std::function<uint64_t(const StreamStats&)>;
  // Writes a family's header once and then one sample per stream, which keeps the samples of a
  // family together as the text format asks.
  auto family = [&](const char* name, const char* type, const char* help,
                    const Value& value) {
    AppendFamily(out, name, type, help);
    for (size_t i = 0; i < shown.size(); ++i) {
      AppendSample(out, name, labels[i], value(*shown[i].first));
    }
  };
  AppendFamily(out, "livemedia_stream_live", "gauge",
               "1 while the stream is live, 0 in the minutes after it ended.");
  for (size_t i = 0; i < shown.size(); ++i) {
    AppendSample(out, "livemedia_stream_live", labels[i],
                 uint64_t{shown[i].second ? 1u : 0u});
  }
  family("livemedia_stream_bytes_in_total", "counter",
         "MPEG-TS body bytes received for the stream.",
         [](const StreamStats& s) { return s.bytesIn.load(); });
  family("livemedia_stream_bytes_out_total", "counter",
         "Stream bytes sent to the stream's viewers.",
         [](const StreamStats& s) { return s.bytesOut.load(); });
  family("livemedia_stream_viewers", "gauge", "Viewers attached now.",
         [](const StreamStats& s) { return s.viewers.load(); });
  family("livemedia_stream_viewers_total", "counter", "Viewers that joined.",
         [](const StreamStats& s) { return s.viewersTotal.load(); });

  AppendStreamHealth(out, shown, labels);
  return out;
}

}  // namespace Server
}  // namespace Halvex
