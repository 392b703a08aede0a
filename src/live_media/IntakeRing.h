// IntakeRing: the copies one producer hands to the worker, in the order it
// pushed them; the barriers that let a push go without a full fence.
//
// Why: a producer and the worker that share a lock, a count or a queue's
// index write the same lines at every packet, and each such line crosses
// between their cores. The ring is written by its producer only and read by
// the worker only: an entry line is the producer's until the worker reads
// it, the producer's index and the worker's index sit on lines of their
// own, and the worker looks at the producer's count once per batch.
// Segments of entries are linked as the ring grows, so a producer never
// waits for the worker, and a segment the worker has read goes back to the
// producer as its next one.
//
// Thread-safety: Reserve and Push belong to the one producer (or to callers
// that serialise themselves with a lock of their own); Peek, Pop and
// Pending to the worker. Drain only while neither runs.

#ifndef HALVEX_LIVE_MEDIA_INTAKE_RING_H_
#define HALVEX_LIVE_MEDIA_INTAKE_RING_H_

#include <atomic>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "Halvex/Stream.h"

namespace Halvex {
namespace live_media {

// A pair of barriers for a flag and a count that two threads write and
// then read each other's: the frequent side (every push) issues the light
// one, the rare side (a worker going to sleep, a run closing) the heavy
// one. Where the kernel can make every thread of the process pass a full
// barrier on demand, the light one only keeps the compiler from reordering;
// elsewhere both are full fences.
#if defined(__SANITIZE_THREAD__)
#define HALVEX_LIVE_MEDIA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVEX_LIVE_MEDIA_TSAN 1
#endif
#endif

class AsymmetricBarrier {
 public:
#if defined(HALVEX_LIVE_MEDIA_TSAN)
  // ThreadSanitizer models neither fences nor the kernel's barrier; a
  // read-modify-write of one word on both sides orders them the same way
  // in its model.
  static void Light() { Word().fetch_add(0, std::memory_order_seq_cst); }
  static void Heavy() { Word().fetch_add(0, std::memory_order_seq_cst); }
  static void Prepare() {}

 private:
  static std::atomic<int>& Word() {
    static std::atomic<int> word{0};
    return word;
  }
#else
  static void Light() {
    if (Expedited()) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
  }
  // Registers the process with the kernel, which takes milliseconds the
  // first time; a service calls it before its first push can.
  static void Prepare() { Expedited(); }
  static void Heavy() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__linux__)
    if (Expedited()) {
      syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    }
#endif
  }

 private:
  // Registered once per process, before any thread relies on it: the first
  // push and the first run both ask here before they use a barrier.
  static bool Expedited() {
    static const bool expedited = Register();
    return expedited;
  }
  static bool Register() {
#if defined(__linux__)
    const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
      return false;
    }
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED,
                   0, 0) == 0;
#else
    return false;
#endif
  }
#endif
};

// One copy on its way: the stream record it was accepted for, which the
// ring does not interpret, and the copy.
struct RingEntry {
  void* record;
  Stream* copy;
};

class IntakeRing {
 public:
  IntakeRing() = default;
  ~IntakeRing() {
    Segment* segment = head_ != nullptr ? head_ : tail_;
    while (segment != nullptr) {
      Segment* next = segment->next.load(std::memory_order_relaxed);
      delete segment;
      segment = next;
    }
    delete spare_.load(std::memory_order_relaxed);
  }
  IntakeRing(const IntakeRing&) = delete;
  IntakeRing& operator=(const IntakeRing&) = delete;

  // Producer: room for one more entry; false if the heap refuses, and then
  // nothing changed that the worker could see.
  bool Reserve() {
    if (tail_ != nullptr && tailAt_ < SegmentEntries) return true;
    Segment* segment = spare_.exchange(nullptr, std::memory_order_acquire);
    if (segment == nullptr) segment = new (std::nothrow) Segment;
    if (segment == nullptr) return false;
    segment->next.store(nullptr, std::memory_order_relaxed);
    if (tail_ == nullptr) {
      // The worker reads head_ only after it saw the first entry published.
      head_ = segment;
    } else {
      tail_->next.store(segment, std::memory_order_release);
    }
    tail_ = segment;
    tailAt_ = 0;
    return true;
  }
  // Producer, after Reserve: appends and publishes one entry.
  void Push(const RingEntry& entry) {
    tail_->entries[tailAt_++] = entry;
    published_.store(++pushed_, std::memory_order_release);
  }

  // Worker: the oldest entry not taken yet, or null.
  const RingEntry* Peek() {
    if (taken_ == seen_) {
      seen_ = published_.load(std::memory_order_acquire);
      if (taken_ == seen_) return nullptr;
    }
    if (headAt_ == SegmentEntries) NextSegment();
    return &head_->entries[headAt_];
  }
  // Worker: the entry `distance` past the oldest, if the worker already
  // knows it is published and it lies in the same segment; for prefetching.
  const RingEntry* PeekAhead(uint32_t distance) const {
    if (seen_ - taken_ <= distance || headAt_ + distance >= SegmentEntries) {
      return nullptr;
    }
    return &head_->entries[headAt_ + distance];
  }
  // Worker, after Peek: takes that entry.
  void Pop() {
    ++headAt_;
    ++taken_;
  }
  // Worker: whether an entry waits that was not taken yet.
  bool Pending() const {
    return taken_ != published_.load(std::memory_order_acquire);
  }

  // Hands every entry not taken yet to `free`, oldest first, and forgets
  // them. Only while no producer pushes and no worker takes.
  template <typename Free>
  void Drain(Free free) {
    while (const RingEntry* entry = Peek()) {
      free(*entry);
      Pop();
    }
  }

 private:
  // 255 entries and the link: a segment takes 4 KiB of heap.
  static constexpr uint32_t SegmentEntries = 255;
  struct Segment {
    RingEntry entries[SegmentEntries];
    std::atomic<Segment*> next{nullptr};
  };

  void NextSegment() {
    Segment* const done = head_;
    // The producer linked the next segment before it published an entry in
    // it, and an entry waits past this one.
    head_ = done->next.load(std::memory_order_acquire);
    headAt_ = 0;
    Segment* const old = spare_.exchange(done, std::memory_order_acq_rel);
    delete old;
  }

  // The producer's line.
  alignas(64) Segment* tail_ = nullptr;
  uint32_t tailAt_ = 0;
  uint64_t pushed_ = 0;
  // The count of entries published: the one line both sides read.
  alignas(64) std::atomic<uint64_t> published_{0};
  // The worker's line.
  alignas(64) Segment* head_ = nullptr;
  uint32_t headAt_ = 0;
  uint64_t taken_ = 0;
  uint64_t seen_ = 0;  // published_ as the worker last read it
  // A segment the worker is done with, for the producer's next one.
  alignas(64) std::atomic<Segment*> spare_{nullptr};
};

}  // namespace live_media
}  // namespace Halvex

#endif  // HALVEX_LIVE_MEDIA_INTAKE_RING_H_
