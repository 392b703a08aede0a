#include "ThreadCopyCache.h"

#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace Halvex {
namespace live_media {
namespace {

struct Prefix {
  uint16_t owner;
  uint16_t sizeClass;
  uint32_t unused;
};
static_assert(sizeof(Prefix) == CopyPrefixBytes, "the prefix is 8 bytes");

// Small classes are 16-byte steps less 8, so that with the 8 bytes the heap
// keeps in front of each block a copy fills whole 16-byte units: at 1 KiB
// a copy then takes the same heap as a bare array of its size would.
constexpr size_t SmallStep = 16;
constexpr uint32_t SmallClasses = 256;
constexpr size_t SmallLimit = SmallClasses * SmallStep - 8;  // 4,088
// One class for the bytes up to 4 KiB, then eight per doubling.
constexpr uint16_t PageClass = SmallClasses;
constexpr uint32_t FirstLargeClass = SmallClasses + 1;
constexpr unsigned LargestShift = 17;  // the last doubling ends at 256 KiB

// A chain on its way back keeps its shape in its first block, past the
// link: the next chain, its last block and how many blocks it has. Every
// copy holds a whole header, so the block is large enough.
constexpr size_t ChainFieldsEnd = CopyPrefixBytes + 3 * sizeof(void*) + 4;
static_assert(StreamHeaderSize + CopyPrefixBytes >= ChainFieldsEnd,
              "a copy holds the chain's fields");

unsigned char*& NextChainOf(unsigned char* first) {
  return *reinterpret_cast<unsigned char**>(first + CopyPrefixBytes +
                                            sizeof(void*));
}
unsigned char*& LastOf(unsigned char* first) {
  return *reinterpret_cast<unsigned char**>(first + CopyPrefixBytes +
                                            2 * sizeof(void*));
}
uint32_t& CountOf(unsigned char* first) {
  return *reinterpret_cast<uint32_t*>(first + CopyPrefixBytes +
                                      3 * sizeof(void*));
}

Prefix& PrefixOf(unsigned char* block) {
  return *reinterpret_cast<Prefix*>(block);
}

unsigned char* BlockOf(IntakeCopy copy) {
  return reinterpret_cast<unsigned char*>(copy.Packet()) - CopyPrefixBytes;
}

// What a thread holds: its last lookup, and a reference to every cache it
// made, dropped when the thread ends.
struct ThreadHolder {
  const ThreadCopyCaches* lastCaches = nullptr;
  uint64_t lastRun = 0;
  ThreadCopyCache* lastCache = nullptr;
  std::vector<ThreadCopyCache*> held;

  ~ThreadHolder() {
    for (ThreadCopyCache* cache : held) {
      cache->orphaned.store(true, std::memory_order_seq_cst);
      cache->Release();
      Unreference(cache);
    }
  }
  // Drops the caches whose run has closed; keeps the list short for a
  // thread that outlives many runs.
  void Prune() {
    size_t kept = 0;
    for (ThreadCopyCache* cache : held) {
      if (cache->references.load(std::memory_order_acquire) == 1) {
        Unreference(cache);
      } else {
        held[kept++] = cache;
      }
    }
    held.resize(kept);
  }
};

thread_local ThreadHolder holder;

}  // namespace

uint16_t SizeClassOf(size_t blockBytes) {
  if (blockBytes <= SmallLimit) {
    return static_cast<uint16_t>((blockBytes + 7) / SmallStep);
  }
  if (blockBytes <= 4096) return PageClass;
  const size_t last = blockBytes - 1;
  unsigned shift = 0;
  while ((last >> (shift + 1)) != 0) ++shift;  // the highest set bit of last
  if (shift > LargestShift) return NoClass;
  const size_t step = size_t{1} << (shift - 3);
  const size_t index = (last - (size_t{1} << shift)) / step;
  return static_cast<uint16_t>(FirstLargeClass + (shift - 12) * 8 + index);
}

size_t SizeClassBytes(uint16_t sizeClass) {
  if (sizeClass < SmallClasses) return (sizeClass + 1) * SmallStep - 8;
  if (sizeClass == PageClass) return 4096;
  const unsigned rest = sizeClass - FirstLargeClass;
  const unsigned shift = 12 + rest / 8;
  return (size_t{1} << shift) + (rest % 8 + 1) * (size_t{1} << (shift - 3));
}

IntakeCopy MakeIntakeCopy(ThreadCopyCache* cache, const Stream& packet,
                          uint32_t size) {
  const size_t blockBytes = size_t{size} + CopyPrefixBytes;
  const uint16_t sizeClass = SizeClassOf(blockBytes);
  unsigned char* block;
  if (cache != nullptr && sizeClass != NoClass) {
    block = cache->Allocate(sizeClass);
  } else {
    block = new (std::nothrow) unsigned char[blockBytes];
    if (block != nullptr) PrefixOf(block) = Prefix{NoOwner, NoClass, 0};
  }
  if (block == nullptr) return IntakeCopy();
  std::memcpy(block + CopyPrefixBytes, &packet, size);
  return IntakeCopy(reinterpret_cast<Stream*>(block + CopyPrefixBytes));
}

void FreeIntakeCopy(IntakeCopy copy) { delete[] BlockOf(copy); }

void FreeIntakeCopies(IntakeList& list) {
  for (Stream* packet : list.packets) FreeIntakeCopy(IntakeCopy(packet));
  list.packets.clear();
}

void RecycleIntakeCopy(ThreadCopyCache* cache, IntakeCopy copy) {
  unsigned char* block = BlockOf(copy);
  if (cache == nullptr || PrefixOf(block).owner != cache->Index()) {
    delete[] block;
  } else {
    cache->Recycle(block);
  }
}

unsigned char*& ThreadCopyCache::NextOf(unsigned char* block) {
  // The link lives past the prefix, where the packet was.
  return *reinterpret_cast<unsigned char**>(block + CopyPrefixBytes);
}

unsigned char* ThreadCopyCache::Allocate(uint16_t sizeClass) {
  unsigned char* block = free_[sizeClass];
  if (block == nullptr) {
    TakeInbox();
    block = free_[sizeClass];
  }
  if (block != nullptr) {
    free_[sizeClass] = NextOf(block);
    freeBytes_.store(
        freeBytes_.load(std::memory_order_relaxed) - SizeClassBytes(sizeClass),
        std::memory_order_relaxed);
    return block;
  }
  block = new (std::nothrow) unsigned char[SizeClassBytes(sizeClass)];
  if (block != nullptr) PrefixOf(block) = Prefix{index_, sizeClass, 0};
  return block;
}

void ThreadCopyCache::Recycle(unsigned char* block) {
  const uint16_t sizeClass = PrefixOf(block).sizeClass;
  const size_t bytes = SizeClassBytes(sizeClass);
  const size_t held = freeBytes_.load(std::memory_order_relaxed);
  if (held + bytes > MaxCachedBytes) {
    delete[] block;
    return;
  }
  NextOf(block) = free_[sizeClass];
  free_[sizeClass] = block;
  freeBytes_.store(held + bytes, std::memory_order_relaxed);
}

void ThreadCopyCache::TakeInbox() {
  unsigned char* chain = inbox_.exchange(nullptr, std::memory_order_acquire);
  size_t taken = 0;
  while (chain != nullptr) {
    unsigned char* const nextChain = NextChainOf(chain);
    unsigned char* const last = LastOf(chain);
    const uint32_t count = CountOf(chain);
    const uint16_t sizeClass = PrefixOf(chain).sizeClass;
    const size_t bytes = count * SizeClassBytes(sizeClass);
    taken += bytes;
    const size_t held = freeBytes_.load(std::memory_order_relaxed);
    if (held + bytes <= MaxReturningBytes) {
      // The whole chain in one step: its blocks stay untouched until reused.
      NextOf(last) = free_[sizeClass];
      free_[sizeClass] = chain;
      freeBytes_.store(held + bytes, std::memory_order_relaxed);
    } else {
      unsigned char* block = chain;
      for (uint32_t i = 0; i < count; ++i) {
        unsigned char* const next = NextOf(block);
        Recycle(block);
        block = next;
      }
    }
    chain = nextChain;
  }
  if (taken != 0) inboxBytes_.fetch_sub(taken, std::memory_order_relaxed);
}

bool ThreadCopyCache::Push(unsigned char* first, unsigned char* last,
                           uint32_t count) {
  const size_t bytes = count * SizeClassBytes(PrefixOf(first).sizeClass);
  if (orphaned.load(std::memory_order_acquire) ||
      inboxBytes_.load(std::memory_order_relaxed) + bytes > MaxReturningBytes) {
    return false;
  }
  inboxBytes_.fetch_add(bytes, std::memory_order_relaxed);
  LastOf(first) = last;
  CountOf(first) = count;
  unsigned char* head = inbox_.load(std::memory_order_relaxed);
  do {
    NextChainOf(first) = head;
  } while (!inbox_.compare_exchange_weak(head, first, std::memory_order_release,
                                         std::memory_order_relaxed));
  return true;
}

namespace {

// Frees every block of every chain from `chain` on; returns their bytes.
size_t FreeChains(unsigned char* chain) {
  size_t bytes = 0;
  while (chain != nullptr) {
    unsigned char* const nextChain = NextChainOf(chain);
    const uint32_t count = CountOf(chain);
    bytes += count * SizeClassBytes(PrefixOf(chain).sizeClass);
    unsigned char* block = chain;
    for (uint32_t i = 0; i < count; ++i) {
      unsigned char* const next = ThreadCopyCache::NextOf(block);
      delete[] block;
      block = next;
    }
    chain = nextChain;
  }
  return bytes;
}

}  // namespace

void ThreadCopyCache::TrimInbox() {
  if (inboxBytes_.load(std::memory_order_relaxed) <= MaxCachedBytes) return;
  std::lock_guard<std::mutex> hold(releasing_);
  // The owner takes its inbox with an exchange as well, so each chain goes
  // to exactly one of the two.
  const size_t freed =
      FreeChains(inbox_.exchange(nullptr, std::memory_order_acquire));
  if (freed != 0) inboxBytes_.fetch_sub(freed, std::memory_order_relaxed);
}

void ThreadCopyCache::Release() {
  std::lock_guard<std::mutex> hold(releasing_);
  for (unsigned char*& list : free_) {
    while (list != nullptr) {
      unsigned char* next = NextOf(list);
      delete[] list;
      list = next;
    }
  }
  freeBytes_.store(0, std::memory_order_relaxed);
  FreeChains(inbox_.exchange(nullptr, std::memory_order_acquire));
  inboxBytes_.store(0, std::memory_order_relaxed);
}

void Unreference(ThreadCopyCache* cache) {
  if (cache->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete cache;
  }
}

ThreadCopyCaches::ThreadCopyCaches() {
  for (auto& slot : slots_) slot.store(nullptr, std::memory_order_relaxed);
}

ThreadCopyCaches::~ThreadCopyCaches() {
  Refuse();
  Close();
}

uint64_t ThreadCopyCaches::Open() {
  // Run numbers are unique in the process, so that a thread's remembered
  // lookup never matches a later run, of this service or of another.
  static std::atomic<uint64_t> lastRun{0};
  const uint64_t run = lastRun.fetch_add(1, std::memory_order_relaxed) + 1;
  run_.store(run, std::memory_order_seq_cst);
  return run;
}

void ThreadCopyCaches::Close() {
  std::lock_guard<std::mutex> hold(registering_);
  while (uncachedInUse_.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::yield();
  }
  for (uint32_t i = 0; i < used_; ++i) {
    ThreadCopyCache* cache = slots_[i].load(std::memory_order_relaxed);
    if (cache == nullptr) continue;
    // A producer that saw the run open finishes its push first.
    while (cache->inUse.load(std::memory_order_seq_cst)) {
      std::this_thread::yield();
    }
    cache->Release();
    slots_[i].store(nullptr, std::memory_order_relaxed);
    Unreference(cache);
  }
  used_ = 0;
}

void ThreadCopyCaches::TrimInboxes() {
  for (uint32_t slot = 0; slot < MaxCaches; ++slot) {
    ThreadCopyCache* cache = InSlot(static_cast<uint16_t>(slot));
    if (cache != nullptr) cache->TrimInbox();
  }
}

ThreadCopyCache* ThreadCopyCaches::ForThisThread(uint64_t run, bool& refused) {
  refused = false;
  if (holder.lastCaches == this && holder.lastRun == run) {
    return holder.lastCache;
  }
  // A thread that pushes to several services alternately keeps one cache
  // for each.
  ThreadCopyCache* cache = nullptr;
  for (ThreadCopyCache* held : holder.held) {
    if (held->Serves(this, run)) cache = held;
  }
  if (cache == nullptr) cache = Register(run, refused);
  if (cache != nullptr) {
    holder.lastCaches = this;
    holder.lastRun = run;
    holder.lastCache = cache;
  }
  return cache;
}

ThreadCopyCache* ThreadCopyCaches::Register(uint64_t run, bool& refused) {
  holder.Prune();
  try {
    holder.held.reserve(holder.held.size() + 1);
  } catch (const std::bad_alloc&) {
    refused = true;
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(registering_);
  if (run_.load(std::memory_order_acquire) != run || used_ >= MaxCaches) {
    return nullptr;
  }
  auto* cache = new (std::nothrow)
      ThreadCopyCache(static_cast<uint16_t>(used_), this, run);
  if (cache == nullptr) {
    refused = true;
    return nullptr;
  }
  slots_[used_++].store(cache, std::memory_order_release);
  holder.held.push_back(cache);
  return cache;
}

ThreadCopyCaches::Use::Use(ThreadCopyCaches& caches, ThreadCopyCache* cache,
                           uint64_t run)
    : caches_(caches), cache_(cache) {
  // Announce the use, then look at the run: a Close that refused the run
  // before the announcement is seen here, and one that refuses it after
  // sees the announcement and waits.
  if (cache_ != nullptr) {
    cache_->inUse.store(true, std::memory_order_seq_cst);
  } else {
    caches_.uncachedInUse_.fetch_add(1, std::memory_order_seq_cst);
  }
  valid_ = caches_.run_.load(std::memory_order_seq_cst) == run;
}

ThreadCopyCaches::Use::~Use() {
  if (cache_ != nullptr) {
    cache_->inUse.store(false, std::memory_order_release);
  } else {
    caches_.uncachedInUse_.fetch_sub(1, std::memory_order_release);
  }
}

void CopyReturns::Add(IntakeCopy copy) {
  unsigned char* block = BlockOf(copy);
  const Prefix prefix = PrefixOf(block);
  if (prefix.owner == NoOwner) {
    delete[] block;
    return;
  }
  Chain& chain = chains_[(prefix.owner * 31u + prefix.sizeClass) % ChainSlots];
  if (chain.count != 0 &&
      (chain.owner != prefix.owner || chain.sizeClass != prefix.sizeClass)) {
    Hand(chain);
  }
  if (!chain.dirty) {
    chain.dirty = true;
    dirty_[dirtyCount_++] = static_cast<uint16_t>(&chain - chains_);
  }
  if (chain.count == 0) {
    chain.owner = prefix.owner;
    chain.sizeClass = prefix.sizeClass;
    chain.last = block;
  } else {
    ThreadCopyCache::NextOf(block) = chain.first;
  }
  chain.first = block;
  // Large copies go back in shorter chains, so that a chain always fits an
  // owner's inbox.
  if (++chain.count >= BatchBlocks ||
      chain.count * SizeClassBytes(chain.sizeClass) >= MaxCachedBytes / 4) {
    Hand(chain);
  }
}

void CopyReturns::Hand(Chain& chain) {
  if (chain.count == 0) return;
  ThreadCopyCache* cache = caches_.InSlot(chain.owner);
  if (cache == nullptr || !cache->Push(chain.first, chain.last, chain.count)) {
    // The owner is gone or has enough waiting: free here instead.
    unsigned char* block = chain.first;
    for (uint32_t i = 0; i < chain.count; ++i) {
      unsigned char* next = ThreadCopyCache::NextOf(block);
      delete[] block;
      block = next;
    }
  }
  chain.first = chain.last = nullptr;
  chain.count = 0;
}

void CopyReturns::Flush() {
  for (uint32_t i = 0; i < dirtyCount_; ++i) {
    Chain& chain = chains_[dirty_[i]];
    Hand(chain);
    chain.dirty = false;
  }
  dirtyCount_ = 0;
}

}  // namespace live_media
}  // namespace Halvex
