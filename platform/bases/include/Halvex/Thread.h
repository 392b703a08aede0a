// Thread: the base of a worker thread whose body a derived class supplies.
//
// A derived class overrides OnThreadEntry; StartThread runs it on a new
// thread and StopThread asks it to end and waits for that. One worker at a
// time per object.
//
// Thread-safety: IsStopThread, IsThreadRunning and IsCurrentThread may be
// called from any thread, the worker included. StartThread and StopThread may
// be called from any thread; StopThread called on the worker itself only
// requests the stop and returns at once, because a thread cannot wait for its
// own end. The destructor stops and waits for the worker; a derived class
// whose OnThreadEntry uses its own members must stop the worker in its own
// destructor, before those members go.

#ifndef HALVEX_THREAD_H_
#define HALVEX_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Halvex/BasesExport.h"

namespace Halvex {

class HALVEX_BASES_EXPORT Thread {
 public:
  // StopThread's wait without a time limit.
  static constexpr unsigned int Infinite = 0xFFFFFFFFu;

  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Requests a stop and, if `wait` is non-zero, waits up to `milliseconds`
  // (Infinite: no limit) for the worker to end. Returns non-zero when no
  // worker runs any more, zero if it still runs (time out, no wait, or a call
  // from the worker itself). Several threads may stop at once; each returns
  // once the worker has ended.
  virtual int StopThread(unsigned int milliseconds, int wait);

  // Starts a worker that runs OnThreadEntry. `flags` is reserved and must be
  // 0. Returns non-zero on success; zero if OnPreThreadStart refused, a
  // worker still runs, or no thread could be created. A worker that has
  // ended is reaped first.
  int StartThread(int flags);

  // Non-zero once a stop was requested of the current worker. With a
  // non-zero `milliseconds` it waits up to that long for the request.
  int IsStopThread(unsigned int milliseconds) const;
  // Non-zero from StartThread's success until OnThreadEntry has returned.
  int IsThreadRunning() const;
  // Non-zero when called on this object's worker thread.
  int IsCurrentThread() const;

 protected:
  // Called by StartThread on the caller's thread before the worker is
  // created; a zero result refuses the start. The default accepts.
  virtual int OnPreThreadStart();
  // The worker's body. It should return soon after IsStopThread(0) turns
  // non-zero.
  virtual unsigned int OnThreadEntry() = 0;

 private:
  void Run();

  mutable std::mutex control_;
  mutable std::condition_variable changed_;
  std::thread worker_;    // guarded by control_
  bool reaping_ = false;  // guarded by control_
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> workerId_{};
};

}  // namespace Halvex

#endif  // HALVEX_THREAD_H_
