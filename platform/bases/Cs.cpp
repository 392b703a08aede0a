#include "Halvex/Cs.h"

#include "Halvex/CpuRelax.h"

namespace Halvex {
namespace {

// Long enough to outlast a short critical section on another core, short
// enough that a contended lock costs little more than the sleep it avoids.
constexpr int SpinsBeforeSleep = 64;

}  // namespace

Cs::Cs() = default;
Cs::~Cs() = default;

void Cs::Enter() const HALVEX_NO_THREAD_SAFETY_ANALYSIS {
  if (mutex_.try_lock()) return;
  waiters_.fetch_add(1, std::memory_order_relaxed);
  bool taken = false;
  for (int i = 0; i < SpinsBeforeSleep && !taken; ++i) {
    CpuRelax();
    taken = mutex_.try_lock();
  }
  if (!taken) mutex_.lock();
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void Cs::YieldToWaiters(int spins) const {
  for (int i = 0; i < spins && waiters_.load(std::memory_order_relaxed) > 0;
       ++i) {
    CpuRelax();
  }
}

int Cs::TryEnter() const HALVEX_NO_THREAD_SAFETY_ANALYSIS {
  return mutex_.try_lock() ? 1 : 0;
}

void Cs::Leave() const HALVEX_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

}  // namespace Halvex
