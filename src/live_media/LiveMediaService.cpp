// Lifecycle, intake, retrieval and release of the live media service. The
// worker's loop is in LiveMediaWorker.cpp.

#include "Halvex/LiveMediaService.h"

#include <new>

namespace Halvex {
namespace {

// StopThread's wait without a time limit.
constexpr unsigned int WaitWithoutLimit = 0xFFFFFFFFu;

}  // namespace

LiveMediaService::LiveMediaService() : observer(nullptr) {}

LiveMediaService::~LiveMediaService() {
  // The worker uses every member below; it must end before any of them go.
  std::lock_guard<std::mutex> serial(control);
  StopWorker();
  CsLocker hold(lock);
  CloseEvents();
}

bool LiveMediaService::OnWorker() const {
  return workerId.load(std::memory_order_acquire) ==
         std::this_thread::get_id();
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
  accepting.store(true, std::memory_order_release);
  if (!StartThread(0)) {
    accepting.store(false, std::memory_order_release);
    return Failed;
  }
  workerToReap = true;
  return Ok;
}

void LiveMediaService::RequestStop() {
  accepting.store(false, std::memory_order_release);
  // Wakes a worker that sleeps on idle queues, so that it sees the request
  // now instead of at the end of its wait. Taking the mutex orders the
  // request before the sleeper's last look at it.
  { std::lock_guard<std::mutex> wake(wakeMutex); }
  wakeUp.notify_one();
}

void LiveMediaService::StopWorker() {
  {
    CsLocker hold(lock);
    RequestStop();
  }
  if (workerToReap) {
    // Without the lock: the worker takes it in every half.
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

void LiveMediaService::SignalWork(unsigned int kinds) {
  // A bit already set stays set until the worker finds its queue empty,
  // which it cannot while this packet waits: only the first packet after an
  // idle spell pays for the signal.
  if ((pendingWork.load(std::memory_order_relaxed) & kinds) == kinds) return;
  pendingWork.fetch_or(kinds, std::memory_order_seq_cst);
  // Either the worker sees the bit before it sleeps, or this sees it asleep.
  if (workerAsleep.load(std::memory_order_seq_cst)) {
    { std::lock_guard<std::mutex> wake(wakeMutex); }
    wakeUp.notify_one();
  }
}

int LiveMediaService::PushStream(Stream* packet) {
  if (packet == nullptr) return InvalidArgument;
  if (packet->kind != VideoKind && packet->kind != AudioKind) {
    return InvalidArgument;
  }
  // A wrong headerSize leaves the length undefined. Sizes whose sum wraps
  // past 32 bits would make the copy a truncated packet, shorter than a
  // header if it wraps far enough.
  if (packet->headerSize != StreamHeaderSize) return InvalidArgument;
  if (uint64_t{StreamHeaderSize} + packet->size1 + packet->size2 >
      UINT32_MAX) {
    return InvalidArgument;
  }
  // Saves a copy for a service that does not run; the answer is checked
  // again under the lock.
  if (!accepting.load(std::memory_order_acquire)) return NotRunning;

  // Copy, and allocate the copy's list node, before taking the lock, so
  // that the lock covers only the bookkeeping.
  StreamList carrier;
  if (Stream* copy = CloneStream(packet)) {
    try {
      carrier.push_back(copy);
    } catch (const std::bad_alloc&) {
      ClearStream(copy);
    }
  }
  int result;
  StreamList retiredCopies;
  {
    intakeWaiting.fetch_add(1, std::memory_order_relaxed);
    CsLocker hold(lock);
    intakeWaiting.fetch_sub(1, std::memory_order_relaxed);
    result = Intake(*packet, carrier);
    // Frees what the worker is done with on this thread, which most likely
    // allocated it.
    retiredCopies.splice(retiredCopies.end(), retired);
  }
  ClearStreamList(retiredCopies);
  // A refused copy is released after the lock is given back.
  ClearStreamList(carrier);
  return result;
}

int LiveMediaService::Intake(const Stream& packet, StreamList& carrier) {
  if (!accepting.load(std::memory_order_relaxed)) return NotRunning;
  const bool video = packet.kind == VideoKind;
  LiveStreamsMap& map = video ? videoStreams : audioStreams;
  StreamIdList& queue = video ? videoQueue : audioQueue;
  const StreamId id = packet.streamId;

  LiveStreamsMap::iterator at = map.lower_bound(id);
  if (at == map.end() || id < at->first) {
    LiveStreams* record = new (std::nothrow) LiveStreams;
    if (record == nullptr) return OutOfMemory;
    try {
      at = map.emplace_hint(at, id, record);
    } catch (const std::bad_alloc&) {
      delete record;
      return OutOfMemory;
    }
  } else if (at->second == nullptr) {
    at->second = new (std::nothrow) LiveStreams;
    if (at->second == nullptr) return OutOfMemory;
  }
  LiveStreams& record = *at->second;
  if (record.incoming.size() >= MaxIncomingPackets) return QueueFull;
  if (carrier.empty()) return OutOfMemory;  // the copy failed

  if (record.incoming.empty()) {
    // The stream gets work: its id joins the queue once, behind the streams
    // that got work before it.
    if (!spareIds.empty()) {
      spareIds.front() = id;
      queue.splice(queue.end(), spareIds, spareIds.begin());
    } else {
      try {
        queue.push_back(id);
      } catch (const std::bad_alloc&) {
        return OutOfMemory;
      }
    }
  }
  record.incoming.splice(record.incoming.end(), carrier);
  SignalWork(video ? VideoWork : AudioWork);
  return Ok;
}

int LiveMediaService::GetBufferedVideoStream(const StreamId& id,
                                             StreamList& group) const {
  CsLocker hold(lock);
  LiveStreamsMap::const_iterator at = videoStreams.find(id);
  if (at == videoStreams.end() || at->second == nullptr) return StreamNotFound;
  const LiveStreams& record = *at->second;
  if (record.groupDropped) return NoData;

  // Copies gather in a list of their own, so that a failure leaves the
  // caller's list exactly as it was.
  StreamList copies;
  for (Stream* packet : record.buffered) {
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
  StreamList released;
  bool found;
  {
    CsLocker hold(lock);
    const bool video =
        EndRecord(videoStreams, endingVideo, VideoWork, id, released);
    const bool audio =
        EndRecord(audioStreams, endingAudio, AudioWork, id, released);
    found = video || audio;
  }
  // A group may be large; it is freed after the lock is given back.
  ClearStreamList(released);
  return found ? Ok : StreamNotFound;
}

bool LiveMediaService::EndRecord(LiveStreamsMap& map, EndingRecords& ending,
                                 unsigned int kind, const StreamId& id,
                                 StreamList& released) {
  LiveStreamsMap::iterator at = map.find(id);
  if (at == map.end()) return false;
  LiveStreams* record = at->second;
  map.erase(at);
  if (record == nullptr) return false;
  if (record->incoming.empty() && !OnWorker()) {
    released.splice(released.end(), record->buffered);
    delete record;
    return true;
  }
  // The worker hands on what waits and then releases the record. Its queue
  // entry, if any, stays: the worker skips an entry whose stream has no
  // waiting packets.
  record->endingId = id;
  record->nextEnding = nullptr;
  if (ending.last != nullptr) {
    ending.last->nextEnding = record;
  } else {
    ending.first = record;
  }
  ending.last = record;
  SignalWork(kind);
  return true;
}

LiveMediaService::LiveStreams* LiveMediaService::TakeEnding(
    EndingRecords& ending) {
  LiveStreams* record = ending.first;
  if (record == nullptr) return nullptr;
  ending.first = record->nextEnding;
  if (ending.first == nullptr) ending.last = nullptr;
  record->nextEnding = nullptr;
  return record;
}

void LiveMediaService::ClearEnding(EndingRecords& ending) {
  while (LiveStreams* record = TakeEnding(ending)) {
    ClearStreamList(record->incoming);
    ClearStreamList(record->buffered);
    delete record;
  }
}

void LiveMediaService::Clear() {
  CsLocker hold(lock);
  videoQueue.clear();
  audioQueue.clear();
  spareIds.clear();
  ClearStreamList(retired);
  ClearEnding(endingVideo);
  ClearEnding(endingAudio);
  ClearLiveStreamsMap(videoStreams);
  ClearLiveStreamsMap(audioStreams);
  // Nothing waits any more.
  pendingWork.store(0, std::memory_order_relaxed);
}

void LiveMediaService::ClearLiveStreamsMap(LiveStreamsMap& map) {
  // Taken again when called from Clear; the lock is recursive.
  CsLocker hold(lock);
  for (auto& entry : map) {
    LiveStreams* record = entry.second;
    if (record == nullptr) continue;
    ClearStreamList(record->incoming);
    ClearStreamList(record->buffered);
    delete record;
  }
  map.clear();
}

}  // namespace Halvex
