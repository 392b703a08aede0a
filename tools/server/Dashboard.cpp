/*
 * Fills the built-in dashboard page on the server. RenderDashboard copies the page, builds a Card
 * for each stream and puts the cards where StreamsMarker stands; with no streams it also unhides
 * the empty notice. The markers must match the page's text byte for byte, since Replace leaves the
 * text alone when it finds no match.
 */
#include "Dashboard.h"

#include <cstdio>
#include <string_view>

#include "Assets.h"
#include "StatusPages.h"

namespace Halvex {
namespace Server {
namespace {

constexpr std::string_view StreamsMarker = "<!--streams-->";
constexpr std::string_view EmptyHidden =
    "<p id=\"empty\" role=\"status\" hidden>";
constexpr std::string_view EmptyShown = "<p id=\"empty\" role=\"status\">";
// The snapshots' width on the cards.
constexpr int CardWidth = 320;

void Replace(std::string& text, std::string_view what, std::string_view with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

// Only `value` is escaped here; label and field go in raw, so they must be plain literals.
std::string Field(const char* label, const char* field,
                  const std::string& value) {
  return std::string("      <dt>") + label + "</dt><dd data-field=\"" + field +
         "\">" + HtmlEscape(value) + "</dd>\n";
}

std::string Card(const HubFigures& s) {
  const std::string name = HtmlEscape(s.name);
  std::string card = "<article class=\"card\" data-name=\"" + name + "\">\n";
  card += "  <a class=\"shot\" href=\"/watch/" + name + "\"><img alt=\"\"";
  // Without a key frame the img gets no src. With one, a new keyFrameSequence makes a new URL, so
  // a browser does not show its cached copy of an older snapshot.
  if (s.hasKeyFrame) {
    card += " src=\"/live/" + name + ".jpg?w=" + std::to_string(CardWidth) +
            "&amp;g=" + std::to_string(s.keyFrameSequence) + "\"";
  }
  card += "></a>\n";
  card += "  <div class=\"info\">\n    <h2><a href=\"/watch/" + name + "\">" +
          name + "</a></h2>\n    <dl>\n";
  // Two ints take at most 11 characters each, so 32 bytes hold both with the x and the terminator.
  char size[32];
  std::snprintf(size, sizeof size, "%dx%d", s.media.width, s.media.height);
  card += Field("video", "video", s.media.videoCodec + " " + size);
  card += Field("bitrate in", "bitrate", FormatBitrate(s.bitrateIn));
  card += Field("viewers", "viewers", std::to_string(s.viewers));
  card += Field("uptime", "uptime", FormatUptime(s.uptimeSeconds));
  card += Field("protocol", "protocol", ProtocolName(s.protocol));
  card += "    </dl>\n  </div>\n</article>\n";
  return card;
}

}  // namespace

std::string FormatBitrate(uint64_t bitsPerSecond) {
  char text[32];
  if (bitsPerSecond >= 1000000) {
    std::snprintf(text, sizeof text, "%.1f Mbit/s",
                  static_cast<double>(bitsPerSecond) / 1e6);
  } else {
    // Adding 500 rounds to the nearest: 850600 gives "851 kbit/s".
    std::snprintf(
        text, sizeof text, "%llu kbit/s",
        static_cast<unsigned long long>((bitsPerSecond + 500) / 1000));
  }
  return text;
}

std::string FormatUptime(double seconds) {
  // Negative and NaN values fail the test and count as 0.
  const long long whole = seconds > 0 ? static_cast<long long>(seconds) : 0;
  char text[32];
  if (whole >= 3600) {
    // For 3723 seconds: 3723 / 3600 = 1, 62 % 60 = 2 and 3723 % 60 = 3, so "1:02:03".
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600,
                  whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

std::string RenderDashboard(const std::vector<HubFigures>& streams) {
  const Asset* page = FindAsset("dashboard.html");
  // If the page is not among the built-in files, RenderIndex answers with the same streams.
  if (page == nullptr) return RenderIndex(streams);
  std::string out(reinterpret_cast<const char*>(page->data), page->size);
  std::string cards;
  for (const HubFigures& s : streams) cards += Card(s);
  Replace(out, StreamsMarker, cards);
  if (streams.empty()) Replace(out, EmptyHidden, EmptyShown);
  return out;
}

}  // namespace Server
}  // namespace Halvex
