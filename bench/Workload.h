// Workload: the packet loads the load benchmark drives through the service
// and through its peers, so that every variant of a figure pushes the very
// same packets in the same order; and the placement of a load's threads.
//
// Thread-safety: ProduceRoundRobin runs on the calling producer thread and
// shares nothing between calls. PinCurrentThread changes only the calling
// thread.

#ifndef HALVEX_BENCH_WORKLOAD_H_
#define HALVEX_BENCH_WORKLOAD_H_

#include <cstdint>
#include <functional>

#include "Halvex/Stream.h"

namespace Halvex {
namespace Bench {

constexpr uint64_t KeyFrameInterval = 30;

// Which kind stream `index` carries under a load.
enum class Mix {
  Alternate,  // even indices video, odd audio
  VideoOnly,
  Both,  // each index is a video and an audio stream
};

// Pushes `rounds` packets to each of the streams `first`, `first + step`,
// ... below `streams`, round robin, from one reusable buffer of `payload`
// bytes beyond the header, a key frame every 30 packets of a video stream.
// `push` takes the stamped packet, which it must copy before it returns.
void ProduceRoundRobin(uint32_t first, uint32_t step, uint32_t streams,
                       uint64_t rounds, uint32_t payload, Mix mix,
                       const std::function<void(Stream*)>& push);

// The packets ProduceRoundRobin makes over all producers of a load.
uint64_t PacketsOf(uint32_t streams, uint64_t rounds, Mix mix);

// Binds the calling thread to the `slot`-th CPU this process may run on
// (modulo their number), so that a figure about how many cores a load uses
// does not depend on where the scheduler happens to put its threads.
// Returns false (and leaves the thread free) where that is not possible.
bool PinCurrentThread(uint32_t slot);

}  // namespace Bench
}  // namespace Halvex

#endif  // HALVEX_BENCH_WORKLOAD_H_
