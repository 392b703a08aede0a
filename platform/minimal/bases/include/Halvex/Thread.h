// Thread: the base of a worker thread whose body a derived class supplies,
// reduced to what the module may ask of the platform's thread.
//
// The minimal stand-in: built with HALVEX_MINIMAL_PLATFORM to show that the
// module needs nothing more. StopThread always waits and joins, whatever
// time it is given; called on the worker itself it does not return (the
// join fails), so a module that relies on anything else breaks here.
//
// Thread-safety: IsStopThread and IsThreadRunning may be called from any
// thread. StartThread and StopThread must not race with each other.

#ifndef HALVEX_THREAD_H_
#define HALVEX_THREAD_H_

#include <atomic>
#include <thread>

#include "Halvex/BasesExport.h"

namespace Halvex {

class HALVEX_BASES_EXPORT Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Requests a stop and joins the worker. Non-zero afterwards.
  virtual int StopThread(unsigned int milliseconds, int wait);
  // Starts a worker that runs OnThreadEntry; zero if the previous one was
  // never joined or no thread could be created.
  int StartThread(int flags);
  // Non-zero once a stop was requested of the current worker.
  int IsStopThread(unsigned int milliseconds) const;
  // Non-zero from StartThread's success until OnThreadEntry has returned.
  int IsThreadRunning() const;

 protected:
  virtual int OnPreThreadStart();
  virtual unsigned int OnThreadEntry() = 0;

 private:
  void Run();

  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
};

}  // namespace Halvex

#endif  // HALVEX_THREAD_H_
