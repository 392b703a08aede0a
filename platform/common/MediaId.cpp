#include "Halvex/MediaId.h"

#include <atomic>

namespace Halvex {
namespace {

// A 64-bit counter never wraps in practice, so ids are unique for the life
// of the process without a registry that would have to allocate.
std::atomic<uint64_t> lastId{0};
std::atomic<uint64_t> living{0};

}  // namespace

uint64_t CreateMediaId() {
  living.fetch_add(1, std::memory_order_relaxed);
  return lastId.fetch_add(1, std::memory_order_relaxed) + 1;
}

void DestroyMediaId(uint64_t& id) {
  if (id == 0) return;
  id = 0;
  living.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t LivingMediaIdCount() { return living.load(std::memory_order_relaxed); }

}  // namespace Halvex
