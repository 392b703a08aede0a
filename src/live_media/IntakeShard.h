// IntakeShard: one of the service's intake partitions, with its own small
// lock, the stream records of its streams and their copies still to be
// taken by the worker, records in the order they got copies; IntakeState: the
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

inline uint32_t ShardIndexOf(const StreamId& id, uint8_t kind) {
  // Two rounds of a 64-bit finaliser over the guid's halves, the subId and
  // the kind: a few multiplications, and ids that differ in any one byte
  // land apart.
  static_assert(sizeof(id.guid.bytes) == 16, "the guid is two 64-bit halves");
  uint64_t low, high;
  std::memcpy(&low, id.guid.bytes, 8);
  std::memcpy(&high, id.guid.bytes + 8, 8);
  const uint64_t last = uint64_t{id.subId} << 8 | kind;
  const uint64_t hash = MixBits(low ^ MixBits(high ^ last));
  return static_cast<uint32_t>(hash >> 32) % ShardCount;
}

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
    return shards[live_media::ShardIndexOf(id, kind)];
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
