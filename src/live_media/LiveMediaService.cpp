// Lifecycle, intake, retrieval and release of the live media service. The
// worker's loop is in LiveMediaWorker.cpp.

#include "Halvex/LiveMediaService.h"

#include <new>

namespace Halvex {

LiveMediaService::LiveMediaService() : observer(nullptr) {}

LiveMediaService::~LiveMediaService() {
  // The worker uses every member below; it must end before any of them go.
  // Stop wakes an idle worker instead of waiting out its idle sleep.
  LiveMediaService::Stop();
  CsLocker hold(lock);
  videoEvent.Close();
  audioEvent.Close();
}

int LiveMediaService::Create() {
  CsLocker hold(lock);
  const int hadVideo = videoEvent.IsOpen();
  const int hadAudio = audioEvent.IsOpen();
  if (videoEvent.Create(1, 0, nullptr) && audioEvent.Create(1, 0, nullptr)) {
    return Ok;
  }
  // Leave the service as it was, so that a later Create can try again.
  if (!hadVideo) videoEvent.Close();
  if (!hadAudio) audioEvent.Close();
  return Failed;
}

void LiveMediaService::Destroy() {
  for (;;) {
    if (IsThreadRunning() && !IsCurrentThread()) Stop();
    CsLocker hold(lock);
    // A Start from another thread may have slipped in between; the worker
    // waits on the events without the lock, so they may only close once no
    // worker of another thread's making runs.
    if (IsThreadRunning() && !IsCurrentThread()) continue;
    if (IsCurrentThread()) {
      // From the observer: the worker ends after this callback's pass.
      clearOnExit = true;
      Thread::StopThread(Thread::Infinite, 1);
    }
    videoEvent.Close();
    audioEvent.Close();
    return;
  }
}

int LiveMediaService::Start() {
  if (IsCurrentThread()) {
    // From the observer: the worker cannot restart itself.
    return IsStopThread(0) ? Failed : Ok;
  }
  {
    CsLocker hold(lock);
    if (Accepting()) return Ok;
  }
  // A worker that stopped itself from its observer may still be on its way
  // out; wait for it without the lock, which it takes to release its lists.
  Thread::StopThread(Thread::Infinite, 1);
  CsLocker hold(lock);
  if (Accepting()) return Ok;  // another thread's Start came first
  if (!videoEvent.IsOpen() || !audioEvent.IsOpen()) return Failed;
  videoEvent.Reset();
  audioEvent.Reset();
  clearOnExit = false;
  return StartThread(0) ? Ok : Failed;
}

void LiveMediaService::Stop() {
  if (IsCurrentThread()) {
    // From the observer: the callback's caller still walks the lists, so
    // the release waits until the worker leaves its loop.
    CsLocker hold(lock);
    clearOnExit = true;
    Thread::StopThread(Thread::Infinite, 1);
    return;
  }
  Thread::StopThread(0, 0);
  {
    // Wake a worker that sleeps on idle queues, so that it sees the request
    // now instead of at the end of its wait.
    CsLocker hold(lock);
    videoEvent.Set();
    audioEvent.Set();
  }
  // Without the lock: the worker takes it in every half.
  Thread::StopThread(Thread::Infinite, 1);
  Clear();
}

void LiveMediaService::SetObserver(LiveMediaServiceObserver* newObserver) {
  CsLocker hold(lock);
  observer = newObserver;
}

int LiveMediaService::Accepting() const {
  return IsThreadRunning() && !IsStopThread(0);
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
  if (!Accepting()) return NotRunning;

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
    CsLocker hold(lock);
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
  if (!Accepting()) return NotRunning;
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
  (video ? videoEvent : audioEvent).Set();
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
        EndRecord(videoStreams, endingVideo, videoEvent, id, released);
    const bool audio =
        EndRecord(audioStreams, endingAudio, audioEvent, id, released);
    found = video || audio;
  }
  // A group may be large; it is freed after the lock is given back.
  ClearStreamList(released);
  return found ? Ok : StreamNotFound;
}

bool LiveMediaService::EndRecord(LiveStreamsMap& map, EndingRecords& ending,
                                 Event& event, const StreamId& id,
                                 StreamList& released) {
  LiveStreamsMap::iterator at = map.find(id);
  if (at == map.end()) return false;
  LiveStreams* record = at->second;
  map.erase(at);
  if (record == nullptr) return false;
  if (record->incoming.empty() && !IsCurrentThread()) {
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
  event.Set();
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
