/*
 * Renders a run as text for people or as JSON for programs. Short pieces are formatted through
 * Printf and appended to one string, while the JSON is built as a single value and dumped at the
 * end. Totals, rates and the verdict come from the summary's own methods, so pass or fail is only
 * shown here, not decided. Nothing is kept between calls, and the text is returned to the caller,
 * who does the output.
 */
#include "DemoReport.h"

#include <cstdarg>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace Halvex {
namespace Demo {
namespace {

// Declared apart from its definition because GCC does not accept the attribute on a definition.
// The 1 and 2 are the positions of the format and of its first argument, so the compiler can check
// each call.
std::string Printf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf writes at most 511 characters and a terminator, so a longer piece is cut short. Text
  // that grows with the run, such as refusals and failures, is joined with + and escapes this
  // limit.
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  return line;
}

double Mebibytes(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

double Milliseconds(uint64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 1e6;
}

// The formats use %llu, but uint64_t is unsigned long on 64-bit Linux, and variadic arguments are
// not converted to fit the format.
unsigned long long U(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

// The column widths match the heading row in FormatSummary, so change both together. The quantiles
// are bucket midpoints and the maximum is exact: a lone sample of 1024 us shows 1.09 as p50 and
// p99 but 1.02 as the maximum.
std::string KindRow(const char* name, const KindSummary& kind) {
  return Printf(
      "%-6s %10llu %10llu %8llu %10llu %6llu %9llu %7llu %7.2f %7.2f "
      "%8.2f\n",
      name, U(kind.pushed), U(kind.accepted), U(kind.refused),
      U(kind.delivered), U(kind.lost), U(kind.reordered), U(kind.corrupt),
      kind.latency.QuantileMilliseconds(0.5),
      kind.latency.QuantileMilliseconds(0.99),
      Milliseconds(kind.latency.maxNanoseconds));
}

std::string Refusals(const KindSummary& kind) {
  if (kind.refusals.empty()) return "none";
  std::string text;
  // The map is sorted by name, so the order does not depend on which refusal came first.
  for (const auto& entry : kind.refusals) {
    if (!text.empty()) text += ", ";
    text += entry.first + " " + std::to_string(entry.second);
  }
  return text;
}

nlohmann::ordered_json JsonKind(const KindSummary& kind) {
  // ordered_json keeps the keys in the order written here. A braced list becomes an object because
  // each element is a pair starting with a string; the refusals map becomes an object with one key
  // per result name.
  return {{"offered", kind.offered},
          {"pushed", kind.pushed},
          {"accepted", kind.accepted},
          {"refused", kind.refused},
          {"refusals", kind.refusals},
          {"delivered", kind.delivered},
          {"lost", kind.lost},
          {"reordered", kind.reordered},
          {"corrupt", kind.corrupt},
          {"checked_in_full", kind.checkedInFull},
          {"latency_ms",
           {{"p50", kind.latency.QuantileMilliseconds(0.5)},
            {"p99", kind.latency.QuantileMilliseconds(0.99)},
            {"max", Milliseconds(kind.latency.maxNanoseconds)}}}};
}

}  // namespace

std::string FormatProgress(const ProgressSample& sample) {
  // The counts are already differences over one second, so nothing is divided here. Unlike the
  // table rows, the line has no newline at its end.
  return Printf(
      "%5.0fs  in %8llu/s  out %8llu/s  refused %6llu/s  joins "
      "%4llu/s  latency p50 %6.2f ms p99 %7.2f ms  held %8.1f MiB",
      sample.elapsedSeconds, U(sample.inPerSecond), U(sample.outPerSecond),
      U(sample.refusedPerSecond), U(sample.joinsPerSecond),
      sample.latency.QuantileMilliseconds(0.5),
      sample.latency.QuantileMilliseconds(0.99), Mebibytes(sample.heldBytes));
}

std::string FormatSummary(const DemoOptions& options,
                          const DemoSummary& summary) {
  std::string text = Printf(
      "livemedia-demo: %u video + %u audio streams, %u producers, %u s, "
      "%u joiners\n\n",
      options.videoStreams, options.audioStreams, options.producers,
      options.seconds, options.joiners);
  text += Printf("%-6s %10s %10s %8s %10s %6s %9s %7s %7s %7s %8s\n", "kind",
                 "pushed", "accepted", "refused", "delivered", "lost",
                 "reordered", "corrupt", "p50 ms", "p99 ms", "max ms");
  text += KindRow("video", summary.video);
  text += KindRow("audio", summary.audio);
  text += "\nrefusals: video " + Refusals(summary.video) + "; audio " +
          Refusals(summary.audio) + "\n";
  const JoinSummary& joins = summary.joiners;
  text += Printf(
      "joiners:  %llu of %llu joined, %llu with a group, mean group %.1f "
      "packets, %llu live packets after the seams, %llu splice errors\n",
      U(joins.joins), U(joins.wanted), U(joins.withGroup),
      joins.MeanGroupLength(), U(joins.liveConsumed), U(joins.SpliceErrors()));
  text += Printf(
      "groups:   %llu that did not fit the call before, %llu "
      "calls that showed nothing new\n",
      U(summary.misshapenGroups), U(summary.unchangedCalls));
  text += Printf(
      "rate:     offered %.0f packets/s, achieved %.0f packets/s "
      "(%.1f %%)\n",
      summary.OfferedRate(), summary.AchievedRate(), summary.AchievedPercent());
  // A passing run can print this line too: it appears below 99.9 % achieved, while the rate check
  // uses minRatePercent. With a minimum of 90, 950 accepted of 1000 offered is reported as behind
  // and still meets the bound.
  if (summary.FellBehind()) {
    text += "behind:   " + summary.BehindLine() + "\n";
  }
  text += Printf("timing:   pushed for %.2f s, drained in %.3f s\n",
                 summary.pushSeconds, summary.drainSeconds);
  text += Printf(
      "checks:   every packet by identity and length, 1 in %u "
      "byte for byte (%llu video, %llu audio packets)\n",
      options.checkEvery, U(summary.video.checkedInFull),
      U(summary.audio.checkedInFull));
  text += Printf("memory:   peak resident %.1f MiB (whole process)\n",
                 Mebibytes(summary.peakResidentBytes));
  if (summary.bufferedPackets > 0) {
    text += Printf(
        "buffered: %lld packets in the groups at the end, %.0f "
        "heap bytes each (%.0f of them the packet's own)\n",
        static_cast<long long>(summary.bufferedPackets),
        summary.HeapPerBufferedPacket(), summary.BytesPerBufferedPacket());
  }
  // Ok() only asks whether failures is empty, so a service that did not start or a drain that
  // timed out shows up as a line in this list.
  if (summary.Ok()) {
    text += "result:   every check held\n";
  } else {
    text += "result:   FAILED\n";
    for (const std::string& failure : summary.failures) {
      text += "  - " + failure + "\n";
    }
  }
  return text;
}

std::string SummaryJson(const DemoOptions& options,
                        const DemoSummary& summary) {
  const JoinSummary& joins = summary.joiners;
  // In the joiners object, splice_errors is the sum of the six counts listed after it. A drain
  // that timed out has no key of its own and is seen through failures and ok.
  const nlohmann::ordered_json json = {
      {"options",
       {{"video_streams", options.videoStreams},
        {"audio_streams", options.audioStreams},
        {"producers", options.producers},
        {"seconds", options.seconds},
        {"fps", options.fps},
        {"gop", options.gop},
        {"packets_per_frame", options.packetsPerFrame},
        {"packet_bytes", options.packetBytes},
        {"audio_rate", options.audioRate},
        {"joiners", options.joiners},
        {"min_rate_percent", options.minRatePercent},
        {"check_every", options.checkEvery},
        {"seed", options.seed}}},
      {"video", JsonKind(summary.video)},
      {"audio", JsonKind(summary.audio)},
      {"joiners",
       {{"wanted", joins.wanted},
        {"joins", joins.joins},
        {"with_group", joins.withGroup},
        {"mean_group_length", joins.MeanGroupLength()},
        {"live_consumed", joins.liveConsumed},
        {"splice_errors", joins.SpliceErrors()},
        {"missing", joins.missing},
        {"repeated", joins.repeated},
        {"started_mid_group", joins.midGroup},
        {"corrupt", joins.corrupt},
        {"behind", joins.behind},
        {"failed_fetches", joins.fetchFailures}}},
      {"rate",
       {{"offered_per_second", summary.OfferedRate()},
        {"achieved_per_second", summary.AchievedRate()},
        {"achieved_percent", summary.AchievedPercent()},
        {"refused", summary.Refused()},
        {"never_pushed", summary.Unpushed()}}},
      {"misshapen_groups", summary.misshapenGroups},
      {"calls_with_nothing_new", summary.unchangedCalls},
      {"push_seconds", summary.pushSeconds},
      {"drain_seconds", summary.drainSeconds},
      {"peak_resident_bytes", summary.peakResidentBytes},
      {"buffered",
       {{"packets", summary.bufferedPackets},
        {"packet_bytes", summary.bufferedBytes},
        {"heap_growth_bytes", summary.heapGrowthBytes},
        {"heap_bytes_per_packet", summary.HeapPerBufferedPacket()}}},
      {"ok", summary.Ok()},
      {"failures", summary.failures}};
  return json.dump(2) + "\n";
}

}  // namespace Demo
}  // namespace Halvex
