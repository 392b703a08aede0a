// RecorderMetrics: the recorder's families in the Prometheus text format,
// for /metrics.
//
// Thread-safety: may be called from any thread while the recorder lives.

#ifndef HALVEX_TOOLS_SERVER_RECORDER_METRICS_H_
#define HALVEX_TOOLS_SERVER_RECORDER_METRICS_H_

#include <string>

#include "Recorder.h"

namespace Halvex {
namespace Server {

// All at zero without a recorder (no --record).
std::string RenderRecorderMetrics(const Recorder* recorder);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RECORDER_METRICS_H_
