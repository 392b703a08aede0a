// The dispatch worker: serves at most one video stream and then at most one
// audio stream a loop, showing video as each stream's growing group and
// handing audio on as it comes.

#include "Halvex/LiveMediaService.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Halvex {
namespace {

// How long the worker sleeps while both queues are idle before it looks for
// a stop request again. Stop and destruction wake it at once, so this
// bounds only how long retired copies of an idle service
// wait; each wake-up of an idle service costs CPU for nothing.
constexpr unsigned int IdleWaitMilliseconds = 50;

// How many released copies may wait for an intake to free them. A few
// groups' worth: intake takes them all at every push, so more only wait
// when producers pause, and then the idle worker frees them.
constexpr size_t MaxRetiredPackets = 256;

// How often the worker looks for work, a pause apart (some 20 us in all),
// before it sleeps. A producer that pushes again within that time finds the
// worker awake: its signal needs no wake-up call into the kernel, and the
// packet waits for no thread to be scheduled.
constexpr int PollsBeforeSleep = 512;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// How long the worker lets producers that wait for the lock go first. The
// worker takes the lock for every stream it serves; without this it wins
// nearly every race against a producer, which then falls asleep on the lock
// and pays a wake-up per packet.
constexpr int YieldSpins = 256;

}  // namespace

unsigned int LiveMediaService::OnThreadEntry() {
  workerId.store(std::this_thread::get_id(), std::memory_order_release);
  while (accepting.load(std::memory_order_acquire)) {
    // Returns at once while either queue has work; sleeps only while both
    // are idle, and wakes as soon as either gets work. Once a wait times
    // out no intake is coming to free the retired copies.
    if (!WaitForWork()) ReleaseRetired();
    if (!accepting.load(std::memory_order_acquire)) break;
    ServeVideo();
    if (!accepting.load(std::memory_order_acquire)) break;
    ServeAudio();
  }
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

bool LiveMediaService::WaitForWork() {
  auto due = [this] {
    return pendingWork.load(std::memory_order_seq_cst) != 0 ||
           !accepting.load(std::memory_order_acquire);
  };
  for (int i = 0; i < PollsBeforeSleep; ++i) {
    if (due()) return true;
    CpuRelax();
  }
  std::unique_lock<std::mutex> hold(wakeMutex);
  workerAsleep.store(true, std::memory_order_seq_cst);
  const bool woken = wakeUp.wait_for(
      hold, std::chrono::milliseconds(IdleWaitMilliseconds), due);
  workerAsleep.store(false, std::memory_order_relaxed);
  return woken;
}

void LiveMediaService::YieldToProducers() const {
  for (int i = 0;
       i < YieldSpins && intakeWaiting.load(std::memory_order_relaxed) > 0;
       ++i) {
    CpuRelax();
  }
}

void LiveMediaService::ServeVideo() {
  if ((pendingWork.load(std::memory_order_acquire) & VideoWork) == 0) return;
  YieldToProducers();
  StreamList released;
  StreamIdList droppedIds;  // freed after the lock is given back
  {
    CsLocker hold(lock);
    if (LiveStreams* ending = TakeEnding(endingVideo)) {
      // The stream's last pass, then its release.
      if (!ending->incoming.empty()) {
        VideoPass(ending->endingId, *ending, released);
      }
      EndGroup(*ending, released);
      delete ending;
    } else if (videoQueue.empty()) {
      pendingWork.fetch_and(~VideoWork, std::memory_order_relaxed);
    } else {
      const StreamId id = videoQueue.front();
      RecycleQueueNode(videoQueue, droppedIds);
      LiveStreamsMap::iterator at = videoStreams.find(id);
      if (at != videoStreams.end() && at->second != nullptr &&
          !at->second->incoming.empty()) {
        VideoPass(id, *at->second, released);
      }
    }
    Retire(released);
  }
  ClearStreamList(released);
}

void LiveMediaService::ServeAudio() {
  if ((pendingWork.load(std::memory_order_acquire) & AudioWork) == 0) return;
  YieldToProducers();
  StreamList packets;
  StreamIdList droppedIds;  // freed after the lock is given back
  {
    CsLocker hold(lock);
    if (LiveStreams* ending = TakeEnding(endingAudio)) {
      const StreamId id = ending->endingId;
      packets.splice(packets.end(), ending->incoming);
      delete ending;
      if (!packets.empty()) ShowAudio(id, packets);
    } else if (audioQueue.empty()) {
      pendingWork.fetch_and(~AudioWork, std::memory_order_relaxed);
    } else {
      const StreamId id = audioQueue.front();
      RecycleQueueNode(audioQueue, droppedIds);
      LiveStreamsMap::iterator at = audioStreams.find(id);
      if (at != audioStreams.end() && at->second != nullptr &&
          !at->second->incoming.empty()) {
        // The packets leave the record before the call, so that a packet the
        // observer pushes to this stream from the callback waits for the
        // next pass instead of being released unseen with these.
        packets.splice(packets.end(), at->second->incoming);
        ShowAudio(id, packets);
      }
    }
    Retire(packets);
  }
  ClearStreamList(packets);
}

void LiveMediaService::RecycleQueueNode(StreamIdList& queue,
                                        StreamIdList& dropped) {
  // A stream stands in a queue once at most, so spares beyond the number of
  // streams never find a use; and streams that ended would leave theirs for
  // good, which a host that names every session anew cannot afford.
  StreamIdList& to =
      spareIds.size() < videoStreams.size() + audioStreams.size() ? spareIds
                                                                  : dropped;
  to.splice(to.end(), queue, queue.begin());
}

void LiveMediaService::Retire(StreamList& released) {
  if (!released.empty() &&
      retired.size() + released.size() <= MaxRetiredPackets) {
    retired.splice(retired.end(), released);
  }
}

void LiveMediaService::ReleaseRetired() {
  StreamList copies;
  {
    CsLocker hold(lock);
    copies.splice(copies.end(), retired);
  }
  ClearStreamList(copies);
}

void LiveMediaService::ShowVideo(const StreamId& id, StreamList& list) {
  // Read at every call: a callback may change it.
  LiveMediaServiceObserver* const current = observer;
  if (current == nullptr) return;
  try {
    current->OnVideoStream(id, list);
  } catch (...) {
  }
}

void LiveMediaService::ShowAudio(const StreamId& id, StreamList& list) {
  LiveMediaServiceObserver* const current = observer;
  if (current == nullptr) return;
  try {
    current->OnAudioStream(id, list);
  } catch (...) {
  }
}

void LiveMediaService::ShowLoosePackets(const StreamId& id, StreamList& loose,
                                        StreamList& released) {
  if (loose.empty()) return;
  ShowVideo(id, loose);
  released.splice(released.end(), loose);
}

void LiveMediaService::EndGroup(LiveStreams& record, StreamList& released) {
  released.splice(released.end(), record.buffered);
  record.bufferedBytes = 0;
}

void LiveMediaService::VideoPass(const StreamId& id, LiveStreams& record,
                                 StreamList& released) {
  bool moved = false;  // the group gained packets in this pass
  StreamList loose;    // this pass's packets while the group is dropped
  while (!record.incoming.empty()) {
    Stream* packet = record.incoming.front();
    const uint32_t size = PacketSize(packet);
    if (packet->frameType == KeyFrameType) {
      if (record.groupDropped) {
        ShowLoosePackets(id, loose, released);
        record.groupDropped = false;
      } else if (moved && !record.buffered.empty()) {
        ShowVideo(id, record.buffered);
      }
      EndGroup(record, released);
    }
    if (!record.groupDropped &&
        (record.buffered.size() >= MaxBufferedPackets ||
         record.bufferedBytes + size > MaxBufferedBytes)) {
      // The group would pass its cap: show what this pass added, then drop
      // it until the next key frame.
      if (moved && !record.buffered.empty()) ShowVideo(id, record.buffered);
      EndGroup(record, released);
      record.groupDropped = true;
    }
    if (record.groupDropped) {
      loose.splice(loose.end(), record.incoming, record.incoming.begin());
    } else {
      // Only the node moves; the copy is neither copied nor released.
      record.buffered.splice(record.buffered.end(), record.incoming,
                             record.incoming.begin());
      record.bufferedBytes += size;
    }
    moved = true;
  }
  if (record.groupDropped) {
    ShowLoosePackets(id, loose, released);
  } else if (moved && !record.buffered.empty()) {
    ShowVideo(id, record.buffered);
  }
}

}  // namespace Halvex
