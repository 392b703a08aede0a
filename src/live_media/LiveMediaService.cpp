// Lifecycle, intake, retrieval and release of the live media service. The
// worker's loop is in LiveMediaWorker.cpp.

#include "Halvex/LiveMediaService.h"

#include <new>

#include "IntakeShard.h"

namespace Halvex {
namespace {

// StopThread's wait without a time limit.
constexpr unsigned int WaitWithoutLimit = 0xFFFFFFFFu;

}  // namespace

LiveMediaService::LiveMediaService()
    : observer(nullptr), intake(std::make_unique<IntakeState>()) {}

LiveMediaService::~LiveMediaService() {
  {
    // The worker uses every member below; it must end before any of them go.
    std::lock_guard<std::mutex> serial(control);
    StopWorker();
    CsLocker hold(lock);
    CloseEvents();
  }
}

bool LiveMediaService::OnWorker() const {
  return workerId.load(std::memory_order_acquire) == std::this_thread::get_id();
}

int LiveMediaService::Create() {
  // On the worker (from the observer) `control` may be held by a host
  // thread that waits for this very worker.
  std::unique_lock<std::mutex> serial(control, std::defer_lock);
  if (!OnWorker()) serial.lock();
  CsLocker hold(lock);
  if (eventsCreated) return Ok;
  const bool video = videoEvent.Create(1, 0, nullptr) != 0;
  if (video && audioEvent.Create(1, 0, nullptr) != 0) {
    eventsCreated = true;
    return Ok;
  }
  // Leave the service as it was, so that a later Create can try again.
  if (video) videoEvent.Close();
  return Failed;
}

void LiveMediaService::CloseEvents() {
  if (!eventsCreated) return;
  videoEvent.Close();
  audioEvent.Close();
  eventsCreated = false;
}

void LiveMediaService::Destroy() {
  if (OnWorker()) {
    // From the observer: the worker ends after this callback's pass, and
    // releases everything on its way out. Nothing waits on the events.
    CsLocker hold(lock);
    RequestStop();
    clearOnExit = true;
    CloseEvents();
    return;
  }
  std::lock_guard<std::mutex> serial(control);
  StopWorker();
  CsLocker hold(lock);
  CloseEvents();
}

int LiveMediaService::Start() {
  if (OnWorker()) {
    // From the observer: the worker cannot restart itself.
    CsLocker hold(lock);
    return accepting.load(std::memory_order_relaxed) ? Ok : Failed;
  }
  std::lock_guard<std::mutex> serial(control);
  {
    CsLocker hold(lock);
    if (accepting.load(std::memory_order_relaxed)) return Ok;
  }
  if (workerToReap) {
    // A worker that stopped itself from its observer may still be on its
    // way out; wait for it without the lock, which it takes to release its
    // lists.
    Thread::StopThread(WaitWithoutLimit, 1);
    workerToReap = false;
  }
  CsLocker hold(lock);
  if (!eventsCreated) return Failed;
  if (!ReserveNodes()) return Failed;
  live_media::AsymmetricBarrier::Prepare();
  clearOnExit = false;
  // Before the thread exists, so that its loop sees it.
  intake->caches.Open();
  accepting.store(true, std::memory_order_release);
  if (!StartThread(0)) {
    accepting.store(false, std::memory_order_release);
    intake->caches.Refuse();
    intake->caches.Close();
    return Failed;
  }
  workerToReap = true;
  return Ok;
}

bool LiveMediaService::ReserveNodes() {
  // The worker files every copy on a node of its pool. A pool that starts
  // full lets a steady service handle copies without asking the heap; the
  // worker refills it in batches only as more copies are in flight.
  StreamList& nodes = intake->nodePool;
  try {
    while (nodes.size() < live_media::ReservedNodes) nodes.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    nodes.clear();
    return false;
  }
  return true;
}

void LiveMediaService::RequestStop() {
  // Intake refuses from here on: it checks the run of its copy cache after
  // announcing itself, so Clear can wait for the pushes under way.
  intake->caches.Refuse();
  accepting.store(false, std::memory_order_seq_cst);
  // Wakes a worker that sleeps on idle shards, so that it sees the request
  // now instead of at the end of its wait.
  WakeWorker();
}

void LiveMediaService::StopWorker() {
  {
    CsLocker hold(lock);
    RequestStop();
  }
  if (workerToReap) {
    // Without the lock: the worker takes it for every batch.
    Thread::StopThread(WaitWithoutLimit, 1);
    workerToReap = false;
  }
  Clear();
}

void LiveMediaService::Stop() {
  if (OnWorker()) {
    // From the observer: the callback's caller still walks the lists, so
    // the release waits until the worker leaves its loop.
    CsLocker hold(lock);
    RequestStop();
    clearOnExit = true;
    return;
  }
  std::lock_guard<std::mutex> serial(control);
  StopWorker();
}

void LiveMediaService::SetObserver(LiveMediaServiceObserver* newObserver) {
  CsLocker hold(lock);
  observer = newObserver;
}

bool LiveMediaService::Accepting() const {
  return accepting.load(std::memory_order_acquire);
}

bool LiveMediaService::StopRequested() const { return !Accepting(); }

int LiveMediaService::PushStream(Stream* packet) {
  if (packet == nullptr) return InvalidArgument;
  if (packet->kind != VideoKind && packet->kind != AudioKind) {
    return InvalidArgument;
  }
  // A wrong headerSize leaves the length undefined. Sizes whose sum wraps
  // past 32 bits would make the copy a truncated packet, shorter than a
  // header if it wraps far enough.
  if (packet->headerSize != StreamHeaderSize) return InvalidArgument;
  if (uint64_t{StreamHeaderSize} + packet->size1 + packet->size2 > UINT32_MAX) {
    return InvalidArgument;
  }
  // The index's line loads while the copy is made.
  const uint64_t hash = live_media::StreamHash(packet->streamId, packet->kind);
  IntakeShard& shard = intake->ShardFor(hash);
  shard.PrefetchRecordSlot(hash);
  const uint64_t run = intake->caches.Current();
  if (run == 0 || !Accepting()) return NotRunning;
  bool refused = false;
  live_media::ThreadCopyCache* cache =
      intake->caches.ForThisThread(run, refused);
  if (refused) return OutOfMemory;
  // From here to the end of the push a closing run waits for this thread.
  live_media::ThreadCopyCaches::Use use(intake->caches, cache, run);
  if (!use.Valid()) return NotRunning;

  // Copy before taking the shard's lock, so that the lock covers only the
  // bookkeeping.
  const live_media::IntakeCopy copy =
      live_media::MakeIntakeCopy(cache, *packet, PacketSize(packet));
  int result;
  if (cache != nullptr) {
    result = Intake(shard, hash, *packet, copy, cache->ring);
  } else {
    std::lock_guard<std::mutex> hold(intake->sharedRingLock);
    result = Intake(shard, hash, *packet, copy, intake->sharedRing);
  }
  if (result != Ok) {
    if (copy) live_media::RecycleIntakeCopy(cache, copy);
    return result;
  }
  // Pairs with the heavy barrier of a worker on its way to sleep: either it
  // sees this copy in the ring or this sees it sleeping.
  live_media::AsymmetricBarrier::Light();
  if (intake->sleeping.load(std::memory_order_relaxed)) WakeWorker();
  return Ok;
}

int LiveMediaService::Intake(IntakeShard& shard, uint64_t hash,
                             const Stream& packet, live_media::IntakeCopy copy,
                             live_media::IntakeRing& ring) {
  // The ring's room first, so that a failure leaves everything as it was.
  if (!ring.Reserve()) return OutOfMemory;
  live_media::ShardLocker hold(shard.lock);
  const StreamId id = packet.streamId;
  IntakeShard::Slot* slot = shard.index.FindSlot(hash, id, packet.kind);
  if (slot == nullptr) {
    slot = shard.AddRecord(hash, id, packet.kind);
    if (slot == nullptr) return OutOfMemory;
  }
  if (slot->accepted - slot->handledSeen >= MaxIncomingPackets) {
    // Full as far as this shard last knew: ask the worker's count.
    slot->handledSeen = slot->record->handled.load(std::memory_order_acquire);
    if (slot->accepted - slot->handledSeen >= MaxIncomingPackets) {
      return QueueFull;
    }
  }
  if (!copy) return OutOfMemory;
  // The count under the lock is the stream's order, whichever thread's
  // ring carries the copy.
  live_media::SetIntakeSequence(copy, slot->accepted++);
  ring.Push(live_media::RingEntry{slot->record, copy.Packet()});
  return Ok;
}

int LiveMediaService::GetBufferedVideoStream(const StreamId& id,
                                             StreamList& group) const {
  CsLocker hold(lock);
  // Records are created under their shard's lock, and released only while no
  // worker runs; the group itself changes only under the service lock.
  const LiveStreams* found = nullptr;
  {
    IntakeShard& shard = intake->ShardFor(id, VideoKind);
    live_media::ShardLocker shardHold(shard.lock);
    LiveStreamsMap::const_iterator at = shard.video.find(id);
    if (at != shard.video.end()) found = at->second;
  }
  if (found == nullptr) return StreamNotFound;
  const LiveStreams& record = *found;
  if (record.groupDropped) return NoData;

  // Copies gather in a list of their own, so that a failure leaves the
  // caller's list exactly as it was.
  StreamList copies;
  for (Stream* packet : record.buffered.packets) {
    Stream* copy = CloneStream(packet);
    if (copy == nullptr) {
      ClearStreamList(copies);
      return OutOfMemory;
    }
    try {
      copies.push_back(copy);
    } catch (const std::bad_alloc&) {
      ClearStream(copy);
      ClearStreamList(copies);
      return OutOfMemory;
    }
  }
  group.splice(group.end(), copies);
  return group.empty() ? NoData : Ok;
}

int LiveMediaService::EndStream(const StreamId& id) {
  live_media::IntakeList released;
  bool found;
  {
    // The service lock keeps retrieval off a group that is released here.
    CsLocker hold(lock);
    const bool video = EndRecord(VideoKind, id, released);
    const bool audio = EndRecord(AudioKind, id, released);
    found = video || audio;
  }
  live_media::FreeIntakeCopies(released);
  return found ? Ok : StreamNotFound;
}

bool LiveMediaService::EndRecord(uint8_t kind, const StreamId& id,
                                 live_media::IntakeList& released) {
  const uint64_t hash = live_media::StreamHash(id, kind);
  IntakeShard& shard = intake->ShardFor(hash);
  live_media::ShardLocker hold(shard.lock);
  LiveStreamsMap& map = kind == VideoKind ? shard.video : shard.audio;
  const LiveStreamsMap::iterator at = map.find(id);
  if (at == map.end()) return false;
  LiveStreams* const record = at->second;
  // The count goes with the slot; the worker needs it to know when the
  // last copy is handled.
  record->accepted = shard.index.FindSlot(hash, id, kind)->accepted;
  map.erase(at);
  shard.index.Erase(hash, record);
  if (record->accepted != record->handled.load(std::memory_order_relaxed) ||
      record->predecessor != nullptr) {
    // Copies of it wait in a ring or in the worker's hands (a callback of
    // this very stream included), or those of an earlier record of the
    // stream do: the worker serves them and then releases the record. A
    // later push makes a new record, whose copies wait for these.
    shard.LinkEnded(record);
    return true;
  }
  // Nothing waits: `incoming` is empty, and no ring names it.
  RetireRecord(record, released);
  return true;
}

void LiveMediaService::Clear() {
  CsLocker hold(lock);
  // Waits for the pushes still under way, so that nothing lands in a ring
  // after it was emptied.
  live_media::ThreadCopyCaches& caches = intake->caches;
  caches.Refuse();
  caches.WaitForUses();
  // The copies not taken yet; their records go with the maps and the
  // ended lists below.
  auto free = [](const live_media::RingEntry& entry) {
    live_media::FreeIntakeCopy(live_media::IntakeCopy(entry.copy));
  };
  for (uint32_t slot = 0; slot < caches.SlotsUsed(); ++slot) {
    live_media::ThreadCopyCache* cache =
        caches.InSlot(static_cast<uint16_t>(slot));
    if (cache != nullptr) cache->ring.Drain(free);
  }
  {
    std::lock_guard<std::mutex> ringHold(intake->sharedRingLock);
    intake->sharedRing.Drain(free);
  }
  caches.Close();
  for (IntakeShard& shard : intake->shards) {
    live_media::ShardLocker shardHold(shard.lock);
    live_media::IntakeList released;
    while (LiveStreams* record = shard.ended) {
      shard.UnlinkEnded(record);
      RetireRecord(record, released);
    }
    // With no worker and no cache left, the plain heap frees every copy.
    live_media::FreeIntakeCopies(released);
    shard.index.Clear();
    ClearLiveStreamsMap(shard.video);
    ClearLiveStreamsMap(shard.audio);
  }
  intake->nodePool.clear();
}

void LiveMediaService::RetireRecord(LiveStreams* record,
                                    live_media::IntakeList& released) {
  StreamList& to = released.packets;
  to.splice(to.end(), record->incoming.packets);
  to.splice(to.end(), record->buffered.packets);
  delete record;
}

void LiveMediaService::ClearLiveStreamsMap(LiveStreamsMap& map) {
  // Taken again when called from Clear; the lock is recursive.
  CsLocker hold(lock);
  live_media::IntakeList released;
  for (auto& entry : map) RetireRecord(entry.second, released);
  map.clear();
  live_media::FreeIntakeCopies(released);
}

}  // namespace Halvex
