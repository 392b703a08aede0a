// CpuPin: keeping a thread on one CPU, and the threads started from it off
// that CPU unless they are meant to share it.
//
// A thread inherits the CPUs of the thread that starts it. A network thread
// kept on one CPU passes its CPU on to the ingests it starts, which is the
// point: the wake of an ingest for every tag is then a wake on the waker's
// own CPU. Any other thread started from there (the log's writer, a
// recording's) starts inside a StartUnpinned scope and gets the CPUs the
// process had before anything was kept.
//
// Thread-safety: every function may be called from any thread; each acts
// on the calling thread only.

#ifndef HALVEX_TOOLS_SERVER_CPU_PIN_H_
#define HALVEX_TOOLS_SERVER_CPU_PIN_H_

#include <sched.h>

#include <vector>

namespace Halvex {
namespace Server {

// The CPUs the process may run on, lowest first; empty if unknown.
std::vector<int> AllowedCpus();

// Keeps the calling thread on `cpu`. The process's CPUs are noted first,
// for StartUnpinned. False (and the thread runs free) if the CPU cannot be
// had.
bool KeepOnCpu(int cpu);

// While it lives, a thread kept on one CPU (or started from one that was)
// runs on the process's CPUs again, so that a thread it starts does not
// inherit the one CPU; then it goes back. Does nothing where no thread was
// ever kept.
class StartUnpinned {
 public:
  StartUnpinned();
  ~StartUnpinned();
  StartUnpinned(const StartUnpinned&) = delete;
  StartUnpinned& operator=(const StartUnpinned&) = delete;

 private:
  cpu_set_t kept_;
  bool widened_ = false;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_CPU_PIN_H_
