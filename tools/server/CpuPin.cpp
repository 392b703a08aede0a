/*
 * Reads and sets the calling thread's CPU affinity (pid 0 means the caller). KeepOnCpu notes the
 * starting mask once before it narrows anything, and StartUnpinned puts that mask back for its
 * scope. AllowedCpus reads the thread's present mask, so after KeepOnCpu on the same thread it
 * gives just that one CPU.
 */
#include "CpuPin.h"

#include <atomic>
#include <mutex>

namespace Halvex {
namespace Server {
namespace {

// The process's CPUs before the first KeepOnCpu; set once.
std::once_flag noted;
cpu_set_t processCpus;
std::atomic<bool> anyKept{false};

void NoteProcessCpus() {
  std::call_once(noted, [] {
    CPU_ZERO(&processCpus);
    if (::sched_getaffinity(0, sizeof processCpus, &processCpus) != 0)
      CPU_ZERO(&processCpus);
  });
}

}  // namespace

std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

bool KeepOnCpu(int cpu) {
  NoteProcessCpus();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
  // Stored after processCpus is written, so a thread that loads true can read the mask without a
  // lock.
  anyKept.store(true);
  return true;
}

StartUnpinned::StartUnpinned() {
  if (!anyKept.load()) return;
  CPU_ZERO(&kept_);
  if (::sched_getaffinity(0, sizeof kept_, &kept_) != 0) return;
  // An empty mask means the first read failed; an equal one leaves nothing to widen.
  if (CPU_COUNT(&processCpus) == 0 || CPU_EQUAL(&kept_, &processCpus)) return;
  widened_ = ::sched_setaffinity(0, sizeof processCpus, &processCpus) == 0;
}

StartUnpinned::~StartUnpinned() {
  if (widened_) ::sched_setaffinity(0, sizeof kept_, &kept_);
}

}  // namespace Server
}  // namespace Halvex
