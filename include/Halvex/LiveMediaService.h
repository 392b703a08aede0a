// LiveMediaService: relays live video and audio packets of many streams from
// the host's producers to one observer, and keeps each video stream's current
// group (the packets from its latest key frame on) for consumers that join
// late.
//
// Life: construct, Create, SetObserver, Start; then PushStream,
// GetBufferedVideoStream, EndStream and SetObserver from any thread; Stop,
// then Start again or Destroy; then destruction. Destroy and destruction stop a
// worker that still runs first.
//
// Thread-safety: every public operation may be called from any host thread at
// any time, concurrently with the others. Intake is split into shards by a
// hash of the stream id and kind, each with a small lock of its own: a push
// takes only its shard's lock, never the service lock, so producers neither
// wait for one another on distinct streams nor for the observer. One
// recursive lock, the service lock, guards the observer, the groups and the
// worker's passes; retrieval and SetObserver take it, and the worker holds
// it while it serves a batch of streams, giving it back every few dozen.
// The control calls (Create, Start, Stop, Destroy and destruction) are
// atomic against one another: made from several host threads at once, they
// take effect one whole call after the other, in some order, and each
// returns.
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
//
// Order: the packets of one stream reach the observer in the order they were
// accepted. Across streams the worker serves in batches, shard by shard, and
// every stream with work is served within one round of the shards.
//
// Memory: each producer thread gets a cache of packet copies of its own, so
// that a copy is recycled on the thread that made it; the worker hands the
// copies it is done with back to their thread in batches. A cache holds at
// most 8 MiB of free copies plus at most 8 MiB on their way back, so that a
// thread takes back the whole group a key frame releases instead of
// allocating it anew; when the worker runs out of work and goes to sleep,
// it frees what waits on its way back to a thread beyond 256 KiB. A cache
// is released when its thread ends or the service stops. A copy
// carries 8 bytes of bookkeeping and is rounded up to a 16-byte step less 8
// (up to 4 KiB; an eighth of a doubling up to 256 KiB; larger copies come
// from the plain heap). The first 256 producer threads of a run get a
// cache; later ones copy with the plain heap. A cache's own bookkeeping
// (about 2.5 KiB) stays until the service stops, also after its thread
// ended. The shards, the cache table and the worker's hand-back state take
// about 23 KiB per service, and each stream record 32 to 64 bytes of its
// shard's lookup table besides.

#ifndef HALVEX_LIVE_MEDIA_SERVICE_H_
#define HALVEX_LIVE_MEDIA_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Halvex/Cs.h"
#include "Halvex/Event.h"
#include "Halvex/Export.h"
#include "Halvex/MediaService.h"
#include "Halvex/Stream.h"
#include "Halvex/ThreadAnnotations.h"

namespace Halvex {

namespace live_media {
// The module's copies behind their bookkeeping prefix, and lists of them;
// defined in the module's sources.
class IntakeCopy;
struct IntakeList;
}  // namespace live_media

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
  // wait for the worker. Exact: a copy counts from its acceptance until the
  // worker has handled it, so intake may refuse for a moment after the
  // worker took the copies, but never holds a 61st.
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
  // Never waits for the worker's passes beyond the service lock; may be
  // called from the observer, also from a callback of the very stream it
  // ends.
  int EndStream(const StreamId& id);

 protected:
  // One stream's records: its copies waiting for the worker and, for
  // video, its current group; defined in the module's sources.
  struct LiveStreams;
  using LiveStreamsMap = std::map<StreamId, LiveStreams*>;

  // The worker's body: serves the shards in rounds, every stream with work
  // in a round, and sleeps only while every shard is idle.
  unsigned int OnThreadEntry() override;

  // Releases every shard's records, pending copies and the copy caches.
  // Only while no worker runs.
  void Clear();
  // Releases every record of `map` with its (intake) copies and empties the
  // map.
  void ClearLiveStreamsMap(LiveStreamsMap& map);

  // A copy of `packet`: a new unsigned char array of PacketSize bytes, or
  // null if the allocation fails. Never throws.
  Stream* CloneStream(Stream* packet) const;
  // Releases one copy made by CloneStream.
  void ClearStream(Stream* packet) const;
  // Releases every copy in `list` and empties it.
  void ClearStreamList(StreamList& list) const;

  LiveMediaServiceObserver* observer HALVEX_GUARDED_BY(lock);
  // The intake shards with the stream records, the copy caches and the
  // worker's own state; defined in the module's sources.
  struct IntakeShard;
  struct IntakeState;
  struct Arrival;
  const std::unique_ptr<IntakeState> intake;
  // The platform's events of the service, made by Create and closed by
  // Destroy; Start needs them. Nothing waits on them: the worker sleeps on
  // a wake-up of its own.
  Event videoEvent;
  Event audioEvent;
  Cs lock;

 private:
  // Takes the record of `id` of `kind` out of its shard; one with copies
  // still waiting joins the shard's ended records for the worker to release,
  // the others' copies go to `released`. False if there is no record.
  HALVEX_LIVE_MEDIA_HIDDEN bool EndRecord(uint8_t kind, const StreamId& id,
                                          live_media::IntakeList& released)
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
  // Deletes a record that no map or list holds any more; its copies go to
  // `released`. The one way a record ends.
  HALVEX_LIVE_MEDIA_HIDDEN static void RetireRecord(
      LiveStreams* record, live_media::IntakeList& released);
  // Intake's work under the shard's lock, which it takes: takes `copy` when
  // the packet is accepted; an empty `copy` means the copy failed.
  HALVEX_LIVE_MEDIA_HIDDEN int Intake(IntakeShard& shard, uint64_t hash,
                                      const Stream& packet,
                                      live_media::IntakeCopy copy);
  // True while a worker runs that was not asked to stop.
  HALVEX_LIVE_MEDIA_HIDDEN bool Accepting() const;
  HALVEX_LIVE_MEDIA_HIDDEN bool StopRequested() const;
  // Serves one shard's pending copies as one batch.
  HALVEX_LIVE_MEDIA_HIDDEN void ServeShard(IntakeShard& shard)
      HALVEX_EXCLUDES(lock);
  // Takes every copy that waits in `shard` into its record's `incoming`;
  // returns the first of the batch's records, linked through nextServed.
  HALVEX_LIVE_MEDIA_HIDDEN LiveStreams* TakeBatch(IntakeShard& shard);
  // Hands every copy of `released` back to its thread; the list keeps its
  // nodes, which no longer own them.
  HALVEX_LIVE_MEDIA_HIDDEN void ReturnCopies(live_media::IntakeList& released);
  // One pass over the copies the worker took for `record`, of either kind;
  // the copies it is done with go to `released`.
  HALVEX_LIVE_MEDIA_HIDDEN void ServeStream(LiveStreams& record,
                                            live_media::IntakeList& released)
      HALVEX_REQUIRES(lock);
  // Returns once a shard has work or a stop is requested, or after the idle
  // wait.
  HALVEX_LIVE_MEDIA_HIDDEN void WaitForWork();
  HALVEX_LIVE_MEDIA_HIDDEN bool AnyPending() const;
  HALVEX_LIVE_MEDIA_HIDDEN void WakeWorker();
  // Copies the pass releases go to `released`, handed back to their threads
  // by the caller.
  HALVEX_LIVE_MEDIA_HIDDEN void VideoPass(const StreamId& id,
                                          LiveStreams& record,
                                          live_media::IntakeList& released)
      HALVEX_REQUIRES(lock);
  // Shows the packets a pass took while the group was dropped, once, and
  // releases them, as audio is released.
  HALVEX_LIVE_MEDIA_HIDDEN void ShowLoosePackets(
      const StreamId& id, live_media::IntakeList& loose,
      live_media::IntakeList& released) HALVEX_REQUIRES(lock);
  // Ends the current group of `record`, moving its copies to `released`.
  HALVEX_LIVE_MEDIA_HIDDEN void EndGroup(LiveStreams& record,
                                         live_media::IntakeList& released)
      HALVEX_REQUIRES(lock);
  // Calls the observer registered now, if any, with the list of a stream of
  // `kind`. An exception that leaves the callback is dropped, as its result
  // is: the worker must go on serving.
  HALVEX_LIVE_MEDIA_HIDDEN void Show(uint8_t kind, const StreamId& id,
                                     StreamList& list) HALVEX_REQUIRES(lock);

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
};

}  // namespace Halvex

#endif  // HALVEX_LIVE_MEDIA_SERVICE_H_
