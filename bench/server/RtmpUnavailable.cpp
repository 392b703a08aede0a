// Built where librtmp is not found: the reader serves HTTP viewers only.

#include "FanoutRun.h"

namespace HalvexBench {

bool RtmpAvailable() { return false; }

std::vector<ViewerResult> RunRtmpViewers(const std::string&, const RunPlan&,
                                         Timeline&) {
  return {};
}

}  // namespace HalvexBench
