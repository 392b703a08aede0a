// FanoutRun: the timeline every viewer of one fan-out run follows, and what
// each viewer reports. Viewers connect, a warm-up lets every late joiner
// catch up with the live flow, and only the window after it is measured:
// bytes, the server's CPU time and the delivery lag.
//
// Thread-safety: Timeline's phase and counters are read and updated from any
// thread; Drive() runs on one thread and blocks for the whole run. A
// ViewerResult is written only by the thread that serves its viewer, and
// read once every viewer thread has been joined.

#ifndef HALVEX_BENCH_SERVER_FANOUTRUN_H
#define HALVEX_BENCH_SERVER_FANOUTRUN_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace HalvexBench {

struct RunPlan {
  int viewers = 200;
  double connectTimeoutSeconds = 20;
  double warmupSeconds = 5;
  double windowSeconds = 15;
  std::vector<int> cpuPids;  // the server's processes, read from /proc
};

enum class Phase : int { Warmup = 0, Window = 1, Done = 2 };

struct ViewerResult {
  bool connected = false;  // the server accepted the viewer and began to send
  bool refused = false;    // never got that far
  bool cut = false;        // the server ended it before the run did
  std::uint64_t windowBytes = 0;  // bytes received on the wire in the window
  std::uint64_t units = 0;        // TS packets or FLV tags checked
  std::uint64_t continuityErrors = 0;
  std::uint64_t skippedBytes = 0;
  // Arrival time minus media time, in seconds, for each clock reading in
  // the window; only differences within one viewer mean anything.
  std::vector<double> offsets;
};

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;
  Timeline() : origin_(Clock::now()) {}

  Phase Current() const {
    return Phase(phase_.load(std::memory_order_acquire));
  }
  double Now() const {
    return std::chrono::duration<double>(Clock::now() - origin_).count();
  }
  // A viewer calls this once: when it was accepted, or when it failed first.
  void Settled() { settled_.fetch_add(1, std::memory_order_acq_rel); }

  // Waits for every viewer to settle (or the connect timeout), then runs the
  // warm-up and the window, sampling the server's CPU time around it.
  void Drive(const RunPlan& plan);

  double connectSeconds = 0;  // until every viewer had settled
  double windowSeconds = 0;   // as measured
  double cpuSeconds =
      -1;  // the server's user + system time in the window; -1 unknown
  bool serverGone = false;  // a server process ended during the run

 private:
  Clock::time_point origin_;
  std::atomic<int> phase_{int(Phase::Warmup)};
  std::atomic<int> settled_{0};
};

// User + system time of a process, all its threads, in seconds; -1 when it
// cannot be read (the process has ended).
double ProcessCpuSeconds(int pid);

std::vector<ViewerResult> RunHttpViewers(const std::string& host, int port,
                                         const std::string& path,
                                         const RunPlan& plan, int threads,
                                         Timeline& timeline);

// Built only where librtmp is found; the reader then says so and exits 2.
std::vector<ViewerResult> RunRtmpViewers(const std::string& url,
                                         const RunPlan& plan,
                                         Timeline& timeline);
bool RtmpAvailable();

}  // namespace HalvexBench

#endif
