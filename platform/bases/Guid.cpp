#include "Halvex/Guid.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace Halvex {
namespace {

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

Guid CreateGuid() {
  // One generator per thread, seeded from the clock, the thread and a
  // process-wide counter, so that concurrent callers never share state.
  static std::atomic<uint64_t> counter{0};
  thread_local uint64_t state = [] {
    uint64_t seed = static_cast<uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    seed ^= std::hash<std::thread::id>()(std::this_thread::get_id());
    seed ^= counter.fetch_add(1, std::memory_order_relaxed) << 32;
    try {
      std::random_device device;
      seed ^= static_cast<uint64_t>(device()) << 16;
    } catch (...) {
      // No entropy source: the clock, thread and counter still differ.
    }
    return seed;
  }();
  Guid guid;
  const uint64_t a = SplitMix(state);
  const uint64_t b = SplitMix(state);
  for (int i = 0; i < 8; ++i) {
    guid.bytes[i] = static_cast<unsigned char>(a >> (8 * i));
    guid.bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
  }
  guid.bytes[6] = static_cast<unsigned char>((guid.bytes[6] & 0x0F) | 0x40);
  guid.bytes[8] = static_cast<unsigned char>((guid.bytes[8] & 0x3F) | 0x80);
  return guid;
}

}  // namespace Halvex
