// LiveMediaService: relays live video and audio packets of many streams from
// the host's producers to one observer, and keeps each video stream's current
// group (the packets from its latest key frame on) for consumers that join
// late.
//
// Life: construct, Create, SetObserver, Start; then PushStream,
// GetBufferedVideoStream, EndStream and SetObserver from any thread; Stop,
// then Start again or Destroy; then destruction. Destroy and destruction stop a worker
// that still runs first.
//
// Thread-safety: every public operation may be called from any host thread at
// any time, concurrently with the others. One recursive lock, the service
// lock, guards all state; intake, retrieval and each pass of the worker hold
// it, so they wait for one another but never for the observer of another
// thread's call for longer than one callback. The control calls (Create,
// Start, Stop, Destroy and destruction) are atomic against one another:
// made from several host threads at once, they take effect one whole call
// after the other, in some order, and each returns.
//
// Platform: of the platform's Thread the service uses StartThread(0), and
// StopThread(0xFFFFFFFF, 1) only from a host thread, to wait for the
// worker's end; of Event only Create(1, 0, null) and Close; and Cs through
// CsLocker. The worker's wake-up, its stop request and its thread's
// identity are the service's own.
//
// The observer is called on the service's one worker thread with the service
// lock held. It may call back into the service from the callback (the lock is
// recursive), Stop included: Stop then only requests the stop, and the worker
// releases what is queued and buffered once the callback and its pass have
// returned. Once SetObserver returns, no further call reaches the observer it
// replaced, so a host may destroy an observer after SetObserver(nullptr).
//
// Ownership: PushStream never takes the host's packet; it keeps a copy.
// The lists passed to the observer and the packets in them stay the
// service's: the observer reads them and must neither change the list nor
// release or keep the packets beyond the call. GetBufferedVideoStream appends
// copies that belong to the caller, who releases each with
// `delete[] reinterpret_cast<unsigned char*>(packet)`, or all of them with
// ReleaseStreamList (Stream.h).

#ifndef HALVEX_LIVE_MEDIA_SERVICE_H_
#define HALVEX_LIVE_MEDIA_SERVICE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "Halvex/Cs.h"
#include "Halvex/Event.h"
#include "Halvex/Export.h"
#include "Halvex/MediaService.h"
#include "Halvex/Stream.h"
#include "Halvex/ThreadAnnotations.h"

namespace Halvex {

// Implemented by the host to receive what the worker hands on. Results are
// ignored. The service never creates, copies or destroys an observer.
class HALVEX_LIVE_MEDIA_EXPORT LiveMediaServiceObserver {
 public:
  // A video stream's current group: every packet from its latest key frame
  // on, oldest first, shown again after every pass that added to it. A host
  // that forwards packets forwards those beyond what it saw last time; a key
  // frame starts a new, shorter group. While a stream's group is dropped for
  // exceeding its cap (see LiveMediaService), `group` holds only that pass's
  // packets.
  virtual int OnVideoStream(const StreamId& id, StreamList& group) = 0;
  // An audio stream's packets that arrived since its last call, oldest first;
  // each packet is shown exactly once.
  virtual int OnAudioStream(const StreamId& id, StreamList& packets) = 0;

 protected:
  ~LiveMediaServiceObserver() = default;
};

class HALVEX_LIVE_MEDIA_EXPORT LiveMediaService : public MediaService {
 public:
  // Intake accepts a packet only while fewer copies than this of its stream
  // wait for the worker.
  static constexpr uint32_t MaxIncomingPackets = 60;

  // Caps on one video stream's group. A producer that stops sending key
  // frames would otherwise grow its group until the host runs out of memory.
  // Both fit a 10-second group of a 25 Mbit/s stream in 1,200-byte payloads
  // (about 26,000 packets, 34 MB with headers) with room to spare, so no sane
  // stream meets them. When a pass would take a group past either cap, the
  // service releases the group and keeps none for the stream until its next
  // key frame: GetBufferedVideoStream answers NoData meanwhile, and the
  // packets of each pass are shown to OnVideoStream once, as that pass's list,
  // and released after the call, as audio is. The next key frame starts a
  // normal group.
  static constexpr uint32_t MaxBufferedPackets = 32768;
  static constexpr uint64_t MaxBufferedBytes = 40ull * 1024 * 1024;

  LiveMediaService();
  // Stops a worker that still runs, then releases every record and copy and
  // closes the events. Must not be called from the observer. A class that
  // derives from LiveMediaService calls Stop in its own destructor, so that
  // the worker never runs while the derived part is torn down.
  ~LiveMediaService() override;

  // Creates the two events. Ok, or Failed if an event cannot be created (the
  // service is then as before the call). Ok at once if they exist.
  int Create() override;
  // Stops a running worker, then closes the events. From the observer it
  // returns at once, as Stop does, and the worker ends after its pass.
  void Destroy() override;
  // Starts the worker. Ok if it runs afterwards (also when it already ran:
  // nothing changes then); Failed if the events are not created or no thread
  // could be started. From the observer, Start cannot restart a worker that
  // was asked to stop, and answers Failed.
  int Start() override;
  // Ends the worker and releases every queued and buffered packet and every
  // stream record. Blocks until the worker has ended, except on the worker
  // itself (from the observer), where it returns at once and the release
  // follows when the callback's pass returns. Intake answers NotRunning as
  // soon as Stop is called. A Start from another thread comes wholly before
  // or wholly after a Stop: it never slips in between the stop and the
  // release.
  void Stop() override;

  // Registers the observer, or unregisters it with null. Blocks while the
  // worker is inside a callback on another thread.
  void SetObserver(LiveMediaServiceObserver* observer);

  // Queues a copy of `packet` for the worker. The host keeps `packet`.
  // Returns Ok; InvalidArgument for a null packet, a kind other than video or
  // audio, a headerSize other than 109 or sizes that wrap; NotRunning unless
  // started; QueueFull while MaxIncomingPackets copies of the stream wait;
  // OutOfMemory if a copy or bookkeeping could not be allocated (then nothing
  // changed, except that a first packet leaves its stream's empty record).
  // Never waits for the worker to handle a packet.
  int PushStream(Stream* packet);

  // Appends copies of the video stream's current group, oldest first, to
  // `group` after what it already holds; the copies belong to the caller.
  // Ok; StreamNotFound if no video stream has the id; NoData if `group` is
  // still empty afterwards, or while the stream's group is dropped for its
  // cap; OutOfMemory if a copy cannot be allocated, and then `group` is
  // exactly as before the call.
  int GetBufferedVideoStream(const StreamId& id, StreamList& group) const;

  // Ends the video and the audio stream of `id`, as a host does when their
  // publisher leaves: without it a stream's records and group live until
  // Stop, and a host that names every session anew grows without bound.
  // The packets of both that were accepted before the call are still handed
  // on, in order; then both records and the group are released. From the
  // return on, GetBufferedVideoStream(id) answers StreamNotFound, and a
  // later push starts the stream afresh: its packets reach the observer
  // after the old ones. Ok, or StreamNotFound if neither kind has the id.
  // Never waits for the worker; may be called from the observer, also from
  // a callback of the very stream it ends.
  int EndStream(const StreamId& id);

 protected:
  // One stream's packets. Destroying it destroys `buffered`, then `incoming`;
  // the copies must have been released before.
  struct LiveStreams {
    StreamList incoming;  // accepted, not yet handled by the worker
    StreamList buffered;  // video: the current group; always empty for audio
    uint64_t bufferedBytes = 0;  // the sum of PacketSize over `buffered`
    bool groupDropped = false;   // video: the group exceeded a cap
    // While the stream is ending (EndStream took the record out of its map
    // with packets still to hand on): its id, and the next ending record of
    // its kind. The record carries its own link, so ending a stream never
    // allocates.
    StreamId endingId{};
    LiveStreams* nextEnding = nullptr;
  };
  using LiveStreamsMap = std::map<StreamId, LiveStreams*>;

  // The worker's body: serves at most one video and one audio stream a loop
  // and sleeps only while both queues are idle.
  unsigned int OnThreadEntry() override;

  // Empties both queues and releases both maps with all their copies.
  void Clear();
  // Releases every record of `map` with its copies and empties the map.
  void ClearLiveStreamsMap(LiveStreamsMap& map);

  // A copy of `packet`: a new unsigned char array of PacketSize bytes, or
  // null if the allocation fails. Never throws.
  Stream* CloneStream(Stream* packet) const;
  // Releases one copy made by CloneStream.
  void ClearStream(Stream* packet) const;
  // Releases every copy in `list` and empties it.
  void ClearStreamList(StreamList& list) const;

  LiveMediaServiceObserver* observer HALVEX_GUARDED_BY(lock);
  LiveStreamsMap videoStreams HALVEX_GUARDED_BY(lock);
  LiveStreamsMap audioStreams HALVEX_GUARDED_BY(lock);
  // A stream's id stands here once while its `incoming` list is not empty,
  // in the order the lists became non-empty: the worker serves streams in
  // the order they got work.
  StreamIdList videoQueue HALVEX_GUARDED_BY(lock);
  StreamIdList audioQueue HALVEX_GUARDED_BY(lock);
  // The platform's events of the service, made by Create and closed by
  // Destroy; Start needs them. Nothing waits on them: the worker sleeps on
  // its own wake-up for both queues at once, which the platform's plain
  // event waits cannot give.
  Event videoEvent;
  Event audioEvent;
  Cs lock;

 private:
  // Intake's work under the lock: takes the copy out of `carrier` when the
  // packet is accepted; an empty `carrier` means the copy failed.
  HALVEX_LIVE_MEDIA_HIDDEN int Intake(const Stream& packet, StreamList& carrier)
      HALVEX_REQUIRES(lock);
  // True on the worker thread, that is from inside a callback.
  HALVEX_LIVE_MEDIA_HIDDEN bool OnWorker() const;
  // Asks the worker to stop and wakes it; intake refuses from here on.
  HALVEX_LIVE_MEDIA_HIDDEN void RequestStop() HALVEX_REQUIRES(lock);
  // Stop's work on a host thread with `control` held: requests the stop,
  // waits for the worker to end and releases everything.
  HALVEX_LIVE_MEDIA_HIDDEN void StopWorker() HALVEX_EXCLUDES(lock);
  // Closes the events if Create made them.
  HALVEX_LIVE_MEDIA_HIDDEN void CloseEvents() HALVEX_REQUIRES(lock);
  // Marks `kinds` (VideoWork, AudioWork) as possibly having work and wakes
  // a sleeping worker.
  HALVEX_LIVE_MEDIA_HIDDEN void SignalWork(unsigned int kinds)
      HALVEX_REQUIRES(lock);
  // Returns once either queue may have work or a stop was requested (true),
  // or once the idle wait timed out (false).
  HALVEX_LIVE_MEDIA_HIDDEN bool WaitForWork();
  // Lets producers that wait for the service lock go first, for a while.
  HALVEX_LIVE_MEDIA_HIDDEN void YieldToProducers() const;
  // One loop half each.
  HALVEX_LIVE_MEDIA_HIDDEN void ServeVideo() HALVEX_EXCLUDES(lock);
  HALVEX_LIVE_MEDIA_HIDDEN void ServeAudio() HALVEX_EXCLUDES(lock);
  // Copies the pass releases go to `released`, freed by the caller once the
  // lock is given back.
  HALVEX_LIVE_MEDIA_HIDDEN void VideoPass(const StreamId& id,
                                          LiveStreams& record,
                                          StreamList& released)
      HALVEX_REQUIRES(lock);
  // Shows the packets a pass took while the group was dropped, once, and
  // releases them, as audio is released.
  HALVEX_LIVE_MEDIA_HIDDEN void ShowLoosePackets(const StreamId& id,
                                                 StreamList& loose,
                                                 StreamList& released)
      HALVEX_REQUIRES(lock);
  // Ends the current group of `record`, moving its copies to `released`.
  HALVEX_LIVE_MEDIA_HIDDEN void EndGroup(LiveStreams& record,
                                         StreamList& released)
      HALVEX_REQUIRES(lock);
  // Calls the observer registered now, if any. An exception that leaves the
  // callback is dropped, as its result is: the worker must go on serving.
  HALVEX_LIVE_MEDIA_HIDDEN void ShowVideo(const StreamId& id, StreamList& list)
      HALVEX_REQUIRES(lock);
  HALVEX_LIVE_MEDIA_HIDDEN void ShowAudio(const StreamId& id, StreamList& list)
      HALVEX_REQUIRES(lock);
  // Moves what the worker released to `retired` while that stays under its
  // cap; what does not fit stays in `released` for the worker to free.
  HALVEX_LIVE_MEDIA_HIDDEN void Retire(StreamList& released)
      HALVEX_REQUIRES(lock);
  // Frees every retired copy; the worker's chore while both queues idle.
  HALVEX_LIVE_MEDIA_HIDDEN void ReleaseRetired() HALVEX_EXCLUDES(lock);

  // Records of ended streams that the worker has yet to finish, oldest
  // first. The worker serves them before its queue, so a stream's old
  // packets reach the observer before those of a stream started afresh
  // under the same id.
  struct EndingRecords {
    LiveStreams* first = nullptr;
    LiveStreams* last = nullptr;
  };
  // Takes the record of `id` out of `map`; one with packets still to hand
  // on, or any on the worker (a pass may be walking it), joins `ending`,
  // the others' copies go to `released`. False if `map` has no record.
  HALVEX_LIVE_MEDIA_HIDDEN bool EndRecord(LiveStreamsMap& map,
                                          EndingRecords& ending,
                                          unsigned int kind, const StreamId& id,
                                          StreamList& released)
      HALVEX_REQUIRES(lock);
  // The oldest ending record, taken off `ending`; null if there is none.
  HALVEX_LIVE_MEDIA_HIDDEN static LiveStreams* TakeEnding(
      EndingRecords& ending);
  // Releases every ending record with its copies.
  HALVEX_LIVE_MEDIA_HIDDEN void ClearEnding(EndingRecords& ending)
      HALVEX_REQUIRES(lock);

  EndingRecords endingVideo HALVEX_GUARDED_BY(lock);
  EndingRecords endingAudio HALVEX_GUARDED_BY(lock);
  // Queue nodes of served streams, kept for the next stream that gets work
  // so that steady intake allocates no queue node under the lock; no more
  // of them than there are streams.
  StreamIdList spareIds HALVEX_GUARDED_BY(lock);
  // Takes the front node off `queue` into the spares, or into `dropped`
  // for the caller to free once the spares match the streams.
  HALVEX_LIVE_MEDIA_HIDDEN void RecycleQueueNode(StreamIdList& queue,
                                                 StreamIdList& dropped)
      HALVEX_REQUIRES(lock);
  // Copies the worker is done with, left for the next intake to free on its
  // own thread. A copy freed on the thread that allocated it goes back to
  // that thread's allocator cache; freed on the worker, every packet would
  // cross the allocator's shared lock twice, once each way.
  StreamList retired HALVEX_GUARDED_BY(lock);
  // Set by a Stop from the observer: the worker releases everything on its
  // way out, since the callback's caller still uses the lists.
  bool clearOnExit HALVEX_GUARDED_BY(lock) = false;
  // Create made the events and Destroy has not closed them.
  bool eventsCreated HALVEX_GUARDED_BY(lock) = false;

  // Held by Create, Start, Stop, Destroy and destruction on a host thread
  // for the whole call, so that no two of them interleave: a Start between
  // another call's stop request and its wait would otherwise be waited for
  // by nobody, or lose its packets to that call's release. Never taken on
  // the worker: a host thread may hold it while it waits for the worker.
  std::mutex control;
  // A worker was started that no host thread has waited for yet (guarded
  // by `control`).
  bool workerToReap = false;

  // True from a Start's success until the stop is requested. Written under
  // the service lock; intake and the worker read it without.
  std::atomic<bool> accepting{false};
  // The worker thread while it runs the loop; a call from the observer
  // compares itself with it.
  std::atomic<std::thread::id> workerId{};

  // The worker's wake-up, one for both queues, so that an idle worker
  // sleeps until either gets work. A bit stands for each queue (VideoWork,
  // AudioWork): intake sets it under the service lock, and the worker clears
  // it under the lock only once it has found that queue empty, so no
  // accepted packet is ever left without a signal. Intake takes `wakeMutex`
  // only while the worker sleeps.
  static constexpr unsigned int VideoWork = 1;
  static constexpr unsigned int AudioWork = 2;
  std::atomic<unsigned int> pendingWork{0};
  std::atomic<bool> workerAsleep{false};
  std::mutex wakeMutex;
  std::condition_variable wakeUp;
  // Producers between asking for the service lock and holding it; the
  // worker lets them in before it takes the lock for its next stream.
  std::atomic<int> intakeWaiting{0};
};

}  // namespace Halvex

#endif  // HALVEX_LIVE_MEDIA_SERVICE_H_
