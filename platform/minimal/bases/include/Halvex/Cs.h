// Cs: a recursive lock; CsLocker: holds a Cs for the life of a scope. Only
// a CsLocker takes a Cs: the lock has no operations of its own here.
//
// The minimal stand-in of the platform's lock. Thread-safety: any thread
// may take a Cs; the thread that holds it may take it again.

#ifndef HALVEX_CS_H_
#define HALVEX_CS_H_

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

 private:
  friend class CsLocker;
  mutable std::recursive_mutex mutex_;
};

class HALVEX_BASES_EXPORT HALVEX_SCOPED_CAPABILITY CsLocker {
 public:
  explicit CsLocker(const Cs& cs) HALVEX_ACQUIRE(cs);
  ~CsLocker() HALVEX_RELEASE();
  CsLocker(const CsLocker&) = delete;
  CsLocker& operator=(const CsLocker&) = delete;

 private:
  const Cs& cs_;
};

}  // namespace Halvex

#endif  // HALVEX_CS_H_
