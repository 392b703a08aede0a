// CpuRelax: one pause of a spinning thread, which tells the processor that
// the loop waits for another thread and frees the core's resources for its
// sibling meanwhile.
//
// Thread-safety: touches no memory; any thread.

#ifndef HALVEX_CPU_RELAX_H_
#define HALVEX_CPU_RELAX_H_

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Halvex {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace Halvex

#endif  // HALVEX_CPU_RELAX_H_
