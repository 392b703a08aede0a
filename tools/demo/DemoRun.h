// DemoRun: one run of the demo host. It embeds a LiveMediaService as a media
// platform does and wires the demo's parts to it: the producers
// (DemoProducers.h) push paced live streams, the observer (DemoObserver.h)
// forwards what the worker hands on and fans it out, and the late joiners
// (DemoJoiners.h) fetch a stream's group and follow it live. Everything that
// arrives is checked against what was accepted (DemoSummary.h).
//
// Thread-safety: RunDemo is called from one thread, which also receives the
// progress calls. The summary is a plain value.

#ifndef HALVEX_TOOLS_DEMO_DEMO_RUN_H_
#define HALVEX_TOOLS_DEMO_DEMO_RUN_H_

#include <cstdint>
#include <functional>

#include "DemoOptions.h"
#include "DemoSummary.h"
#include "LatencyHistogram.h"

namespace Halvex {
namespace Demo {

// One progress line's figures, all for the second that just ended.
struct ProgressSample {
  double elapsedSeconds = 0;
  uint64_t inPerSecond = 0;       // accepted packets, both kinds
  uint64_t outPerSecond = 0;      // forwarded packets, both kinds
  uint64_t refusedPerSecond = 0;  // refused pushes, both kinds
  uint64_t joinsPerSecond = 0;
  LatencyHistogram::Counts latency;  // both kinds
  uint64_t heldBytes = 0;            // at the second's end; see the --help text
};

DemoSummary RunDemo(const DemoOptions& options,
                    const std::function<void(const ProgressSample&)>& progress);

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_RUN_H_
