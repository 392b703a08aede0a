// The dispatch worker: serves the producers' rings in rounds, each round's
// copies as one batch grouped by stream, showing video as each stream's
// growing group and handing audio on as it comes.

#include "Halvex/LiveMediaService.h"

#include <chrono>
#include <cstddef>
#include <thread>

#include "IntakeShard.h"

namespace Halvex {
namespace {

// How long an idle worker sleeps before it looks for a stop request again.
// Stop and every push to an idle service wake it at once, so this bounds
// nothing a host waits for; each wake-up of an idle service costs CPU for
// nothing.
constexpr auto IdleWait = std::chrono::milliseconds(50);

// How long the worker keeps looking at the rings, a pause apart, before it
// sleeps. A producer that pushes again within that time finds the worker
// awake and needs no wake-up call into the kernel; and a worker on its way
// to sleep makes every running producer pass a barrier, which costs a
// producer on a virtual machine more than a push. A count of pauses would
// be worth a different time on every processor; a few dozen microseconds
// cost an idle service one poll per IdleWait.
constexpr auto PollBeforeSleep = std::chrono::microseconds(40);
constexpr int PollsPerClockRead = 16;

// Streams served under one hold of the service lock. The lock is given back
// between, so that retrieval and SetObserver wait for a few dozen passes at
// most.
constexpr int StreamsPerHold = 32;

// How far ahead the copies of a released group are fetched.
constexpr size_t PrefetchDistance = 8;

// Copies taken from one ring in a round: a busy producer must not keep the
// others' copies waiting for long.
constexpr uint32_t TakenPerRing = 1024;

// A round that took fewer copies than this is followed by a pause this
// long before the next: a few lines of ring entries, and a delay far below
// what a viewer notices.
constexpr size_t CoalesceBelow = 16;
constexpr auto CoalesceWait = std::chrono::microseconds(2);

void Pause(std::chrono::nanoseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  do {
    for (int i = 0; i < 8; ++i) live_media::CpuRelax();
  } while (std::chrono::steady_clock::now() < until);
}

}  // namespace

unsigned int LiveMediaService::OnThreadEntry() {
  workerId.store(std::this_thread::get_id(), std::memory_order_release);
  while (!StopRequested()) {
    const size_t taken = ServeRound();
    if (taken != 0) {
      // A short round: let the producers fill whole lines of their rings
      // before they are read, so that a push does not wait for a line the
      // worker just took.
      if (taken < CoalesceBelow) Pause(CoalesceWait);
      continue;
    }
    // Out of work: the copies of a slow producer must not wait for more of
    // their own. A busy worker hands back only whole chains, so that a
    // producer takes them with one exchange of its inbox, not one a copy.
    intake->returns.Flush();
    WaitForWork();
  }
  intake->returns.Flush();
  {
    CsLocker hold(lock);
    if (clearOnExit) {
      clearOnExit = false;
      Clear();
    }
  }
  workerId.store(std::thread::id(), std::memory_order_release);
  return 0;
}

bool LiveMediaService::AnyPending() const {
  const live_media::ThreadCopyCaches& caches = intake->caches;
  const uint32_t used = caches.SlotsUsed();
  for (uint32_t slot = 0; slot < used; ++slot) {
    live_media::ThreadCopyCache* cache =
        caches.InSlot(static_cast<uint16_t>(slot));
    if (cache != nullptr && cache->ring.Pending()) return true;
  }
  return intake->sharedRing.Pending();
}

void LiveMediaService::WaitForWork() {
  const auto until = std::chrono::steady_clock::now() + PollBeforeSleep;
  do {
    for (int i = 0; i < PollsPerClockRead; ++i) {
      if (AnyPending() || StopRequested()) return;
      live_media::CpuRelax();
    }
  } while (std::chrono::steady_clock::now() < until);
  IntakeState& state = *intake;
  // Before a sleep, not at every idle moment: a producer that pushes on
  // soon takes its copies back, and a thread that stopped pushing must not
  // keep what a busy worker handed it.
  state.caches.TrimInboxes();
  state.sleeping.store(true, std::memory_order_relaxed);
  // Pairs with the light barrier after every push: either this sees the
  // push's copy or the push sees `sleeping` and asks for a wake-up. Not
  // under wakeLock: on a virtual machine the barrier waits for every core
  // that runs a producer, which may be descheduled for milliseconds, and a
  // producer's wake-up must not wait for that.
  live_media::AsymmetricBarrier::Heavy();
  if (!AnyPending()) {
    std::unique_lock<std::mutex> hold(state.wakeLock);
    state.wake.wait_for(hold, IdleWait,
                        [&] { return state.wakeRequested || StopRequested(); });
    state.wakeRequested = false;
  }
  state.sleeping.store(false, std::memory_order_relaxed);
}

void LiveMediaService::WakeWorker() {
  {
    std::lock_guard<std::mutex> hold(intake->wakeLock);
    intake->wakeRequested = true;
  }
  intake->wake.notify_one();
}

size_t LiveMediaService::ServeRound() {
  live_media::ThreadCopyCaches& caches = intake->caches;
  LiveStreams* first = nullptr;
  LiveStreams* last = nullptr;
  size_t taken = 0;
  {
    // Producers never take the service lock; a host that holds it knows
    // that the copies it pushes meanwhile are served in one pass.
    CsLocker hold(lock);
    const uint32_t used = caches.SlotsUsed();
    for (uint32_t slot = 0; slot < used; ++slot) {
      live_media::ThreadCopyCache* cache =
          caches.InSlot(static_cast<uint16_t>(slot));
      if (cache != nullptr) taken += TakeFromRing(cache->ring, first, last);
    }
    taken += TakeFromRing(intake->sharedRing, first, last);
  }
  if (first == nullptr) return 0;
  ServeBatch(first);
  return taken;
}

size_t LiveMediaService::TakeFromRing(live_media::IntakeRing& ring,
                                      LiveStreams*& first, LiveStreams*& last) {
  StreamList& nodes = intake->nodePool;
  uint32_t count = 0;
  for (; count < TakenPerRing; ++count) {
    if (const live_media::RingEntry* ahead = ring.PeekAhead(PrefetchDistance)) {
      __builtin_prefetch(ahead->record);
      // The pass reads each copy's frame type and sizes, which the producer
      // wrote on its own core; both header lines load while the batch files.
      const auto* header = reinterpret_cast<const unsigned char*>(ahead->copy);
      __builtin_prefetch(header - live_media::CopyPrefixBytes);
      __builtin_prefetch(header + offsetof(Stream, size2));
    }
    const live_media::RingEntry* entry = ring.Peek();
    if (entry == nullptr) return count;
    LiveStreams* const record = static_cast<LiveStreams*>(entry->record);
    // A copy of the stream that came before this one is still in another
    // producer's ring, or an ended record of the stream still has copies:
    // this ring waits for a later round.
    if (record->predecessor != nullptr ||
        live_media::IntakeSequence(live_media::IntakeCopy(entry->copy)) !=
            record->nextSequence) {
      return count;
    }
    if (nodes.empty()) {
      try {
        for (size_t i = 0; i < live_media::ReservedNodes; ++i) {
          nodes.push_back(nullptr);
        }
      } catch (const std::bad_alloc&) {
        // The copy waits in the ring until the heap gives a node.
        if (nodes.empty()) return count;
      }
    }
    StreamList& incoming = record->incoming.packets;
    nodes.front() = entry->copy;
    incoming.splice(incoming.end(), nodes, nodes.begin());
    ring.Pop();
    ++record->nextSequence;
    if (record->taken++ == 0) {
      record->nextServed = nullptr;
      if (last != nullptr) {
        last->nextServed = record;
      } else {
        first = record;
      }
      last = record;
    }
  }
  return count;
}
void LiveMediaService::ServeBatch(LiveStreams* first) {
  IntakeState& state = *intake;
  live_media::IntakeList& released = state.released;
  LiveStreams* next = first;
  do {
    // The service lock is given back every StreamsPerHold streams, so that
    // retrieval and SetObserver wait for a few dozen passes at most.
    CsLocker hold(lock);
    for (int served = 0; next != nullptr && served < StreamsPerHold; ++served) {
      // After a Stop the remaining copies wait for the release: on the
      // worker's way out after a Stop from a callback, or by Stop itself.
      if (StopRequested()) {
        next = nullptr;
        break;
      }
      LiveStreams& record = *next;
      next = record.nextServed;
      ServeStream(record, released);
      FinishServed(record, released);
    }
  } while (next != nullptr);

  ReturnCopies(released);
  // The nodes stay for the copies to come.
  StreamList& nodes = released.packets;
  if (state.nodePool.size() < live_media::MaxSpareNodes) {
    state.nodePool.splice(state.nodePool.begin(), nodes);
  }
  nodes.clear();
}

void LiveMediaService::FinishServed(LiveStreams& record,
                                    live_media::IntakeList& released) {
  // Only now do the copies stop counting against the cap.
  record.handled.store(
      record.handled.load(std::memory_order_relaxed) + record.taken,
      std::memory_order_release);
  record.taken = 0;
  if (!record.ended) return;
  IntakeShard& shard = intake->ShardFor(record.id, record.kind);
  live_media::ShardLocker hold(shard.lock);
  // Releasing an ended record lets the stream's next record go on; if that
  // one was ended too and has nothing waiting, it goes as well.
  LiveStreams* done = &record;
  while (done != nullptr && done->ended && done->predecessor == nullptr &&
         done->accepted == done->handled.load(std::memory_order_relaxed)) {
    shard.UnlinkEnded(done);
    LiveStreams* const successor = done->successor;
    if (successor != nullptr) successor->predecessor = nullptr;
    RetireRecord(done, released);
    done = successor;
  }
}

void LiveMediaService::ReturnCopies(live_media::IntakeList& released) {
  // Handing a copy back reads its prefix; fetch a few ahead, since the
  // copies of a released group were last touched long ago.
  const StreamList& copies = released.packets;
  StreamList::const_iterator ahead = copies.begin();
  for (size_t i = 0; i < PrefetchDistance && ahead != copies.end(); ++i) {
    __builtin_prefetch(live_media::IntakeCopy(*ahead++).PrefixAddress());
  }
  for (Stream* copy : copies) {
    if (ahead != copies.end()) {
      __builtin_prefetch(live_media::IntakeCopy(*ahead++).PrefixAddress());
    }
    intake->returns.Add(live_media::IntakeCopy(copy));
  }
}

void LiveMediaService::ServeStream(LiveStreams& record,
                                   live_media::IntakeList& released) {
  if (record.kind == VideoKind) {
    VideoPass(record.id, record, released);
  } else {
    // Audio is shown once, as it came, and released.
    Show(AudioKind, record.id, record.incoming.packets);
    released.packets.splice(released.packets.end(), record.incoming.packets);
  }
}

void LiveMediaService::Show(uint8_t kind, const StreamId& id,
                            StreamList& list) {
  // Read at every call: a callback may change it.
  LiveMediaServiceObserver* const current = observer;
  if (current == nullptr) return;
  try {
    if (kind == VideoKind) {
      current->OnVideoStream(id, list);
    } else {
      current->OnAudioStream(id, list);
    }
  } catch (...) {
  }
}

void LiveMediaService::ShowLoosePackets(const StreamId& id,
                                        live_media::IntakeList& loose,
                                        live_media::IntakeList& released) {
  if (loose.packets.empty()) return;
  Show(VideoKind, id, loose.packets);
  released.packets.splice(released.packets.end(), loose.packets);
}

void LiveMediaService::EndGroup(LiveStreams& record,
                                live_media::IntakeList& released) {
  released.packets.splice(released.packets.end(), record.buffered.packets);
  record.bufferedBytes = 0;
}

void LiveMediaService::VideoPass(const StreamId& id, LiveStreams& record,
                                 live_media::IntakeList& released) {
  bool moved = false;  // the group gained packets in this pass
  live_media::IntakeList
      loose;  // this pass's packets while the group is dropped
  StreamList& incoming = record.incoming.packets;
  StreamList& buffered = record.buffered.packets;
  while (!incoming.empty()) {
    Stream* packet = incoming.front();
    const uint32_t size = PacketSize(packet);
    if (packet->frameType == KeyFrameType) {
      if (record.groupDropped) {
        ShowLoosePackets(id, loose, released);
        record.groupDropped = false;
      } else if (moved && !buffered.empty()) {
        Show(VideoKind, id, buffered);
      }
      EndGroup(record, released);
    }
    if (!record.groupDropped &&
        (buffered.size() >= MaxBufferedPackets ||
         record.bufferedBytes + size > MaxBufferedBytes)) {
      // The group would pass its cap: show what this pass added, then drop
      // it until the next key frame.
      if (moved && !buffered.empty()) Show(VideoKind, id, buffered);
      EndGroup(record, released);
      record.groupDropped = true;
    }
    if (record.groupDropped) {
      loose.packets.splice(loose.packets.end(), incoming, incoming.begin());
    } else {
      // Only the node moves; the copy is neither copied nor released.
      buffered.splice(buffered.end(), incoming, incoming.begin());
      record.bufferedBytes += size;
    }
    moved = true;
  }
  if (record.groupDropped) {
    ShowLoosePackets(id, loose, released);
  } else if (moved && !buffered.empty()) {
    Show(VideoKind, id, buffered);
  }
}

}  // namespace Halvex
