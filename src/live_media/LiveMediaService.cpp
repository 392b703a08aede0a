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
  const int result = Intake(shard, hash, *packet, copy);
  if (result != Ok) {
    if (copy) live_media::RecycleIntakeCopy(cache, copy);
    return result;
  }
  // Pairs with the worker's announcement before it sleeps: either it sees
  // this shard's work or this sees it sleeping.
  if (intake->sleeping.load(std::memory_order_seq_cst)) WakeWorker();
  return Ok;
}

int LiveMediaService::Intake(IntakeShard& shard, uint64_t hash,
                             const Stream& packet,
                             live_media::IntakeCopy copy) {
  live_media::ShardLocker hold(shard.lock);
  const StreamId id = packet.streamId;
  LiveStreams* found = shard.index.Find(hash, id, packet.kind);
  if (found == nullptr) {
    found = shard.AddRecord(hash, id, packet.kind);
    if (found == nullptr) return OutOfMemory;
  }
  LiveStreams& record = *found;
  if (record.waiting >= MaxIncomingPackets) return QueueFull;
  if (!copy) return OutOfMemory;

  // Both allocations first, so that a failure leaves the shard as it was.
  // The array keeps its capacity and the worker's pool the nodes, so
  // steady intake allocates neither.
  try {
    shard.arrivals.push_back(Arrival{&record, copy.Packet()});
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  if (shard.nodeCredit != 0) {
    --shard.nodeCredit;
  } else {
    try {
      shard.newNodes.push_back(nullptr);
    } catch (const std::bad_alloc&) {
      shard.arrivals.pop_back();
      return OutOfMemory;
    }
  }
  ++record.waiting;
  shard.pendingCount.store(static_cast<uint32_t>(shard.arrivals.size()),
                           std::memory_order_seq_cst);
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
  map.erase(at);
  shard.index.Erase(hash, record);
  if (record->waiting != 0) {
    // Copies of it wait in the shard or in the worker's hands (a callback
    // of this very stream included): the worker serves them and then
    // releases the record. A later push makes a new record, whose copies
    // follow these in the shard's arrival order.
    shard.LinkEnded(record);
    return true;
  }
  // Nothing waits: `incoming` is empty, and no arrival names it.
  RetireRecord(record, released);
  return true;
}

void LiveMediaService::Clear() {
  CsLocker hold(lock);
  // Waits for the pushes still under way, so that nothing lands in a shard
  // after it was emptied.
  intake->caches.Refuse();
  intake->caches.Close();
  for (IntakeShard& shard : intake->shards) {
    live_media::ShardLocker shardHold(shard.lock);
    // The copies not taken yet; their records go with the maps and the
    // ended list below.
    live_media::IntakeList released;
    for (const Arrival& arrival : shard.arrivals) {
      live_media::FreeIntakeCopy(live_media::IntakeCopy(arrival.copy));
    }
    std::vector<Arrival>().swap(shard.arrivals);
    shard.pendingCount.store(0, std::memory_order_relaxed);
    shard.nodeCredit = 0;
    shard.newNodes.clear();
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
  // No shard has credit left: the pool's nodes go too.
  intake->nodePool.clear();
  std::vector<Arrival>().swap(intake->arrivals);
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
