// FailingAllocator: replaces the global allocation functions of the test
// binary it is linked into, so that a test can make the k-th allocation from
// now on fail. The shared libraries under test resolve operator new through
// the executable, so their allocations are counted too.
//
// Thread-safety: the counters are atomic; any thread may allocate. Arm and
// Disarm are meant for the test's own thread.

#ifndef HALVEX_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
#define HALVEX_TESTS_SUPPORT_FAILING_ALLOCATOR_H_

#include <cstdint>

namespace Halvex {
namespace TestSupport {

// Makes the `k`-th allocation after this call fail (k >= 1), and with
// `persistent` every allocation after it too, until Disarm.
void FailAllocation(uint64_t k, bool persistent = false);
// Ends failure injection.
void DisarmAllocationFailure();
// Allocations seen since the last FailAllocation or ResetAllocationCount.
uint64_t AllocationCount();
void ResetAllocationCount();
// Non-zero once an armed failure has fired since the last FailAllocation.
bool AllocationFailureFired();

// Fails allocations while it lives, from the `k`-th on (or only the k-th).
class ScopedAllocationFailure {
 public:
  explicit ScopedAllocationFailure(uint64_t k, bool persistent = false) {
    FailAllocation(k, persistent);
  }
  ~ScopedAllocationFailure() { DisarmAllocationFailure(); }
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

}  // namespace TestSupport
}  // namespace Halvex

#endif  // HALVEX_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
