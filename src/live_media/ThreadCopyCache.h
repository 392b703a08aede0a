// ThreadCopyCache: the packet copies one producer thread makes, recycled on
// that thread; CopyReturns: the worker's side, which hands released copies
// back to their owners in batches; ThreadCopyCaches: the caches of one
// service run and the lookup of the calling thread's own.
//
// Why: a copy freed on another thread than the one that allocated it costs
// the allocator's shared path twice, and with one worker freeing what eight
// producers allocate that cost dominates intake. Each copy therefore carries
// a small prefix naming its owner cache and its size class; the worker links
// released copies into one chain per owner and pushes a whole chain onto the
// owner's inbox with one atomic operation. The owner takes its inbox in one
// exchange when its free lists run dry.
//
// Memory: a copy occupies PacketSize + CopyPrefixBytes rounded up to its size
// class (16-byte steps less 8 up to 4 KiB, eight steps per doubling up to
// 256 KiB; larger copies come from the plain heap and are freed by the
// worker). A cache lets at most MaxReturningBytes wait in its inbox and
// keeps at most as much in its free lists; what exceeds that is freed at
// once. The bound is that large because a key frame releases a whole group
// at once: a cache that took back only a small part of it would make its
// thread allocate the rest anew while the worker frees the same bytes on
// its own core, the heap's slowest path on both. Before the worker goes to
// sleep it trims every inbox that holds more than MaxCachedBytes, so an
// idle service keeps little; refused copies are recycled only within
// MaxCachedBytes. A cache's memory is released when its thread ends and
// when the service stops.
//
// Thread-safety: Allocate and Recycle belong to the owner thread, inside a
// Use scope; Push and TrimInbox may come from any thread; Release from any
// thread once the owner cannot be inside a Use scope (its thread has ended,
// or the run was closed and the scope left).

#ifndef HALVEX_LIVE_MEDIA_THREAD_COPY_CACHE_H_
#define HALVEX_LIVE_MEDIA_THREAD_COPY_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Halvex/Stream.h"

namespace Halvex {
namespace live_media {

// The bytes in front of every intake copy.
constexpr uint32_t CopyPrefixBytes = 8;
// What a cache keeps once the worker has run out of work: an inbox beyond
// it is freed then.
constexpr size_t MaxCachedBytes = size_t{256} << 10;
// The inbox and the free lists of a cache each stay within this.
constexpr size_t MaxReturningBytes = size_t{8} << 20;
// Producer threads of one run that get a cache; later ones copy with the
// plain heap. A slot is not reused within a run, since copies in flight
// still name it.
constexpr uint32_t MaxCaches = 256;
// The owner value of a copy taken from the plain heap.
constexpr uint16_t NoOwner = 0xFFFF;
// Size classes; NoClass for a copy from the plain heap.
constexpr uint32_t ClassCount = 257 + 48;
constexpr uint16_t NoClass = 0xFFFF;

uint16_t SizeClassOf(size_t blockBytes);
size_t SizeClassBytes(uint16_t sizeClass);

// A copy made for intake: the packet, CopyPrefixBytes into a block whose
// prefix names its owner cache and class. Its own type, so that it reaches
// only the releases below and never a plain copy's delete[] (ClearStream),
// which would free the block at the wrong address.
class IntakeCopy {
 public:
  IntakeCopy() = default;
  // Names a packet that MakeIntakeCopy made; the lists the observer is shown
  // hold the bare packets.
  explicit IntakeCopy(Stream* packet) : packet_(packet) {}
  Stream* Packet() const { return packet_; }
  explicit operator bool() const { return packet_ != nullptr; }
  // Where the prefix starts, for prefetching.
  const void* PrefixAddress() const {
    return reinterpret_cast<const unsigned char*>(packet_) - CopyPrefixBytes;
  }

 private:
  Stream* packet_ = nullptr;
};

// A list of intake copies. Its own type, so that it never reaches
// ClearStreamList or ReleaseStreamList, which release plain copies;
// `packets` is the list the observer is shown.
struct IntakeList {
  StreamList packets;
};

// A copy of `packet` for intake; empty on allocation failure. `cache` may
// be null (plain heap).
class ThreadCopyCache;
IntakeCopy MakeIntakeCopy(ThreadCopyCache* cache, const Stream& packet,
                          uint32_t size);
// Frees an intake copy with the plain heap, on any thread.
void FreeIntakeCopy(IntakeCopy copy);
// Frees every intake copy of `list` and empties it.
void FreeIntakeCopies(IntakeList& list);
// Gives back a copy that intake refused, on the thread that made it from
// `cache` (which may be null).
void RecycleIntakeCopy(ThreadCopyCache* cache, IntakeCopy copy);

class ThreadCopyCache {
 public:
  explicit ThreadCopyCache(uint16_t index, const void* owners = nullptr,
                           uint64_t run = 0)
      : index_(index), owners_(owners), run_(run) {}
  ~ThreadCopyCache() { Release(); }
  ThreadCopyCache(const ThreadCopyCache&) = delete;
  ThreadCopyCache& operator=(const ThreadCopyCache&) = delete;

  // A block of `sizeClass` with the prefix filled in; null if the heap
  // refuses. Owner thread only.
  unsigned char* Allocate(uint16_t sizeClass);
  // Gives a block of this cache back on the owner thread (a refused copy).
  void Recycle(unsigned char* block);

  // Worker: appends a chain of `count` released blocks of one size class,
  // linked through NextOf from `first` to `last`. False when the cache is
  // orphaned or its inbox is full; the caller then frees the chain itself.
  bool Push(unsigned char* first, unsigned char* last, uint32_t count);

  // Any thread: frees the whole inbox if it holds more than
  // MaxCachedBytes, so that copies a busy worker handed back do not stay
  // with a thread that stopped pushing.
  void TrimInbox();

  // Frees every block in the free lists and the inbox. Idempotent.
  void Release();

  // Marks the scope in which the owner thread uses the cache; a closing run
  // waits until no scope is open (see ThreadCopyCaches::Close).
  std::atomic<bool> inUse{false};
  // Set when the owner thread ends: Push refuses from then on.
  std::atomic<bool> orphaned{false};
  // The thread and the run each hold one reference.
  std::atomic<int> references{2};

  uint16_t Index() const { return index_; }
  // Whether this is the cache of `owners` (a ThreadCopyCaches) in `run`.
  bool Serves(const void* owners, uint64_t run) const {
    return owners_ == owners && run_ == run;
  }
  // What the free lists and the inbox hold now; exact only while neither
  // the owner nor the worker is busy with the cache.
  size_t CachedBytes() const {
    return freeBytes_.load(std::memory_order_relaxed) +
           inboxBytes_.load(std::memory_order_relaxed);
  }
  static unsigned char*& NextOf(unsigned char* block);

 private:
  void TakeInbox();

  const uint16_t index_;
  const void* const owners_;
  const uint64_t run_;
  std::mutex releasing_;  // Release and TrimInbox against each other
  unsigned char* free_[ClassCount] = {};  // owner thread
  // Written by the owner thread only; atomic so that others may read it.
  std::atomic<size_t> freeBytes_{0};
  std::atomic<unsigned char*> inbox_{nullptr};
  std::atomic<size_t> inboxBytes_{0};
};

// Drops one reference; the last one deletes the cache.
void Unreference(ThreadCopyCache* cache);

// The caches of the runs of one service.
class ThreadCopyCaches {
 public:
  ThreadCopyCaches();
  ~ThreadCopyCaches();
  ThreadCopyCaches(const ThreadCopyCaches&) = delete;
  ThreadCopyCaches& operator=(const ThreadCopyCaches&) = delete;

  // Opens a new run and returns its number (never 0).
  uint64_t Open();
  // The open run, 0 if none.
  uint64_t Current() const { return run_.load(std::memory_order_acquire); }
  // Ends the run at once: intake of it refuses from here on.
  void Refuse() { run_.store(0, std::memory_order_seq_cst); }
  // After Refuse: waits until no producer is inside a Use scope of the run,
  // then releases every cache's memory and forgets the caches.
  void Close();

  // The calling thread's cache for `run`, created on first use. Null with
  // `refused` false when every slot is taken (the thread then copies with
  // the plain heap); null with `refused` true when the heap refused.
  ThreadCopyCache* ForThisThread(uint64_t run, bool& refused);
  // TrimInbox on every cache of the run; the worker's, while it runs.
  void TrimInboxes();
  // The cache in `slot`, or null. Any thread.
  ThreadCopyCache* InSlot(uint16_t slot) const {
    return slot < MaxCaches ? slots_[slot].load(std::memory_order_acquire)
                            : nullptr;
  }

  // A producer's scope of use. Valid() is false when the run ended before
  // the scope opened; the producer must then answer NotRunning.
  class Use {
   public:
    Use(ThreadCopyCaches& caches, ThreadCopyCache* cache, uint64_t run);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool Valid() const { return valid_; }

   private:
    ThreadCopyCaches& caches_;
    ThreadCopyCache* cache_;
    bool valid_;
  };

 private:
  ThreadCopyCache* Register(uint64_t run, bool& refused);

  std::atomic<uint64_t> run_{0};
  // Producers without a cache mark their scope here instead.
  std::atomic<int> uncachedInUse_{0};
  std::mutex registering_;
  uint32_t used_ = 0;  // slots handed out this run; guarded by registering_
  std::atomic<ThreadCopyCache*> slots_[MaxCaches];
};

// The worker's pending returns, one chain per owner and size class, handed
// over when a chain is long enough and whenever the worker runs out of work.
// The owner splices a whole chain onto its free list of that class without
// touching the blocks in between.
class CopyReturns {
 public:
  explicit CopyReturns(const ThreadCopyCaches& caches) : caches_(caches) {}
  ~CopyReturns() { Flush(); }
  CopyReturns(const CopyReturns&) = delete;
  CopyReturns& operator=(const CopyReturns&) = delete;

  // Takes an intake copy the service is done with.
  void Add(IntakeCopy copy);
  // Hands every pending chain to its owner.
  void Flush();

 private:
  static constexpr uint32_t BatchBlocks = 32;
  // Chains live in a small table by owner and class; a chain that meets
  // another owner or class in its slot is handed over early.
  static constexpr uint32_t ChainSlots = 128;
  struct Chain {
    unsigned char* first = nullptr;
    unsigned char* last = nullptr;
    uint32_t count = 0;
    uint16_t owner = 0;
    uint16_t sizeClass = 0;
    bool dirty = false;  // listed in dirty_
  };
  void Hand(Chain& chain);

  const ThreadCopyCaches& caches_;
  Chain chains_[ChainSlots];
  uint16_t dirty_[ChainSlots];
  uint32_t dirtyCount_ = 0;
};

}  // namespace live_media
}  // namespace Halvex

#endif  // HALVEX_LIVE_MEDIA_THREAD_COPY_CACHE_H_
