// DemoRun: one run of the demo host. It embeds a LiveMediaService as a media
// platform does: producer threads push paced live streams, the observer
// forwards what the worker hands on (video through a GroupFollower per
// stream, so each packet goes out once), and late joiners fetch a stream's
// group and follow it live through a JoinSplicer. Everything that arrives is
// checked against what was accepted.
//
// Thread-safety: Run is called once, from one thread, which also receives
// the progress calls. The summary is a plain value.

#ifndef HALVEX_TOOLS_DEMO_DEMO_RUN_H_
#define HALVEX_TOOLS_DEMO_DEMO_RUN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DemoOptions.h"
#include "LatencyHistogram.h"

namespace Halvex {
namespace Demo {

struct KindSummary {
  uint64_t pushed = 0;
  uint64_t accepted = 0;
  uint64_t refused = 0;
  std::map<std::string, uint64_t> refusals;  // by result name
  uint64_t delivered = 0;  // accepted packets the observer forwarded
  uint64_t lost = 0;       // accepted and never forwarded
  uint64_t reordered = 0;  // forwarded again or out of order
  uint64_t corrupt = 0;    // bytes not as pushed, or shown for another stream
  LatencyHistogram::Counts latency;
};

struct JoinSummary {
  uint64_t wanted = 0;
  uint64_t joins = 0;
  uint64_t withGroup = 0;      // joins whose fetch gave a group
  uint64_t groupPackets = 0;   // over all fetched groups
  uint64_t liveConsumed = 0;   // live packets consumed after the seams
  uint64_t missing = 0;
  uint64_t repeated = 0;
  uint64_t midGroup = 0;
  uint64_t corrupt = 0;
  uint64_t behind = 0;         // ended short of its stream's last packet
  uint64_t fetchFailures = 0;
  uint64_t SpliceErrors() const {
    return missing + repeated + midGroup + corrupt + behind + fetchFailures;
  }
  double MeanGroupLength() const {
    return joins == 0 ? 0.0
                      : static_cast<double>(groupPackets) /
                            static_cast<double>(joins);
  }
};

struct DemoSummary {
  KindSummary video;
  KindSummary audio;
  JoinSummary joiners;
  uint64_t misshapenGroups = 0;  // groups that did not fit the call before
  uint64_t unchangedCalls = 0;   // video calls that showed nothing new
  double pushSeconds = 0;        // producers' time, measured
  double drainSeconds = 0;       // from the producers' end to the last packet
  bool drained = false;          // every accepted packet came out in time
  uint64_t peakResidentBytes = 0;
  std::vector<std::string> failures;  // one line per check that failed
  bool Ok() const { return failures.empty(); }
};

// One progress line's figures, for the second that just ended.
struct ProgressSample {
  double elapsedSeconds = 0;
  uint64_t inPerSecond = 0;    // accepted packets, both kinds
  uint64_t outPerSecond = 0;   // forwarded packets, both kinds
  uint64_t refusals = 0;       // so far
  uint64_t joins = 0;          // so far
  LatencyHistogram::Counts latency;  // of this second, both kinds
  uint64_t heldBytes = 0;      // see the --help text
};

DemoSummary RunDemo(const DemoOptions& options,
                    const std::function<void(const ProgressSample&)>& progress);

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_RUN_H_
