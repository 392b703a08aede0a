// The dispatch worker: serves the intake shards in rounds, each shard's
// pending copies as one batch grouped by stream, showing video as each
// stream's growing group and handing audio on as it comes.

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

// How often the worker looks at the shards, a pause apart, before it sleeps.
// A producer that pushes again within that time finds the worker awake and
// needs no wake-up call into the kernel.
constexpr int PollsBeforeSleep = 64;

// Streams served under one hold of the service lock. The lock is given back
// between, so that retrieval and SetObserver wait for a few dozen passes at
// most.
constexpr int StreamsPerHold = 32;

// How far ahead the copies of a released group are fetched.
constexpr size_t PrefetchDistance = 8;

}  // namespace

unsigned int LiveMediaService::OnThreadEntry() {
  workerId.store(std::this_thread::get_id(), std::memory_order_release);
  while (!StopRequested()) {
    bool served = false;
    for (IntakeShard& shard : intake->shards) {
      if (shard.pendingCount.load(std::memory_order_relaxed) == 0) continue;
      served = true;
      ServeShard(shard);
      if (StopRequested()) break;
    }
    // Copies of a slow producer must not wait for 64 more of its own.
    intake->returns.Flush();
    if (!served) WaitForWork();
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
  for (const IntakeShard& shard : intake->shards) {
    if (shard.pendingCount.load(std::memory_order_seq_cst) != 0) return true;
  }
  return false;
}

void LiveMediaService::WaitForWork() {
  for (int i = 0; i < PollsBeforeSleep; ++i) {
    if (AnyPending() || StopRequested()) return;
    live_media::CpuRelax();
  }
  IntakeState& state = *intake;
  // Before a sleep, not at every idle moment: a producer that pushes on
  // soon takes its copies back, and a thread that stopped pushing must not
  // keep what a busy worker handed it.
  state.caches.TrimInboxes();
  std::unique_lock<std::mutex> hold(state.wakeLock);
  state.sleeping.store(true, std::memory_order_seq_cst);
  if (!AnyPending()) {
    state.wake.wait_for(hold, IdleWait,
                        [&] { return state.wakeRequested || StopRequested(); });
  }
  state.sleeping.store(false, std::memory_order_relaxed);
  state.wakeRequested = false;
}

void LiveMediaService::WakeWorker() {
  {
    std::lock_guard<std::mutex> hold(intake->wakeLock);
    intake->wakeRequested = true;
  }
  intake->wake.notify_one();
}

void LiveMediaService::ServeShard(IntakeShard& shard) {
  IntakeState& state = *intake;
  live_media::IntakeList& released = state.released;
  LiveStreams* first = nullptr;
  LiveStreams* next = nullptr;
  bool taken = false;
  do {
    // The service lock is given back every StreamsPerHold streams, so that
    // retrieval and SetObserver wait for a few dozen passes at most.
    CsLocker hold(lock);
    if (!taken) {
      first = TakeBatch(shard);
      next = first;
      taken = true;
    }
    for (int served = 0; next != nullptr && served < StreamsPerHold; ++served) {
      // After a Stop the remaining copies wait for the release: on the
      // worker's way out after a Stop from a callback, or by Stop itself.
      if (StopRequested()) {
        next = nullptr;
        break;
      }
      ServeStream(*next, released);
      next = next->nextServed;
    }
  } while (next != nullptr);

  // The copies go back to their threads first, so that one hold of the
  // shard's lock both ends their count and keeps their nodes.
  ReturnCopies(released);
  LiveStreams* finished = nullptr;  // ended records now fully handled
  {
    live_media::ShardLocker hold(shard.lock);
    // Only now do the copies stop counting against the cap.
    for (LiveStreams* record = first; record != nullptr;
         record = record->nextServed) {
      record->waiting -= record->taken;
      record->taken = 0;
      if (record->ended && record->waiting == 0) {
        shard.UnlinkEnded(record);
        record->endedNext = finished;
        finished = record;
      }
    }
    // The nodes stay for the copies to come, kept for this shard.
    StreamList& nodes = released.packets;
    if (!nodes.empty() && state.nodePool.size() < live_media::MaxSpareNodes) {
      shard.nodeCredit += nodes.size();
      state.nodePool.splice(state.nodePool.begin(), nodes);
    }
  }
  released.packets.clear();
  if (finished == nullptr) return;
  // Out of every map and list now: only the worker can reach these.
  while (LiveStreams* record = finished) {
    finished = record->endedNext;
    RetireRecord(record, released);
  }
  ReturnCopies(released);
  released.packets.clear();
}

LiveMediaService::LiveStreams* LiveMediaService::TakeBatch(IntakeShard& shard) {
  IntakeState& state = *intake;
  StreamList& nodes = state.nodePool;
  {
    // A moment under the shard's lock: a swap and a splice.
    live_media::ShardLocker hold(shard.lock);
    state.arrivals.swap(shard.arrivals);
    nodes.splice(nodes.begin(), shard.newNodes);
    shard.pendingCount.store(0, std::memory_order_relaxed);
  }
  // Each copy goes to its record's list, in arrival order, on a node of the
  // pool, which holds one for every copy (the shard's credit or a new node);
  // records are served in the order they first got a copy. The records are
  // the worker's to write here: producers touch only `waiting`, under the
  // lock.
  LiveStreams* first = nullptr;
  LiveStreams* last = nullptr;
  const size_t count = state.arrivals.size();
  for (size_t i = 0; i < count; ++i) {
    if (i + PrefetchDistance < count) {
      const Arrival& ahead = state.arrivals[i + PrefetchDistance];
      __builtin_prefetch(ahead.record);
      // The pass reads each copy's frame type and sizes, which the producer
      // wrote on its own core; both header lines load while the batch files.
      const auto* header = reinterpret_cast<const unsigned char*>(ahead.copy);
      __builtin_prefetch(header);
      __builtin_prefetch(header + offsetof(Stream, size2));
    }
    const Arrival& arrival = state.arrivals[i];
    LiveStreams* const record = arrival.record;
    StreamList& incoming = record->incoming.packets;
    nodes.front() = arrival.copy;
    incoming.splice(incoming.end(), nodes, nodes.begin());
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
  state.arrivals.clear();
  return first;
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
