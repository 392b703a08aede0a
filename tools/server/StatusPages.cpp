/*
 * Renders the server's figures as text: JSON and an HTML list for the live streams, JSON and a
 * metric for the names still being decided, and the Prometheus metrics page. The functions work
 * from the figures and counters they are given, apart from the log's own count of dropped lines,
 * and keep nothing between calls. RenderMetrics has Metric, ByProtocol and RefusalsAndHooks append
 * to one string, so the order of its calls is the order of the page.
 */
#include "StatusPages.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "ServerLog.h"

namespace Halvex {
namespace Server {
namespace {

// One family with one sample, in the Prometheus text format: a HELP line, a TYPE line, then for
// instance "livemedia_streams 3". The help text goes in unescaped, so it must hold no line break
// or backslash.
void Metric(std::string& out, const char* name, const char* type,
            const char* help, uint64_t value) {
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " " + type + "\n";
  out += std::string(name) + " " + std::to_string(value) + "\n";
}

// One family with a sample per protocol, every one present from the start.
void ByProtocol(std::string& out, const char* name, const char* type,
                const char* help, const std::atomic<uint64_t>* values) {
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " " + type + "\n";
  // values must point to at least Protocols counters in the order of the enum, since the index
  // serves both as Protocol and as offset.
  for (int i = 0; i < ServerCounters::Protocols; ++i) {
    out += std::string(name) + "{protocol=\"" +
           ProtocolName(static_cast<Protocol>(i)) + "\"} " +
           std::to_string(values[i].load()) + "\n";
  }
}

}  // namespace

std::string RenderStreamsJson(const std::vector<HubFigures>& streams) {
  // An explicit array prints as [] when nothing is live; a default json value would print as null.
  nlohmann::json list = nlohmann::json::array();
  for (const HubFigures& s : streams) {
    // nlohmann::json makes an object of a braced list whose items are all pairs starting with a
    // string, which is what the nested braces rely on. Audio and key_frame turn null when there is
    // none, so the fields themselves stay in place.
    nlohmann::json entry = {
        {"name", s.name},
        {"video",
         {{"codec", s.media.videoCodec},
          {"width", s.media.width},
          {"height", s.media.height}}},
        {"audio", s.media.audioCodec.empty()
                      ? nlohmann::json(nullptr)
                      : nlohmann::json{{"codec", s.media.audioCodec}}},
        {"bitrate_in", s.bitrateIn},
        {"bytes_in", s.bytesIn},
        {"viewers", s.viewers},
        {"group",
         {{"packets", s.groupPackets},
          {"ms", s.groupMs},
          {"key_frame", s.hasKeyFrame ? nlohmann::json(s.keyFrameSequence)
                                      : nlohmann::json(nullptr)}}},
        {"uptime_seconds", s.uptimeSeconds},
        {"source", s.pulled ? "origin" : "publisher"},
        {"protocol", ProtocolName(s.protocol)},
        {"awaiting_publisher", s.awaitingPublisher},
    };
    list.push_back(std::move(entry));
  }
  return nlohmann::json{{"streams", list}}.dump(2) + "\n";
}

// Returns a json value rather than text, so that the caller can set it into a larger document.
nlohmann::json DecidingJson(const std::vector<HubFigures>& deciding) {
  nlohmann::json list = nlohmann::json::array();
  for (const HubFigures& s : deciding) {
    list.push_back({{"name", s.name},
                    {"protocol", ProtocolName(s.protocol)},
                    {"source", s.pulled ? "origin" : "publisher"},
                    {"seconds", s.uptimeSeconds}});
  }
  return list;
}

// A complete family of its own that RenderMetrics does not include; it ends in a line break, so
// further metrics can follow it directly.
std::string RenderDecidingMetric(size_t deciding) {
  return "# HELP livemedia_streams_deciding Publishes and edge pulls that hold "
         "a "
         "name and are still being decided.\n"
         "# TYPE livemedia_streams_deciding gauge\n"
         "livemedia_streams_deciding " +
         std::to_string(deciding) + "\n";
}

namespace {

// The refusals by reason and the publish hooks' calls by result.
void RefusalsAndHooks(std::string& out, const ServerCounters& counters) {
  out += "# HELP livemedia_refusals_total Requests refused, by reason.\n";
  out += "# TYPE livemedia_refusals_total counter\n";
  // Count bounds the loop, so a reason added before it appears here without a change, given a slot
  // in refusals and a name in RefusalName.
  for (int i = 0; i < static_cast<int>(Refusal::Count); ++i) {
    out += std::string("livemedia_refusals_total{reason=\"") +
           RefusalName(static_cast<Refusal>(i)) + "\"} " +
           std::to_string(counters.refusals[i].load()) + "\n";
  }
  out +=
      "# HELP livemedia_publish_hook_calls_total Publish hook calls, by hook "
      "and result.\n";
  out += "# TYPE livemedia_publish_hook_calls_total counter\n";
  // The labels are written out in full, with their quotes, and go between the braces as they
  // stand. A new result needs a line here to be shown.
  const std::pair<const char*, const std::atomic<uint64_t>*> hooks[] = {
      {"hook=\"on_publish\",result=\"allowed\"", &counters.hookAllowed},
      {"hook=\"on_publish\",result=\"refused\"", &counters.hookRefused},
      {"hook=\"on_publish\",result=\"failed\"", &counters.hookFailed},
      {"hook=\"on_publish_done\",result=\"told\"", &counters.hookDoneTold},
      {"hook=\"on_publish_done\",result=\"failed\"", &counters.hookDoneFailed},
  };
  for (const auto& hook : hooks) {
    out += std::string("livemedia_publish_hook_calls_total{") + hook.first +
           "} " + std::to_string(hook.second->load()) + "\n";
  }
}

}  // namespace

std::string RenderMetrics(const ServerCounters& counters,
                          const std::vector<HubFigures>& streams) {
  std::string out;
  uint64_t viewers = 0;
  // Summed from the same figures as the stream count, not read from a counter: streams with 2 and
  // 5 viewers give 7. The counters below are loaded one by one, so values on a page can be a
  // moment apart.
  for (const HubFigures& s : streams) viewers += s.viewers;
  Metric(out, "livemedia_streams", "gauge", "Live streams.", streams.size());
  Metric(out, "livemedia_viewers", "gauge",
         "Viewers attached to a live stream.", viewers);
  Metric(out, "livemedia_connections", "gauge", "Open HTTP connections.",
         counters.connections.load());
  Metric(out, "livemedia_bytes_in_total", "counter",
         "MPEG-TS body bytes received from publishers and origins.",
         counters.bytesIn.load());
  Metric(out, "livemedia_bytes_out_total", "counter",
         "Stream bytes sent to viewers.", counters.bytesOut.load());
  Metric(out, "livemedia_viewers_total", "counter", "Viewers that joined.",
         counters.viewersTotal.load());
  Metric(out, "livemedia_publishes_total", "counter",
         "Publishes and edge pulls that started.",
         counters.publishesTotal.load());
  Metric(out, "livemedia_viewers_cut_slow_total", "counter",
         "Viewers cut because their send queue passed its bound.",
         counters.viewersCutSlow.load());
  Metric(out, "livemedia_dropped_packets_total", "counter",
         "Incoming packets dropped: corrupt, above --max-frame, refused by "
         "the muxer, or not taken by the service.",
         counters.droppedPackets.load());
  Metric(out, "livemedia_dropped_oversize_frames_total", "counter",
         "Incoming access units dropped because they were above --max-frame.",
         counters.oversizeFrames.load());
  ByProtocol(out, "livemedia_protocol_connections", "gauge",
             "Open connections, by protocol.", counters.connectionsBy);
  ByProtocol(out, "livemedia_protocol_bytes_in_total", "counter",
             "Source bytes received from publishers and origins, by protocol.",
             counters.bytesInBy);
  ByProtocol(out, "livemedia_protocol_refusals_total", "counter",
             "Requests refused, by protocol.", counters.refusalsBy);
  RefusalsAndHooks(out, counters);
  Metric(out, "livemedia_log_lines_dropped_total", "counter",
         "Log lines dropped because standard error was not read.",
         LogLinesDropped());
  return out;
}

// Goes over the input once, so the '&' of an entity it writes is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Both kinds of quote are covered, so the result also fits inside a quoted
// attribute.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderIndex(const std::vector<HubFigures>& streams) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Live streams</title>\n</head>\n<body>\n<h1>Live streams</h1>\n";
  if (streams.empty()) {
    out += "<p>No stream is live.</p>\n";
  } else {
    out += "<ul>\n";
    for (const HubFigures& s : streams) {
      // Escaped once and used twice, inside the quoted href and as the link's text.
      const std::string name = HtmlEscape(s.name);
      // Two 32-bit ints take at most 11 characters each, so with the x and the terminator 24 bytes
      // would do.
      char size[64];
      std::snprintf(size, sizeof size, "%dx%d", s.media.width, s.media.height);
      out += "<li><a href=\"/watch/" + name + "\">" + name + "</a> " +
             HtmlEscape(s.media.videoCodec) + " " + size + ", " +
             std::to_string(s.viewers) + " watching</li>\n";
    }
    out += "</ul>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace Server
}  // namespace Halvex
