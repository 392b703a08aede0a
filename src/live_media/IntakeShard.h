// IntakeShard: one of the service's intake partitions, with its own small
// lock, the stream records of its streams with a table to find them by, and
// their copies still to be taken by the worker, in the order they came;
// IntakeState: the
// shards, the copy caches and the worker's wake-up and scratch state of one
// service.
//
// A stream belongs to the shard a hash of its id and kind picks, so a push
// takes only that shard's lock and producers of different streams rarely
// meet. The worker takes the service lock first and a shard's lock inside
// it, never the other way round; a producer holds a shard lock only.
//
// Thread-safety: the members a shard's lock guards are annotated;
// `pendingCount` is a hint any thread may read. The worker scratch belongs
// to the worker thread.

#ifndef HALVEX_LIVE_MEDIA_INTAKE_SHARD_H_
#define HALVEX_LIVE_MEDIA_INTAKE_SHARD_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "Halvex/LiveMediaService.h"
#include "Halvex/ThreadAnnotations.h"
#include "ThreadCopyCache.h"

namespace Halvex {
namespace live_media {

// The module's own pause: it may not rely on the platform stand-in's.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// A shard's lock: a spinlock the thread-safety analysis can see. Every hold
// is a few dozen instructions of bookkeeping (a copy is made before it, a
// callback never runs under it), so spinning costs less than a mutex's
// call and its cache line; a thread that meets a holder that lost its core
// gives its own away instead of spinning out a time slice.
class HALVEX_CAPABILITY("mutex") ShardLock {
 public:
  void Enter() HALVEX_ACQUIRE() {
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < SpinsBeforeYield) {
          CpuRelax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void Leave() HALVEX_RELEASE() {
    locked_.store(false, std::memory_order_release);
  }

 private:
  // About a microsecond of pauses: far longer than any hold on a core.
  static constexpr int SpinsBeforeYield = 64;
  std::atomic<bool> locked_{false};
};

class HALVEX_SCOPED_CAPABILITY ShardLocker {
 public:
  explicit ShardLocker(ShardLock& lock) HALVEX_ACQUIRE(lock) : lock_(lock) {
    lock_.Enter();
  }
  ~ShardLocker() HALVEX_RELEASE() { lock_.Leave(); }
  ShardLocker(const ShardLocker&) = delete;
  ShardLocker& operator=(const ShardLocker&) = delete;

 private:
  ShardLock& lock_;
};

// Enough that eight producers on distinct streams rarely share one; few
// enough that an idle worker looks at all of them in a moment.
constexpr uint32_t ShardCount = 64;
// List nodes the worker keeps for the copies to come; beyond this it frees
// the nodes it is done with. A group released at a key frame gives back a
// whole group's nodes at once, so this must hold many groups, or the worker
// frees what producers allocate again a moment later. At most 32 MiB of
// spare nodes, and only after that many copies were in flight.
constexpr size_t MaxSpareNodes = 64 * 16384;

inline uint64_t MixBits(uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDull;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ull;
  return value ^ (value >> 33);
}

inline uint64_t StreamHash(const StreamId& id, uint8_t kind) {
  // Two rounds of a 64-bit finaliser over the guid's halves, the subId and
  // the kind: a few multiplications, and ids that differ in any one byte
  // land apart.
  static_assert(sizeof(id.guid.bytes) == 16, "the guid is two 64-bit halves");
  uint64_t low, high;
  std::memcpy(&low, id.guid.bytes, 8);
  std::memcpy(&high, id.guid.bytes + 8, 8);
  const uint64_t last = uint64_t{id.subId} << 8 | kind;
  return MixBits(low ^ MixBits(high ^ last));
}

// The shard takes the hash's high bits, a shard's index its low bits.
inline uint32_t ShardIndexOf(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 32) % ShardCount;
}

// A shard's records by stream and kind, for intake's lookup: open
// addressing with linear probing over (hash, record) pairs, so that a
// lookup reads a line of the table and the record it finds. The tree of
// the shard's maps, which own the records, costs a cold node per level at
// 20,000 streams, and a push walked it under the shard's lock.
//
// Thread-safety: guarded by the shard's lock, except Prefetch, which any
// thread may call: it only hints at a line.
template <typename Record>
class RecordIndex {
 public:
  RecordIndex() = default;
  ~RecordIndex() { delete[] slots_.load(std::memory_order_relaxed); }
  RecordIndex(const RecordIndex&) = delete;
  RecordIndex& operator=(const RecordIndex&) = delete;

  void Prefetch(uint64_t hash) const {
    const Slot* slots = slots_.load(std::memory_order_relaxed);
    const size_t mask = mask_.load(std::memory_order_relaxed);
    // A table replaced meanwhile is only a wasted hint.
    if (slots != nullptr) __builtin_prefetch(&slots[hash & mask]);
  }

  Record* Find(uint64_t hash, const StreamId& id, uint8_t kind) const {
    const Slot* slots = slots_.load(std::memory_order_relaxed);
    if (slots == nullptr) return nullptr;
    const size_t mask = mask_.load(std::memory_order_relaxed);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots[at];
      if (slot.record == nullptr) return nullptr;
      if (slot.hash == hash && slot.record->kind == kind &&
          slot.record->id == id) {
        return slot.record;
      }
    }
  }

  // Makes room for one more record; false if the heap refuses, and then
  // nothing changed.
  bool Reserve() {
    const size_t capacity = Capacity();
    // At most half full, so that probes stay short.
    if ((count_ + 1) * 2 <= capacity) return true;
    const size_t grown = capacity == 0 ? MinCapacity : capacity * 2;
    Slot* slots = new (std::nothrow) Slot[grown]();
    if (slots == nullptr) return false;
    Slot* const old = slots_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < capacity; ++i) {
      if (old[i].record != nullptr) Place(slots, grown - 1, old[i]);
    }
    slots_.store(slots, std::memory_order_relaxed);
    mask_.store(grown - 1, std::memory_order_relaxed);
    delete[] old;
    return true;
  }

  // After Reserve: adds a record that the index does not hold.
  void Insert(uint64_t hash, Record* record) {
    Place(slots_.load(std::memory_order_relaxed),
          mask_.load(std::memory_order_relaxed), Slot{hash, record});
    ++count_;
  }

  // Removes `record`, which the index holds under `hash`. Later slots of
  // its run move back, so that no lookup meets a gap before its record.
  void Erase(uint64_t hash, const Record* record) {
    Slot* const slots = slots_.load(std::memory_order_relaxed);
    const size_t mask = mask_.load(std::memory_order_relaxed);
    size_t hole = hash & mask;
    while (slots[hole].record != record) hole = (hole + 1) & mask;
    for (size_t at = (hole + 1) & mask; slots[at].record != nullptr;
         at = (at + 1) & mask) {
      const size_t home = slots[at].hash & mask;
      // A slot whose home lies cyclically after the hole stays put.
      if (((at - home) & mask) >= ((at - hole) & mask)) {
        slots[hole] = slots[at];
        hole = at;
      }
    }
    slots[hole] = Slot{};
    --count_;
  }

  // Forgets every record and releases the table.
  void Clear() {
    delete[] slots_.load(std::memory_order_relaxed);
    slots_.store(nullptr, std::memory_order_relaxed);
    mask_.store(0, std::memory_order_relaxed);
    count_ = 0;
  }

 private:
  struct Slot {
    uint64_t hash;
    Record* record;  // null for an empty slot
  };
  static constexpr size_t MinCapacity = 4;

  size_t Capacity() const {
    return slots_.load(std::memory_order_relaxed) == nullptr
               ? 0
               : mask_.load(std::memory_order_relaxed) + 1;
  }
  static void Place(Slot* slots, size_t mask, const Slot& slot) {
    size_t at = slot.hash & mask;
    while (slots[at].record != nullptr) at = (at + 1) & mask;
    slots[at] = slot;
  }

  // Atomic only for Prefetch, which reads them without the lock.
  std::atomic<Slot*> slots_{nullptr};
  std::atomic<size_t> mask_{0};
  size_t count_ = 0;
};

}  // namespace live_media

// One stream's packets. Destroying it destroys `buffered`, then `incoming`;
// the copies must have been released before (RetireRecord).
struct LiveMediaService::LiveStreams {
  live_media::IntakeList incoming;  // accepted, not yet handled by the worker
  live_media::IntakeList buffered;  // video: the current group; empty for audio
  uint64_t bufferedBytes = 0;       // the sum of PacketSize over `buffered`
  bool groupDropped = false;        // video: the group exceeded a cap
  // The record's stream, for the worker, which finds records by batch.
  StreamId id{};
  uint8_t kind = 0;
  // Under the record's shard lock: copies accepted and not yet handled,
  // counted against MaxIncomingPackets.
  uint32_t waiting = 0;
  // The worker's own: copies of the current batch (0 outside a batch), and
  // the next record served in it.
  uint32_t taken = 0;
  LiveStreams* nextServed = nullptr;
  // Under the shard lock: EndStream took the record out of its map while
  // copies of it still waited; the worker releases it once they are
  // handled. Ended records are linked in their shard, for Stop.
  bool ended = false;
  LiveStreams* endedPrevious = nullptr;
  LiveStreams* endedNext = nullptr;
};

// A copy that waits in its shard, and its stream's record.
struct LiveMediaService::Arrival {
  LiveStreams* record;
  Stream* copy;
};

struct alignas(64) LiveMediaService::IntakeShard {
  live_media::ShardLock lock;
  LiveStreamsMap video HALVEX_GUARDED_BY(lock);
  LiveStreamsMap audio HALVEX_GUARDED_BY(lock);
  // Both maps' records, kept in step with them, for intake's lookup.
  live_media::RecordIndex<LiveStreams> index HALVEX_GUARDED_BY(lock);
  // The copies the worker has not taken yet with their records, in
  // arrival order. The worker takes the array whole, by a swap, so that it
  // holds the lock for a moment however many streams the shard has, and
  // files the copies into their records' lists outside the lock.
  std::vector<Arrival> arrivals HALVEX_GUARDED_BY(lock);
  // Every copy needs a list node, which the worker must never fail to get:
  // intake reserves one from the worker's pool while `nodeCredit` (the
  // pool's nodes kept for this shard) lasts, and otherwise allocates one
  // into `newNodes`, which the worker adds to its pool. Producers never
  // touch the pool's nodes, which stay in the worker's cache.
  size_t nodeCredit HALVEX_GUARDED_BY(lock) = 0;
  StreamList newNodes HALVEX_GUARDED_BY(lock);
  // Hints at the index's line for `hash` before the lock is taken; the
  // index reads its table without the lock for that, and only hints.
  void PrefetchRecordSlot(uint64_t hash) const
      HALVEX_NO_THREAD_SAFETY_ANALYSIS {
    index.Prefetch(hash);
  }
  // A new empty record of `id` of `kind` in its map and the index; null if
  // the heap refuses, and then nothing changed.
  LiveStreams* AddRecord(uint64_t hash, const StreamId& id, uint8_t kind)
      HALVEX_REQUIRES(lock) {
    // The index's room first, so that a failure leaves the shard as it was.
    if (!index.Reserve()) return nullptr;
    LiveStreams* record = new (std::nothrow) LiveStreams;
    if (record == nullptr) return nullptr;
    record->id = id;
    record->kind = kind;
    LiveStreamsMap& map = kind == VideoKind ? video : audio;
    try {
      map.emplace(id, record);
    } catch (const std::bad_alloc&) {
      delete record;
      return nullptr;
    }
    index.Insert(hash, record);
    return record;
  }
  // Records EndStream took out of the maps with copies still waiting,
  // linked through their endedPrevious and endedNext.
  LiveStreams* ended HALVEX_GUARDED_BY(lock) = nullptr;
  void LinkEnded(LiveStreams* record) HALVEX_REQUIRES(lock) {
    record->ended = true;
    record->endedPrevious = nullptr;
    record->endedNext = ended;
    if (ended != nullptr) ended->endedPrevious = record;
    ended = record;
  }
  void UnlinkEnded(LiveStreams* record) HALVEX_REQUIRES(lock) {
    if (record->endedPrevious != nullptr) {
      record->endedPrevious->endedNext = record->endedNext;
    } else {
      ended = record->endedNext;
    }
    if (record->endedNext != nullptr) {
      record->endedNext->endedPrevious = record->endedPrevious;
    }
    record->endedPrevious = record->endedNext = nullptr;
  }
  // The size of `arrivals`, stored under the lock and read without it by a
  // worker looking for work.
  std::atomic<uint32_t> pendingCount{0};
};

struct LiveMediaService::IntakeState {
  IntakeState() : returns(caches) {}

  IntakeShard& ShardFor(const StreamId& id, uint8_t kind) {
    return ShardFor(live_media::StreamHash(id, kind));
  }
  IntakeShard& ShardFor(uint64_t hash) {
    return shards[live_media::ShardIndexOf(hash)];
  }

  IntakeShard shards[live_media::ShardCount];
  live_media::ThreadCopyCaches caches;

  // The worker's sleep. It announces it in `sleeping` before it looks at
  // the shards a last time, so a producer calls Wake only when the worker
  // may really sleep.
  std::atomic<bool> sleeping{false};
  std::mutex wakeLock;
  std::condition_variable wake;
  bool wakeRequested = false;  // guarded by wakeLock

  // The worker's scratch, kept across passes so that it allocates nothing:
  // a batch as taken from its shard (swapped with the shard's, so both
  // keep the capacity they grew to), the copies a batch released, and the
  // list nodes for the copies to come, at least as many as the shards'
  // credits add up to.
  std::vector<Arrival> arrivals;
  live_media::IntakeList released;
  StreamList nodePool;
  live_media::CopyReturns returns;
};

}  // namespace Halvex

#endif  // HALVEX_LIVE_MEDIA_INTAKE_SHARD_H_
