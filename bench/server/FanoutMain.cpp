// livemedia-fanout-reader: many viewers of one live stream in one process,
// for the fan-out benchmark. Prints one JSON object with what they got.

#include <CLI/CLI.hpp>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>

#include "FanoutRun.h"

namespace {

double Percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return -1;
  const std::size_t index = std::min(
      sorted.size() - 1, std::size_t(fraction * double(sorted.size())));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Many viewers of one live stream (HTTP MPEG-TS or RTMP) in one process"};
  std::string http;
  std::string rtmp;
  HalvexBench::RunPlan plan;
  int threads = 4;
  app.add_option("--http", http,
                 "http://127.0.0.1:PORT/PATH of an MPEG-TS stream");
  app.add_option("--rtmp", rtmp,
                 "rtmp://127.0.0.1:PORT/APP/NAME of a live stream");
  app.add_option("--viewers", plan.viewers, "viewers to open")
      ->capture_default_str()
      ->check(CLI::Range(1, 20000));
  app.add_option("--warmup", plan.warmupSeconds,
                 "seconds after every viewer connected, not measured")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 600.0));
  app.add_option("--window", plan.windowSeconds, "seconds measured")
      ->capture_default_str()
      ->check(CLI::Range(0.5, 600.0));
  app.add_option("--connect-timeout", plan.connectTimeoutSeconds,
                 "seconds to wait for every viewer to connect")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 600.0));
  app.add_option("--cpu-pid", plan.cpuPids,
                 "a server process whose CPU time is measured (repeatable)");
  app.add_option("--threads", threads, "HTTP reader threads")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  CLI11_PARSE(app, argc, argv);

  if (http.empty() == rtmp.empty()) {
    std::fprintf(
        stderr,
        "livemedia-fanout-reader: give exactly one of --http and --rtmp\n");
    return 2;
  }
  // librtmp writes to sockets the server (or the run's end) may have closed.
  std::signal(SIGPIPE, SIG_IGN);
  HalvexBench::Timeline timeline;
  std::vector<HalvexBench::ViewerResult> results;
  if (!http.empty()) {
    const std::regex form(R"(http://(127\.0\.0\.1|localhost):(\d{1,5})(/\S*))");
    std::smatch parts;
    if (!std::regex_match(http, parts, form)) {
      std::fprintf(stderr,
                   "livemedia-fanout-reader: --http takes "
                   "http://127.0.0.1:PORT/PATH (loopback only)\n");
      return 2;
    }
    results = HalvexBench::RunHttpViewers("127.0.0.1", std::stoi(parts[2]),
                                          parts[3], plan, threads, timeline);
  } else {
    if (!HalvexBench::RtmpAvailable()) {
      std::fprintf(stderr,
                   "livemedia-fanout-reader: built without librtmp (Debian "
                   "librtmp-dev)\n");
      return 2;
    }
    if (rtmp.rfind("rtmp://127.0.0.1:", 0) != 0 ||
        rtmp.find_first_of(" \t") != std::string::npos) {
      std::fprintf(stderr,
                   "livemedia-fanout-reader: --rtmp takes "
                   "rtmp://127.0.0.1:PORT/APP/NAME (loopback only)\n");
      return 2;
    }
    results = HalvexBench::RunRtmpViewers(rtmp, plan, timeline);
  }

  int connected = 0, refused = 0, cut = 0, withErrors = 0;
  std::uint64_t bytes = 0, units = 0, errors = 0, skipped = 0;
  std::vector<double> lags;
  for (auto& result : results) {
    connected += result.connected;
    refused += result.refused;
    cut += result.cut;
    bytes += result.windowBytes;
    units += result.units;
    errors += result.continuityErrors;
    skipped += result.skippedBytes;
    withErrors += result.continuityErrors > 0;
    if (result.offsets.empty()) continue;
    // A viewer's lag: how much later than its most punctual clock reading
    // each reading arrived, against the media time between them.
    const double best =
        *std::min_element(result.offsets.begin(), result.offsets.end());
    for (double offset : result.offsets) lags.push_back(offset - best);
  }
  std::sort(lags.begin(), lags.end());
  const double gbps = double(bytes) * 8 / 1e9 / timeline.windowSeconds;
  std::printf(
      "{\"viewers\": %d, \"connected\": %d, \"refused\": %d, \"cut\": %d, "
      "\"connect_s\": %.3f, "
      "\"window_s\": %.3f, \"window_bytes\": %llu, \"gbit_per_s\": %.4f, "
      "\"server_cpu_s\": %.3f, "
      "\"server_gone\": %s, \"cpu_s_per_gbit\": %.4f, \"units_checked\": %llu, "
      "\"continuity_errors\": %llu, "
      "\"viewers_with_errors\": %d, \"skipped_bytes\": %llu, \"lag_samples\": "
      "%zu, \"lag_p50_ms\": %.3f, "
      "\"lag_p99_ms\": %.3f, \"lag_max_ms\": %.3f}\n",
      plan.viewers, connected, refused, cut, timeline.connectSeconds,
      timeline.windowSeconds, static_cast<unsigned long long>(bytes), gbps,
      timeline.cpuSeconds, timeline.serverGone ? "true" : "false",
      (timeline.cpuSeconds >= 0 && bytes > 0)
          ? timeline.cpuSeconds / (double(bytes) * 8 / 1e9)
          : -1.0,
      static_cast<unsigned long long>(units),
      static_cast<unsigned long long>(errors), withErrors,
      static_cast<unsigned long long>(skipped), lags.size(),
      Percentile(lags, 0.5) * 1e3, Percentile(lags, 0.99) * 1e3,
      lags.empty() ? -1.0 : lags.back() * 1e3);
  return 0;
}
