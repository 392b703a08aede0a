// livemedia-fanout-reader: many viewers of one live stream in one process,
// for the fan-out benchmark. Prints one JSON object with what they got.

#include <CLI/CLI.hpp>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "FanoutRun.h"

namespace {

// Picks the entry at floor(fraction * size) of a list the caller has already sorted in ascending
// order: with 10 lags, 0.5 takes index 5, the sixth smallest. The clamp to size - 1 matters when
// the product reaches the size, as a fraction of 1 would. An empty list gives -1, and is tested
// first because size() - 1 would wrap around.
double Percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return -1;
  const std::size_t index = std::min(
      sorted.size() - 1, std::size_t(fraction * double(sorted.size())));
  return sorted[index];
}

// Command-line settings. Exactly one of http and rtmp may be non-empty, which RunViewers checks
// after the parse.
struct Options {
  std::string http;
  std::string rtmp;
  HalvexBench::RunPlan plan;
  // Used for HTTP alone; RTMP viewers get a thread each.
  int threads = 4;
};

// Adds the options to `app`, which fills `options` as it parses.
void AddOptions(CLI::App& app, Options& options) {
  // CLI11 keeps references to these fields and writes them while parsing, so options has to
  // outlive the parse.
  HalvexBench::RunPlan& plan = options.plan;
  app.add_option("--http", options.http,
                 "http://127.0.0.1:PORT/PATH of an MPEG-TS stream");
  app.add_option("--rtmp", options.rtmp,
                 "rtmp://127.0.0.1:PORT/APP/NAME of a live stream");
  app.add_option("--viewers", plan.viewers, "viewers to open")
      ->capture_default_str()
      ->check(CLI::Range(1, 20000));
  app.add_option("--warmup", plan.warmupSeconds,
                 "seconds after every viewer connected, not measured")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 600.0));
  // The lower bound also keeps the divisor of gbit_per_s above zero.
  app.add_option("--window", plan.windowSeconds, "seconds measured")
      ->capture_default_str()
      ->check(CLI::Range(0.5, 600.0));
  app.add_option("--connect-timeout", plan.connectTimeoutSeconds,
                 "seconds to wait for every viewer to connect")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 600.0));
  app.add_option("--cpu-pid", plan.cpuPids,
                 "a server process whose CPU time is measured (repeatable)");
  app.add_option("--threads", options.threads, "HTTP reader threads")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
}

// Runs the viewers the options ask for into `results`; false, after saying
// why, for a URL this benchmark does not take.
bool RunViewers(const Options& options, HalvexBench::Timeline& timeline,
                std::vector<HalvexBench::ViewerResult>& results) {
  // Equal emptiness means that both URLs were given, or neither.
  if (options.http.empty() == options.rtmp.empty()) {
    std::fprintf(
        stderr,
        "livemedia-fanout-reader: give exactly one of --http and --rtmp\n");
    return false;
  }
  if (!options.http.empty()) {
    const std::regex form(R"(http://(127\.0\.0\.1|localhost):(\d{1,5})(/\S*))");
    std::smatch parts;
    if (!std::regex_match(options.http, parts, form)) {
      std::fprintf(stderr,
                   "livemedia-fanout-reader: --http takes "
                   "http://127.0.0.1:PORT/PATH (loopback only)\n");
      return false;
    }
    results =
        HalvexBench::RunHttpViewers("127.0.0.1", std::stoi(parts[2]), parts[3],
                                    options.plan, options.threads, timeline);
    return true;
  }
  if (!HalvexBench::RtmpAvailable()) {
    std::fprintf(stderr,
                 "livemedia-fanout-reader: built without librtmp (Debian "
                 "librtmp-dev)\n");
    return false;
  }
  // rfind with position 0 is a prefix test. Blanks are refused because librtmp reads what follows
  // a space as options, and RunRtmpViewers appends its own options that way.
  if (options.rtmp.rfind("rtmp://127.0.0.1:", 0) != 0 ||
      options.rtmp.find_first_of(" \t") != std::string::npos) {
    std::fprintf(stderr,
                 "livemedia-fanout-reader: --rtmp takes "
                 "rtmp://127.0.0.1:PORT/APP/NAME (loopback only)\n");
    return false;
  }
  results = HalvexBench::RunRtmpViewers(options.rtmp, options.plan, timeline);
  return true;
}

// What every viewer got, added up.
struct Totals {
  // withErrors counts viewers that had at least one error, while errors adds up the errors
  // themselves.
  int connected = 0, refused = 0, cut = 0, withErrors = 0;
  std::uint64_t bytes = 0, units = 0, errors = 0, skipped = 0;
  std::vector<double> lags;  // sorted
};

// Sums the viewers' results, with the bool fields adding as 0 or 1. Bytes and clock offsets come
// from the measured window only, while units, errors and skipped bytes cover a viewer's whole
// connection, warm-up included.
Totals AddUp(const std::vector<HalvexBench::ViewerResult>& results) {
  Totals totals;
  for (const auto& result : results) {
    totals.connected += result.connected;
    totals.refused += result.refused;
    totals.cut += result.cut;
    totals.bytes += result.windowBytes;
    totals.units += result.units;
    totals.errors += result.continuityErrors;
    totals.skipped += result.skippedBytes;
    totals.withErrors += result.continuityErrors > 0;
    if (result.offsets.empty()) continue;
    // A viewer's lag: how much later than its most punctual clock reading
    // each reading arrived, against the media time between them.
    const double best =
        *std::min_element(result.offsets.begin(), result.offsets.end());
    // Offsets of 7.00, 7.25 and 7.50 s become lags of 0, 0.25 and 0.50 s. Subtracting per viewer
    // removes the arbitrary origin of the media clock, so that lags of different viewers can share
    // one list.
    for (double offset : result.offsets) totals.lags.push_back(offset - best);
  }
  std::sort(totals.lags.begin(), totals.lags.end());
  return totals;
}

// Needs totals.lags sorted, as AddUp leaves it, since the maximum is simply the last entry. With
// 3,750,000,000 bytes in 15 s and 6 s of CPU time, it prints 2 Gbit/s and 0.2 CPU seconds per
// Gbit. Without a CPU reading or without bytes that ratio is -1, which also avoids dividing by
// zero.
void PrintJson(int viewers, const HalvexBench::Timeline& timeline,
               Totals& totals) {
  const double gbit = double(totals.bytes) * 8 / 1e9;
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
      viewers, totals.connected, totals.refused, totals.cut,
      timeline.connectSeconds, timeline.windowSeconds,
      static_cast<unsigned long long>(totals.bytes),
      gbit / timeline.windowSeconds, timeline.cpuSeconds,
      timeline.serverGone ? "true" : "false",
      (timeline.cpuSeconds >= 0 && totals.bytes > 0)
          ? timeline.cpuSeconds / gbit
          : -1.0,
      static_cast<unsigned long long>(totals.units),
      static_cast<unsigned long long>(totals.errors), totals.withErrors,
      static_cast<unsigned long long>(totals.skipped), totals.lags.size(),
      Percentile(totals.lags, 0.5) * 1e3, Percentile(totals.lags, 0.99) * 1e3,
      totals.lags.empty() ? -1.0 : totals.lags.back() * 1e3);
}

}  // namespace

// Runs the viewers to completion before anything is added up, because the results are final only
// after their threads have been joined. Exit code 2 means RunViewers turned the options down; for
// help or a parse error CLI11_PARSE itself returns from here.
int main(int argc, char** argv) {
  CLI::App app{
      "Many viewers of one live stream (HTTP MPEG-TS or RTMP) in one process"};
  Options options;
  AddOptions(app, options);
  CLI11_PARSE(app, argc, argv);
  // librtmp writes to sockets the server (or the run's end) may have closed.
  std::signal(SIGPIPE, SIG_IGN);
  // Its clock starts at construction, so arrival times count from here.
  HalvexBench::Timeline timeline;
  std::vector<HalvexBench::ViewerResult> results;
  if (!RunViewers(options, timeline, results)) return 2;
  Totals totals = AddUp(results);
  PrintJson(options.plan.viewers, timeline, totals);
  return 0;
}
