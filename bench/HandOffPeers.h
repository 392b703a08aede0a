// HandOffPeers: the service's load handed from producers to one consumer
// thread by code with no per-stream state at all, as yardsticks for what the
// service's intake and worker cost beyond moving the copies.
//
// - The ring peer: each producer copies a packet into a buffer and passes it
//   through its own single-producer ring; the consumer reads each packet and
//   hands the buffer back through a second ring to the producer that made
//   it, in batches, so every buffer is made, reused and freed on one thread.
// - The queue peer ("what an engineer writes first"): each producer copies a
//   packet into a new array and enqueues it on one shared lock-free queue;
//   the consumer reads it and frees it, on the wrong thread for the
//   allocator.
//
// Thread-safety: each call runs its own threads and shares nothing with
// another call. Both abort the process if the consumer did not see exactly
// the packets the producers made.

#ifndef HALVEX_BENCH_HAND_OFF_PEERS_H_
#define HALVEX_BENCH_HAND_OFF_PEERS_H_

#include <cstdint>

#include "Workload.h"

namespace Halvex {
namespace Bench {

// How a load is run: `producers` threads share the streams as the service's
// benchmark shares them (producer p owns every producers-th stream); with
// `pin`, producer p runs on the (p + 1)-th CPU the process may use.
struct HandOffLoad {
  uint32_t streams;
  uint64_t rounds;
  uint32_t payload;
  Mix mix;
  uint32_t producers;
  bool pin;
};

// Seconds from the producers' start until the consumer has read every
// packet.
double TimeRingPeer(const HandOffLoad& load);

// The same through the shared queue; 0 where the queue was not available to
// this build (see HaveQueuePeer).
double TimeQueuePeer(const HandOffLoad& load);
bool HaveQueuePeer();

}  // namespace Bench
}  // namespace Halvex

#endif  // HALVEX_BENCH_HAND_OFF_PEERS_H_
