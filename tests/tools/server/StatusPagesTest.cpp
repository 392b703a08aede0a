/*
 * Checks the text of the metrics page and the JSON stream list by rendering them from figures
 * filled in by hand. The metrics are searched for exact sample lines, then given to promtool where
 * it is installed.
 */
#include "StatusPages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "TestClips.h"

namespace Halvex {
namespace Server {
namespace {

TEST(StatusPages,
     EveryProtocolHasItsSamplesFromTheStartAndPromtoolAcceptsThem) {
  ServerCounters counters;
  counters.Refuse(Refusal::Conflict, Protocol::Rtmp);
  counters.CountIn(Protocol::Srt, 1316);
  const std::string metrics = RenderMetrics(counters, {});
  // Nothing was counted for http, yet its samples must be there too.
  for (const char* family :
       {"livemedia_protocol_connections", "livemedia_protocol_bytes_in_total",
        "livemedia_protocol_refusals_total"}) {
    for (const char* protocol : {"http", "rtmp", "srt"}) {
      EXPECT_NE(metrics.find(std::string(family) + "{protocol=\"" + protocol +
                             "\"} "),
                std::string::npos)
          << family << " " << protocol;
    }
  }
  // The newline ends the value, so 10 would not match. The one Refuse call must show both here and
  // under its reason below.
  EXPECT_NE(
      metrics.find("livemedia_protocol_refusals_total{protocol=\"rtmp\"} 1\n"),
      std::string::npos);
  EXPECT_NE(metrics.find(
                "livemedia_protocol_bytes_in_total{protocol=\"srt\"} 1316\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("livemedia_refusals_total{reason=\"conflict\"} 1\n"),
            std::string::npos);

  // Skips only the promtool part; the checks above have already run.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no promtool";
  }
  const std::string path = testing::WorkPath("metrics.txt");
  testing::CommandOutput("mkdir -p '" HALVEX_SERVER_TEST_WORK "'");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(path) << metrics;
  int status = -1;
  const std::string said = testing::CommandOutput(
      "promtool check metrics < '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << said;
  // Warnings count as failures too, hence the 2>&1 above.
  EXPECT_EQ(said, "");
}

TEST(StatusPages, TheStreamListNamesEachSourcesProtocol) {
  HubFigures rtmp;
  rtmp.name = "cam1";
  rtmp.protocol = Protocol::Rtmp;
  // Its protocol is left at the default, which must be listed as http.
  HubFigures pulled;
  pulled.name = "cam2";
  pulled.pulled = true;
  // Must stay a copy: a reference would point into the parsed temporary, gone after this
  // statement.
  const auto list =
      nlohmann::json::parse(RenderStreamsJson({rtmp, pulled}))["streams"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["protocol"], "rtmp");
  EXPECT_EQ(list[0]["source"], "publisher");
  EXPECT_EQ(list[1]["protocol"], "http");
  EXPECT_EQ(list[1]["source"], "origin");
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
