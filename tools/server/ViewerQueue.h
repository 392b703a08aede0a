// ViewerQueue: what one viewer still has to send, and the exact join that
// puts it there.
//
// A viewer subscribes to the stream's live flow first; until Start, the
// live packets the observer offers wait here. Start takes the stream's
// PAT/PMT bytes and the group fetched with GetBufferedVideoStream, queues
// them, then the waiting live packets that follow the group (HostKit's
// JoinSplicer drops the ones the group already holds), so the viewer gets
// the group from its key frame and then every later video packet once, in
// order. The group may carry the audio the hub kept from its key frame on
// (StreamHub::ShareGroup); a second splicer joins that to the live audio the
// same way, so every audio packet from the viewer's first picture on comes
// once, in order. Live audio older than the viewer's first video packet is
// dropped until the first that is not: it could not be played with it.
//
// Audio that would come before the viewer's second video packet waits for
// it. A demuxer hands on a video packet only once the next one begins, but
// an audio packet as soon as its bytes are in; audio between the key frame
// and the next video packet reaches a low-probe client first, and its probe
// ends without the picture's size.
//
// The queue is bounded in bytes, and in entries: the packets' bytes are
// shared by every viewer, but each entry is the viewer's own, so a stalled
// viewer of a stream of tiny packets would otherwise hold megabytes of
// entries within its byte bound. A viewer whose queue would pass either
// bound is cut: everything queued is dropped and its writer closes the
// connection. Cutting, rather than skipping to a later key frame, keeps the
// rule simple for the publisher's sake: a viewer that cannot keep up with
// the stream's rate on average will not on the next group either, and the
// player reconnects to a fresh join. The bound must leave room for a whole
// group, which is queued at once.
//
// Thread-safety: every operation may be called from any thread. Live and
// End come from the service's worker with the service lock held, so none
// of them blocks: they only queue shared buffers. `wake` is called without
// the queue's lock, from whichever thread made data available to a writer
// that found nothing to take, and whenever the viewer is cut (its writer
// may be stuck in a write that will never finish); it must not block.

#ifndef HALVEX_TOOLS_SERVER_VIEWER_QUEUE_H_
#define HALVEX_TOOLS_SERVER_VIEWER_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Halvex/HostKit/JoinSplicer.h"
#include "ServerPacket.h"

namespace Halvex {
namespace Server {

// A piece of bytes to send; `owner` keeps them alive.
struct Chunk {
  std::shared_ptr<const void> owner;
  const unsigned char* data = nullptr;
  size_t size = 0;
};

class ViewerQueue {
 public:
  enum class State {
    Joining,  // subscribed, Start not yet called
    Open,     // joined
    Ended,    // the stream ended: send what is queued, then finish
    Cut,      // the queue passed its bound: close the connection
  };

  // Entries a viewer may have queued (the join's waiting packets
  // included): 256 KiB of its own bookkeeping, over a minute of a 60 fps
  // stream with its audio, far more than a group.
  static constexpr size_t MaxEntries = 8192;

  ViewerQueue(size_t maxBytes, std::function<void()> wake);

  // A live packet of the stream, video or audio, in the order the observer
  // forwards them.
  void Live(const SharedPacket& packet);
  // The stream ended: nothing more comes.
  void End();

  // Completes the join. `group` is the fetched group, oldest first, with or
  // without audio interleaved (empty without one: the viewer then starts at
  // the next live key frame);
  // `streamHadKeyFrame` whether the stream had forwarded a key frame when
  // the viewer subscribed.
  void Start(std::shared_ptr<const std::vector<unsigned char>> header,
             const std::vector<SharedPacket>& group, bool streamHadKeyFrame);

  // Moves queued chunks to `out`, at least one if any is queued, and no more
  // than `maxBytes` beyond the first. Returns the state; while it is
  // Joining or Open and nothing was taken, the next packet wakes the writer.
  // With `emptied`, a writer that will ask again only when woken: true if
  // this took the last queued chunk while Joining or Open, and then the
  // next packet wakes the writer as if it had found nothing.
  State Take(std::vector<Chunk>& out, size_t maxBytes, bool* emptied = nullptr);

  State CurrentState() const;
  // A queue the server reads itself (the HLS packager): not a viewer in
  // the stream's figures. Set before it subscribes.
  void MarkInternal() { internal_.store(true); }
  bool Internal() const { return internal_.load(); }
  size_t QueuedBytes() const;
  size_t GroupLength() const;
  // Faults of the join (HostKit's count; 0 for an exact join).
  uint64_t SpliceFaults() const;

 private:
  // Both with mutex_ held; they return whether to wake the writer.
  bool Enqueue(Chunk chunk);
  void Judge(const SharedPacket& packet, bool& wake);
  bool TakesAudio(const SharedPacket& packet);
  void Queue(const SharedPacket& packet, bool& wake);
  void ReleaseHeldAudio(bool& wake);
  void EndLocked(bool& wake);
  bool WakeIfWaiting();
  void CutLocked();

  const size_t maxBytes_;
  std::atomic<bool> internal_{false};
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  State state_ = State::Joining;          // guarded by mutex_
  std::deque<SharedPacket> beforeStart_;  // guarded by mutex_
  size_t beforeStartBytes_ = 0;           // guarded by mutex_
  bool endedBeforeStart_ = false;         // guarded by mutex_
  HostKit::JoinSplicer splicer_;          // guarded by mutex_
  HostKit::JoinSplicer audioSplicer_;     // guarded by mutex_
  // The decoding time of the viewer's first video packet, once spliced.
  int64_t videoFromDts_ = UnknownTime;   // guarded by mutex_
  size_t videoQueued_ = 0;               // guarded by mutex_
  std::vector<SharedPacket> heldAudio_;  // guarded by mutex_
  size_t heldAudioBytes_ = 0;            // guarded by mutex_
  std::deque<Chunk> queue_;              // guarded by mutex_
  size_t queuedBytes_ = 0;               // guarded by mutex_
  bool writerWaiting_ = false;           // guarded by mutex_
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_VIEWER_QUEUE_H_
