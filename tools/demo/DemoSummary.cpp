/*
 * Derives rates and shares from a run's counts and turns the counts into failure lines.
 * FailedChecks lists each check with its number of failures and a message, then keeps those whose
 * number is not zero. An empty result is therefore what makes Ok() true, unless the run adds a
 * line of its own. The divisions handle a zero divisor, so an empty summary can be formatted too.
 */
#include "DemoSummary.h"

#include <cstdio>

namespace Halvex {
namespace Demo {
namespace {

std::string Percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A check: how many times it failed, and what the failure line says.
struct Check {
  uint64_t count;
  std::string message;
};

}  // namespace

uint64_t KindSummary::OtherRefusals() const {
  uint64_t other = 0;
  for (const auto& entry : refusals) {
    // The key must match the result name exactly. With QueueFull at 5 and another name at 2, the
    // result is 2.
    if (entry.first != "QueueFull") other += entry.second;
  }
  return other;
}

uint64_t DemoSummary::Unpushed() const {
  const uint64_t pushed = video.pushed + audio.pushed;
  // The comparison keeps the unsigned difference from wrapping: 1000 offered and 990 pushed give
  // 10, while 1005 pushed give 0.
  return Offered() > pushed ? Offered() - pushed : 0;
}

double DemoSummary::OfferedRate() const {
  return scheduleSeconds > 0 ? static_cast<double>(Offered()) / scheduleSeconds
                             : 0.0;
}

double DemoSummary::AchievedRate() const {
  return scheduleSeconds > 0 ? static_cast<double>(Accepted()) / scheduleSeconds
                             : 0.0;
}

double DemoSummary::AchievedPercent() const {
  // Nothing offered counts as 100 %, so FellBehind() stays false for a run that had no packets
  // due.
  return Offered() == 0 ? 100.0
                        : 100.0 * static_cast<double>(Accepted()) /
                              static_cast<double>(Offered());
}

std::string DemoSummary::BehindLine() const {
  return "the service fell behind: achieved " + Percent(AchievedPercent()) +
         " % of the offered rate; " + std::to_string(Refused()) +
         " refusals, " + std::to_string(Unpushed()) +
         " packets the producers never got to push";
}

std::vector<std::string> FailedChecks(const DemoOptions& options,
                                      const DemoSummary& summary) {
  std::vector<Check> checks;
  // The pairs hold pointers, so the summaries with their histograms are not copied.
  for (const auto& kind : {std::make_pair("video", &summary.video),
                           std::make_pair("audio", &summary.audio)}) {
    const std::string label = kind.first;
    const KindSummary& counts = *kind.second;
    checks.push_back(
        {counts.lost, label + ": {} accepted packets never forwarded"});
    checks.push_back({counts.reordered,
                      label + ": {} packets forwarded twice or out of order"});
    checks.push_back({counts.corrupt, label + ": {} packets not as pushed"});
    checks.push_back({counts.OtherRefusals(),
                      label + ": {} pushes refused for a reason other than "
                              "QueueFull"});
  }
  checks.push_back({summary.misshapenGroups,
                    "video: {} groups that did not fit the call before"});
  checks.push_back(
      {summary.unchangedCalls, "video: {} calls that showed nothing new"});
  const JoinSummary& joins = summary.joiners;
  // The difference is unsigned, so joins must not exceed wanted. It only decides whether the line
  // appears; the message carries its own numbers.
  checks.push_back({joins.wanted - joins.joins,
                    "joiners: only " + std::to_string(joins.joins) + " of " +
                        std::to_string(joins.wanted) +
                        " joined before the run ended"});
  checks.push_back(
      {joins.SpliceErrors(),
       "joiners: {} splice errors (" + std::to_string(joins.missing) +
           " missing, " + std::to_string(joins.repeated) + " repeated, " +
           std::to_string(joins.midGroup) + " started mid-group, " +
           std::to_string(joins.corrupt) + " corrupt, " +
           std::to_string(joins.behind) + " behind, " +
           std::to_string(joins.fetchFailures) + " failed fetches)"});
  // The rate check counts the packets short of the bound.
  const uint64_t needed = static_cast<uint64_t>(
      static_cast<double>(summary.Offered()) * options.minRatePercent / 100.0);
  checks.push_back(
      {needed > summary.Accepted() ? needed - summary.Accepted() : 0,
       summary.BehindLine() + ", below the --min-rate of " +
           std::to_string(options.minRatePercent) + " %"});

  std::vector<std::string> failures;
  for (const Check& check : checks) {
    if (check.count == 0) continue;
    std::string line = check.message;
    // Only the first {} is filled in, so 3 corrupt packets give "video: 3 packets not as pushed".
    // Messages without a slot are kept as they are.
    const size_t slot = line.find("{}");
    if (slot != std::string::npos) {
      line.replace(slot, 2, std::to_string(check.count));
    }
    failures.push_back(line);
  }
  return failures;
}

// Divides the growth of the whole heap, not just the payload. A growth of 3000000 bytes over 2000
// packets gives 1500 each; if the packets' own bytes average 1200, the other 300 are overhead.
double DemoSummary::HeapPerBufferedPacket() const {
  if (bufferedPackets <= 0) return 0;
  return static_cast<double>(heapGrowthBytes) /
         static_cast<double>(bufferedPackets);
}

double DemoSummary::BytesPerBufferedPacket() const {
  if (bufferedPackets <= 0) return 0;
  return static_cast<double>(bufferedBytes) /
         static_cast<double>(bufferedPackets);
}

}  // namespace Demo
}  // namespace Halvex
