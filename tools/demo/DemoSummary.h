// DemoSummary: what one demo run found, as plain values, and the checks a
// run must pass to be reported as clean.
//
// Thread-safety: plain values and functions of their arguments.

#ifndef HALVEX_TOOLS_DEMO_DEMO_SUMMARY_H_
#define HALVEX_TOOLS_DEMO_DEMO_SUMMARY_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DemoOptions.h"
#include "LatencyHistogram.h"

namespace Halvex {
namespace Demo {

struct KindSummary {
  uint64_t offered = 0;  // packets the streams' schedules called for
  uint64_t pushed = 0;
  uint64_t accepted = 0;
  uint64_t refused = 0;
  std::map<std::string, uint64_t> refusals;  // by result name
  uint64_t delivered = 0;  // accepted packets the observer forwarded
  uint64_t lost = 0;       // accepted and never forwarded
  uint64_t reordered = 0;  // forwarded again or out of order
  uint64_t corrupt = 0;    // bytes not as pushed, or shown for another stream
  uint64_t checkedInFull = 0;  // packets whose whole payload was checked
  LatencyHistogram::Counts latency;
  // Refusals for a reason other than the service's back-pressure.
  uint64_t OtherRefusals() const;
};

struct JoinSummary {
  uint64_t wanted = 0;
  uint64_t joins = 0;
  uint64_t withGroup = 0;     // joins whose fetch gave a group
  uint64_t groupPackets = 0;  // over all fetched groups
  uint64_t liveConsumed = 0;  // live packets consumed after the seams
  uint64_t missing = 0;
  uint64_t repeated = 0;
  uint64_t midGroup = 0;
  uint64_t corrupt = 0;
  uint64_t behind = 0;  // ended short of its stream's last packet
  uint64_t fetchFailures = 0;
  uint64_t SpliceErrors() const {
    return missing + repeated + midGroup + corrupt + behind + fetchFailures;
  }
  double MeanGroupLength() const {
    return joins == 0
               ? 0.0
               : static_cast<double>(groupPackets) / static_cast<double>(joins);
  }
};

struct DemoSummary {
  KindSummary video;
  KindSummary audio;
  JoinSummary joiners;
  uint64_t misshapenGroups = 0;  // groups that did not fit the call before
  uint64_t unchangedCalls = 0;   // video calls that showed nothing new
  double scheduleSeconds = 0;    // the span the offered packets were due in
  double pushSeconds = 0;        // producers' time, measured
  double drainSeconds = 0;       // from the producers' end to the last packet
  bool drained = false;          // every accepted packet came out in time
  uint64_t peakResidentBytes = 0;
  // The heap's growth from before the first push until everything was
  // forwarded, and the packets and bytes the video groups held then.
  int64_t heapGrowthBytes = 0;
  int64_t bufferedPackets = 0;
  int64_t bufferedBytes = 0;
  // Heap bytes per buffered packet, and of them the packet's own; 0 with
  // nothing buffered.
  double HeapPerBufferedPacket() const;
  double BytesPerBufferedPacket() const;
  std::vector<std::string> failures;  // one line per check that failed
  bool Ok() const { return failures.empty(); }

  // Both kinds together.
  uint64_t Offered() const { return video.offered + audio.offered; }
  uint64_t Accepted() const { return video.accepted + audio.accepted; }
  uint64_t Refused() const { return video.refused + audio.refused; }
  // Packets due that the producers never got to push.
  uint64_t Unpushed() const;
  // Packets per second over the schedule's span.
  double OfferedRate() const;
  double AchievedRate() const;
  // Accepted of offered, in percent; 100 when nothing was offered.
  double AchievedPercent() const;
  // Below 99.9 %: a shortfall smaller than that is the producers' last
  // tick cut by the end time, not the service falling behind.
  bool FellBehind() const { return AchievedPercent() < 99.9; }
  // The plain line that says by how much, for a run that fell behind.
  std::string BehindLine() const;
};

// One line for each check the run failed, in the summary's order. Adds
// nothing for the checks made while the run was going (the service's set-up,
// the drain), which the run records itself.
std::vector<std::string> FailedChecks(const DemoOptions& options,
                                      const DemoSummary& summary);

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_SUMMARY_H_
