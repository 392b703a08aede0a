/*
 * Replaces the program's global new and delete with versions over malloc and free that count
 * requests and can fail a chosen one. All the forms of new here go through Allocate: the throwing
 * ones turn its null into bad_alloc, the nothrow ones return it.
 */
#include "support/FailingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace Halvex {
namespace TestSupport {
namespace {

std::atomic<uint64_t> count{0};
std::atomic<uint64_t> failAt{0};  // 0: never
std::atomic<bool> persistentFailure{false};
std::atomic<bool> fired{false};

bool ShouldFail() {
  const uint64_t n = count.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t k = failAt.load(std::memory_order_relaxed);
  if (k == 0) return false;
  // Requests are numbered from 1. With k = 3 only the third fails; if persistent, the third and
  // all later ones do.
  if (n == k || (n > k && persistentFailure.load(std::memory_order_relaxed))) {
    fired.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void* Allocate(std::size_t size) {
  if (ShouldFail()) return nullptr;
  // malloc(0) may return null, which the callers would take for a failure.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void FailAllocation(uint64_t k, bool persistent) {
  // Disarmed first and armed last, so an old setting cannot fire while the counters are being
  // reset.
  failAt.store(0);
  count.store(0);
  fired.store(false);
  persistentFailure.store(persistent);
  failAt.store(k);
}

// The count and the fired flag are kept, so they can still be read after disarming.
void DisarmAllocationFailure() { failAt.store(0); }

uint64_t AllocationCount() { return count.load(); }
void ResetAllocationCount() { count.store(0); }
bool AllocationFailureFired() { return fired.load(); }

}  // namespace TestSupport
}  // namespace Halvex

using Halvex::TestSupport::Allocate;

void* operator new(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
