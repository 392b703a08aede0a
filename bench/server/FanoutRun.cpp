/*
 * Steers a benchmark run through its phases and measures the CPU time of the server's processes.
 * One thread blocks in Drive, which waits for the viewers to settle, sleeps through the warm-up
 * and then publishes Window and Done through an atomic phase that other threads can poll. CPU time
 * is summed from /proc just before the window opens and just after it closes, and the difference
 * is the result.
 */
#include "FanoutRun.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace HalvexBench {

// Adds user and system clock ticks and divides by the tick rate: 250 + 50 ticks at 100 per second
// are 3 s.
double ProcessCpuSeconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return -1;
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it, so the first field read is the state.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && rest >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  if (field.empty()) return -1;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

namespace {

// Only ever sets missing, so one flag can collect failures from both samples.
double SumCpu(const std::vector<int>& pids, bool& missing) {
  double total = 0;
  for (int pid : pids) {
    const double seconds = ProcessCpuSeconds(pid);
    if (seconds < 0) {
      missing = true;
    } else {
      total += seconds;
    }
  }
  return total;
}

void SleepUntil(const Timeline& timeline, double at) {
  // A run measures seconds; waking every 10 ms costs nothing against it.
  while (timeline.Now() < at)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

void Timeline::Drive(const RunPlan& plan) {
  const double start = Now();
  // Refused viewers settle too, so failures do not hold the run until the timeout.
  while (settled_.load(std::memory_order_acquire) < plan.viewers &&
         Now() - start < plan.connectTimeoutSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  connectSeconds = Now() - start;
  SleepUntil(*this, Now() + plan.warmupSeconds);

  bool missing = false;
  const double cpuBefore = SumCpu(plan.cpuPids, missing);
  const double windowStart = Now();
  phase_.store(int(Phase::Window), std::memory_order_release);
  SleepUntil(*this, windowStart + plan.windowSeconds);
  phase_.store(int(Phase::Done), std::memory_order_release);
  windowSeconds = Now() - windowStart;
  const double cpuAfter = SumCpu(plan.cpuPids, missing);
  serverGone = missing;
  // Sums over different sets of processes cannot be subtracted, hence -1 once one was unreadable.
  cpuSeconds = (missing || plan.cpuPids.empty()) ? -1 : cpuAfter - cpuBefore;
}

}  // namespace HalvexBench
