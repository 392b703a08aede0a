// Cs: a recursive lock; CsLocker: holds a Cs for the life of a scope.
//
// Thread-safety: any thread may take a Cs. The thread that holds it may take
// it again; it is free once every taking has been given back. Enter() spins
// briefly before it sleeps, because the critical sections it guards in this
// platform are short and a sleep costs more than they do.

#ifndef HALVEX_CS_H_
#define HALVEX_CS_H_

#include <atomic>
#include <mutex>

#include "Halvex/BasesExport.h"
#include "Halvex/ThreadAnnotations.h"

namespace Halvex {

class HALVEX_BASES_EXPORT HALVEX_CAPABILITY("mutex") Cs {
 public:
  Cs();
  ~Cs();
  Cs(const Cs&) = delete;
  Cs& operator=(const Cs&) = delete;

  // Blocks until the calling thread holds the lock. A lock is a property of
  // the object's users, not of its value, so it can be taken through a const
  // reference (a const query still has to exclude writers).
  void Enter() const HALVEX_ACQUIRE();
  // Takes the lock if that needs no wait; non-zero on success.
  int TryEnter() const HALVEX_TRY_ACQUIRE(1);
  // Gives back one taking. Only the holder may call it.
  void Leave() const HALVEX_RELEASE();

  // Waits, spinning for at most about `spins` pauses, while other threads
  // wait to take the lock, so that a thread that takes the lock in a tight
  // loop lets them in between its takings instead of winning every race.
  // Does not take the lock.
  void YieldToWaiters(int spins) const;

 private:
  mutable std::recursive_mutex mutex_;
  mutable std::atomic<int> waiters_{0};  // threads inside a contended Enter
};

class HALVEX_SCOPED_CAPABILITY CsLocker {
 public:
  explicit CsLocker(const Cs& cs) HALVEX_ACQUIRE(cs) : cs_(cs) { cs_.Enter(); }
  ~CsLocker() HALVEX_RELEASE() { cs_.Leave(); }
  CsLocker(const CsLocker&) = delete;
  CsLocker& operator=(const CsLocker&) = delete;

 private:
  const Cs& cs_;
};

}  // namespace Halvex

#endif  // HALVEX_CS_H_
