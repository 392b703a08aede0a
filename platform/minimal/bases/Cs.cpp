#include "Halvex/Cs.h"

namespace Halvex {

Cs::Cs() = default;
Cs::~Cs() = default;

// The analysis cannot see through the mutex to the capability it stands for.
CsLocker::CsLocker(const Cs& cs) HALVEX_NO_THREAD_SAFETY_ANALYSIS : cs_(cs) {
  cs_.mutex_.lock();
}

CsLocker::~CsLocker() HALVEX_NO_THREAD_SAFETY_ANALYSIS { cs_.mutex_.unlock(); }

}  // namespace Halvex
