/*
 * Renders the recorder's counters as Prometheus text in one pass over a table that pairs a
 * metric's name, type and help with its counter. The values are loaded one after another while the
 * recorder may be writing, so one output is not a snapshot of a single instant.
 */
#include "RecorderMetrics.h"

#include <atomic>
#include <cstdint>

#include "MetricsText.h"

namespace Halvex {
namespace Server {

std::string RenderRecorderMetrics(const Recorder* recorder) {
  // Nothing writes to this one, so without a recorder the same table renders zeros and no metric
  // goes missing.
  static const RecorderCounters none;
  const RecorderCounters& c = recorder != nullptr ? recorder->Counters() : none;
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    // An atomic cannot be copied, so a row refers to the counter and the loop below loads it.
    const std::atomic<uint64_t>& value;
  } families[] = {
      {"livemedia_recordings", "gauge", "Streams being recorded to a file now.",
       c.recording},
      {"livemedia_recording_files_total", "counter", "Recording files opened.",
       c.files},
      {"livemedia_recording_bytes_total", "counter",
       "Bytes written to recordings.", c.bytes},
      {"livemedia_recording_errors_total", "counter",
       "Recordings stopped by an error (a full disk); their streams went on.",
       c.errors},
      {"livemedia_recording_overflows_total", "counter",
       "Times a recording's queue passed its bound: the file ended and the "
       "next began at a key frame.",
       c.overflows},
      {"livemedia_recording_dropped_packets_total", "counter",
       "Packets left out of recordings by an overflow.", c.droppedPackets},
  };
  std::string out;
  for (const Family& f : families) {
    AppendFamily(out, f.name, f.type, f.help);
    AppendSample(out, f.name, "", f.value.load());
  }
  return out;
}

}  // namespace Server
}  // namespace Halvex
