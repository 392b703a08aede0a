/*
 * Generates one producer's share of a packet load and spreads threads over the permitted CPUs.
 * Each round restamps a single buffer for stream after stream, handing it to the callback in
 * between. Only pinning keeps shared state, a CPU set captured on first use.
 */
#include "Workload.h"

#include <pthread.h>
#include <sched.h>

#include <vector>

#include "BenchSupport.h"

namespace Halvex {
namespace Bench {

void ProduceRoundRobin(uint32_t first, uint32_t step, uint32_t streams,
                       uint64_t rounds, uint32_t payload, Mix mix,
                       const std::function<void(Stream*)>& push) {
  PacketStamper packet(payload);
  std::vector<StreamId> ids;
  // With first 1, step 3 and 8 streams this takes 1, 4 and 7; step must not be zero, or the loop
  // never ends.
  for (uint32_t index = first; index < streams; index += step) {
    ids.push_back(MakeStreamId(index));
  }
  for (uint64_t sequence = 1; sequence <= rounds; ++sequence) {
    // Sequences start at 1, so 1, 31 and 61 are key frames.
    const bool key = sequence % KeyFrameInterval == 1;
    uint32_t index = first;
    for (const StreamId& id : ids) {
      if (mix == Mix::Both) {
        push(packet.Prepare(VideoKind, index, id, sequence, key));
        push(packet.Prepare(AudioKind, index, id, sequence, false));
      } else {
        // Parity is that of the global index, so an even step gives a producer one kind only.
        const bool video = mix == Mix::VideoOnly || index % 2 == 0;
        push(packet.Prepare(video ? VideoKind : AudioKind, index, id, sequence,
                            video && key));
      }
      index += step;
    }
  }
}

uint64_t PacketsOf(uint32_t streams, uint64_t rounds, Mix mix) {
  return static_cast<uint64_t>(streams) * rounds * (mix == Mix::Both ? 2 : 1);
}

bool PinCurrentThread(uint32_t slot) {
  // The set the process started with, read once: a pinned thread's own mask
  // is one CPU, and its threads inherit it.
  static const cpu_set_t allowed = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // An empty set makes every later call return false.
    if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_ZERO(&set);
    return set;
  }();
  const int count = CPU_COUNT(&allowed);
  if (count == 0) return false;
  // With CPUs 2, 5 and 7 allowed, slot 4 gives 1, hence CPU 5.
  int wanted = static_cast<int>(slot % static_cast<uint32_t>(count));
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (wanted-- == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
  }
  return false;
}

}  // namespace Bench
}  // namespace Halvex
