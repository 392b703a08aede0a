// SpscRing: a bounded ring of values from one writer thread to one reader
// thread, without locks. Each side publishes a whole batch with one release
// store, so a batch costs one cache-line transfer, not one per value.
//
// Thread-safety: Push/PushMany from the one writer thread only, PopMany from
// the one reader thread only; the two may run at the same time. Neither
// blocks: a full or empty ring answers 0 and the caller decides how to wait.

#ifndef HALVEX_BENCH_SPSC_RING_H_
#define HALVEX_BENCH_SPSC_RING_H_

#include <atomic>
#include <cstddef>
#include <vector>

namespace Halvex {
namespace Bench {

template <typename T>
class SpscRing {
 public:
  // `capacity` is rounded up to a power of two.
  explicit SpscRing(size_t capacity)
      : slots_(RoundUp(capacity)), mask_(slots_.size() - 1) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  size_t Capacity() const { return slots_.size(); }

  // Writer: stores up to `count` values, oldest first; returns how many fit.
  size_t PushMany(const T* values, size_t count) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (slots_.size() - (tail - cachedHead_) < count) {
      cachedHead_ = head_.load(std::memory_order_acquire);
    }
    const size_t room = slots_.size() - (tail - cachedHead_);
    const size_t taken = count < room ? count : room;
    for (size_t i = 0; i < taken; ++i) slots_[(tail + i) & mask_] = values[i];
    if (taken != 0) tail_.store(tail + taken, std::memory_order_release);
    return taken;
  }
  bool Push(const T& value) { return PushMany(&value, 1) == 1; }

  // Reader: takes up to `most` values, oldest first; returns how many.
  size_t PopMany(T* out, size_t most) {
    const size_t head = head_.load(std::memory_order_relaxed);
    if (cachedTail_ - head < most)
      cachedTail_ = tail_.load(std::memory_order_acquire);
    const size_t ready = cachedTail_ - head;
    const size_t taken = most < ready ? most : ready;
    for (size_t i = 0; i < taken; ++i) out[i] = slots_[(head + i) & mask_];
    if (taken != 0) head_.store(head + taken, std::memory_order_release);
    return taken;
  }

 private:
  static size_t RoundUp(size_t n) {
    size_t size = 1;
    while (size < n) size <<= 1;
    return size;
  }

  std::vector<T> slots_;
  const size_t mask_;
  // Each side's index and its cached copy of the other's share a line that
  // the other side only reads.
  alignas(64) std::atomic<size_t> tail_{0};
  size_t cachedHead_ = 0;  // writer only
  alignas(64) std::atomic<size_t> head_{0};
  size_t cachedTail_ = 0;  // reader only
};

}  // namespace Bench
}  // namespace Halvex

#endif  // HALVEX_BENCH_SPSC_RING_H_
