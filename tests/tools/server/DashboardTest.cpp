/*
 * Checks the dashboard's HTML by searching the rendered page for exact fragments, so a change of
 * markup or attribute order shows up here. Stream() supplies the same figures under different
 * names, and the tests vary only the name and the key frame. The number formats are also checked
 * on their own, at the values where rounding or units change.
 */
#include "Dashboard.h"

#include <gtest/gtest.h>

#include <string>

namespace Halvex {
namespace Server {
namespace {

bool Has(const std::string& page, const std::string& part) {
  return page.find(part) != std::string::npos;
}

// Leaves the key frame fields at their defaults; a test that wants a snapshot sets them.
HubFigures Stream(const std::string& name) {
  HubFigures figures;
  figures.name = name;
  figures.media = MediaInfo{"h264", 640, 360, "aac"};
  figures.bitrateIn = 1234567;
  figures.viewers = 3;
  figures.uptimeSeconds = 3723.9;
  figures.protocol = Protocol::Srt;
  return figures;
}

TEST(Dashboard, SaysSoWhenNothingIsLive) {
  const std::string page = RenderDashboard({});
  EXPECT_TRUE(
      Has(page, "<p id=\"empty\" role=\"status\">No stream is live.</p>"));
  EXPECT_FALSE(Has(page, "<article"));
  EXPECT_TRUE(Has(page, "src=\"/assets/dashboard.js\""));
}

TEST(Dashboard, RendersOneEscapedCardPerStreamWithItsFigures) {
  HubFigures pending = Stream("cam2");  // no key frame yet: no snapshot
  HubFigures odd = Stream("a<b\"c");
  odd.hasKeyFrame = true;
  odd.keyFrameSequence = 42;
  const std::string page = RenderDashboard({odd, pending});
  EXPECT_TRUE(Has(page, "<p id=\"empty\" role=\"status\" hidden>"));
  EXPECT_TRUE(
      Has(page, "<article class=\"card\" data-name=\"a&lt;b&quot;c\">"));
  EXPECT_FALSE(Has(page, "a<b"));
  // The snapshot's address carries the key frame's sequence, 42, as g, so a new key frame gives a
  // new address. The & between the parameters is escaped as well.
  EXPECT_TRUE(Has(
      page, "<img alt=\"\" src=\"/live/a&lt;b&quot;c.jpg?w=320&amp;g=42\">"));
  EXPECT_TRUE(
      Has(page, "<a class=\"shot\" href=\"/watch/cam2\"><img alt=\"\"></a>"));
  // Both streams share these figures, so a match proves the field is on the page, not on which
  // card.
  for (const char* field : {"<dd data-field=\"video\">h264 640x360</dd>",
                            "<dd data-field=\"bitrate\">1.2 Mbit/s</dd>",
                            "<dd data-field=\"viewers\">3</dd>",
                            "<dd data-field=\"uptime\">1:02:03</dd>",
                            "<dd data-field=\"protocol\">srt</dd>"}) {
    EXPECT_TRUE(Has(page, field)) << field;
  }
}

TEST(Dashboard, FormatsBitratesAndUptimesAsThePageDoes) {
  // The unit is chosen before rounding: 999999 is below a million, so it stays in kbit/s and
  // rounds up to 1000. 499 is 0.499 kbit/s and rounds down to 0.
  const struct {
    uint64_t bits;
    const char* text;
  } bitrates[] = {{0, "0 kbit/s"},         {499, "0 kbit/s"},
                  {850400, "850 kbit/s"},  {999999, "1000 kbit/s"},
                  {1000000, "1.0 Mbit/s"}, {25340000, "25.3 Mbit/s"}};
  for (const auto& c : bitrates)
    EXPECT_EQ(FormatBitrate(c.bits), c.text) << c.bits;
  // Fractions are cut, not rounded, and a negative uptime shows as zero. 754 is 12 * 60 + 34, with
  // no hours field; hours are not folded into days, so 360000 gives 100.
  const struct {
    double seconds;
    const char* text;
  } uptimes[] = {{-1, "0:00"},
                 {7.9, "0:07"},
                 {754, "12:34"},
                 {3723, "1:02:03"},
                 {360000, "100:00:00"}};
  for (const auto& c : uptimes)
    EXPECT_EQ(FormatUptime(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
