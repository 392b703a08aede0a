// StreamHub: one live stream as the server sees it: its name, the
// service's id of its video and audio, its viewers, the PAT/PMT bytes a
// new viewer gets first, the shared copies of its current group, and its
// figures.
//
// The observer hands the hub every list the service shows for its id
// (OnVideo, OnAudio); the hub's GroupFollower picks what is new, copies each
// new packet once into a shared buffer, and offers that buffer to every
// viewer's queue. Nothing here waits for a socket.
//
// The service buffers only video, so the hub keeps the audio a joiner needs
// beside it (JoinAudio), and drops it when the service drops its group.
// ShareGroup hands a joiner that audio interleaved with the fetched group.
//
// Life: created by the registry when a publisher (or an edge's pull) claims
// the name; SetLive once its media is known; End when the source ends.
// A viewer can subscribe only while it is live.
//
// Thread-safety: every operation may be called from any thread. OnVideo and
// OnAudio come from the service's worker with the service lock held; they
// take the hub's mutex and then each viewer queue's, and nothing that holds
// either mutex calls into the service. ShareGroup is called after the
// fetch, never across it (see JoinSplicer.h).

#ifndef HALVEX_TOOLS_SERVER_STREAM_HUB_H_
#define HALVEX_TOOLS_SERVER_STREAM_HUB_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Halvex/HostKit/GroupFollower.h"
#include "Halvex/Stream.h"
#include "JoinAudio.h"
#include "PacketTap.h"
#include "Protocol.h"
#include "ServerPacket.h"
#include "StreamMetrics.h"
#include "ViewerQueue.h"

namespace Halvex {
namespace Server {

// What the demuxer found in the source.
struct MediaInfo {
  std::string videoCodec;
  int width = 0;
  int height = 0;
  std::string audioCodec;  // empty without audio
};

// A hub's figures at one moment.
struct HubFigures {
  std::string name;
  MediaInfo media;
  bool pulled = false;
  // Its source left without ending and the reconnect grace runs.
  bool awaitingPublisher = false;
  Protocol protocol = Protocol::Http;  // what its source speaks
  uint64_t bitrateIn = 0;  // bits per second over the last few seconds
  uint64_t bytesIn = 0;
  size_t viewers = 0;
  size_t groupPackets = 0;
  double groupMs = 0;
  double uptimeSeconds = 0;
  // The current group's key frame: its sequence names its snapshot.
  bool hasKeyFrame = false;
  uint64_t keyFrameSequence = 0;
};

// One viewer as the control API shows it.
struct ViewerInfo {
  Protocol protocol = Protocol::Http;
  std::string remote;  // ADDR:PORT
  std::chrono::steady_clock::time_point since;
};

class StreamHub {
 public:
  // The most audio a hub keeps for joiners: some 40 s of 128 kbit/s AAC as
  // the server muxes it, far past a usual group. Past it the oldest goes.
  static constexpr size_t DefaultKeptAudioBytes = 1 << 20;

  // `protocol`: what the source that claimed the name speaks.
  StreamHub(std::string name, bool pulled, Protocol protocol = Protocol::Http,
            size_t keptAudioBytes = DefaultKeptAudioBytes);
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  const std::string& Name() const { return name_; }
  bool Pulled() const { return pulled_; }
  Protocol SourceProtocol() const { return protocol_; }

  // The stream's id (of its video and its audio alike) and what it
  // carries; set once, before it goes live.
  void SetMedia(const StreamId& id, MediaInfo media,
                std::shared_ptr<const std::vector<unsigned char>> header);
  const StreamId& Id() const { return id_; }

  // Decides the hub: live (viewers may subscribe) or failed. Callbacks
  // registered with WhenDecided run once, on the deciding thread (or at
  // once if already decided), without the hub's lock.
  void Decide(bool live);
  // Returns a ticket for CancelWait (0 when the callback already ran).
  uint64_t WhenDecided(std::function<void(bool live)> callback);
  // Drops a waiting callback, and with it what it holds (a viewer that
  // closed, or stopped waiting): it will not run. False if it ran or runs.
  bool CancelWait(uint64_t ticket);
  // Callbacks still waiting for the decision.
  size_t Waiting() const;
  bool IsLive() const;
  // Claimed, and neither decided nor ended: a source still being probed.
  bool Deciding() const;
  // An edge's pull could not reach its origin, or had no answer: its
  // viewers get 502 rather than 404.
  void MarkSourceFailed() { sourceFailed_.store(true); }
  bool SourceFailed() const { return sourceFailed_.load(); }

  // Observer side.
  void OnVideo(const StreamList& group);
  void OnAudio(const StreamList& packets);

  // Taps see every packet forwarded from now on, and the end (at once if
  // the hub ended already). Not viewers: not counted, no join.
  void AddTap(std::shared_ptr<PacketTap> tap);
  // The stream's per-stream series; set once, at the claim, before any
  // packet. Its meter is a tap.
  void SetStats(std::shared_ptr<StreamStats> stats);
  const std::shared_ptr<StreamStats>& Stats() const { return stats_; }
  // The first packet of the current group, a key frame; null before one.
  SharedPacket GroupKeyFrame() const;
  // Who a subscribed viewer is, for the control API; forgotten when it
  // unsubscribes.
  void Describe(const ViewerQueue* viewer, ViewerInfo info);
  std::vector<ViewerInfo> ViewerDetails() const;
  // Ends every viewer's queue (each sends what it has, then finishes) and
  // forgets them; the stream goes on. Returns how many.
  size_t EndViewers();

  // Adds a viewer to the live flow. False if the hub is not live (or has
  // ended). `hadKeyFrame`: whether a key frame was forwarded before.
  bool Subscribe(const std::shared_ptr<ViewerQueue>& viewer, bool& hadKeyFrame);
  // Removes a viewer; returns how many remain (the server's own readers
  // not counted, as in Viewers and IdleSince).
  size_t Unsubscribe(const ViewerQueue* viewer);
  size_t Viewers() const;
  // A viewer counts from its Reserve, made as it finds the hub, to its
  // Unreserve, so that one still waiting to subscribe keeps the hub busy.
  // False once the hub is retired: nobody may become its viewer then.
  bool Reserve();
  void Unreserve();
  // Retires the hub if it has had no viewer since `armed` or before; then
  // Reserve fails for good. StreamRegistry::ReleaseIfIdle calls it with the
  // name's lock held, so that no viewer finds the hub between the check
  // and the release.
  bool RetireIfIdleSince(std::chrono::steady_clock::time_point armed);

  // Turns the copies GetBufferedVideoStream appended to `copies` into shared
  // packets, oldest first, and empties `copies`. A copy whose packet the hub
  // already shares is released and the shared one used, so that viewers
  // joining at once do not each keep a group. The kept audio from the
  // group's first packet on is interleaved in decoding order (a video and
  // an audio packet of the same time: the video first, so that a client
  // that drops its probe's first complete packet drops audio); an empty
  // group gets no audio. Audio forwarded since the subscription may come
  // here and in the live flow as well: ViewerQueue drops it by sequence.
  std::vector<SharedPacket> ShareGroup(StreamList& copies);
  // The audio kept for joiners now: packets and bytes.
  size_t KeptAudioPackets() const;
  size_t KeptAudioBytes() const;
  std::shared_ptr<const std::vector<unsigned char>> Header() const;

  // The reconnect grace. When a source leaves without ending cleanly, its
  // ingest hands the hub what a successor continues from and waits; the
  // hub stays live meanwhile: viewers stay attached and new ones join.
  struct Continuation {
    StreamId id{};
    uint64_t videoSequence = 0;  // the next sequence of each kind
    uint64_t audioSequence = 0;
    int64_t lastVideoDts90k = UnknownTime;
    int64_t lastAudioDts90k = UnknownTime;
    int64_t videoStep90k = 0;  // between the last two video frames
    std::shared_ptr<const std::vector<unsigned char>> header;
  };
  // Blocks until a successor took the hub over (true: it now owns the hub
  // and the service's stream), or until `deadline` or Abandon (false: the
  // caller ends the hub as usual).
  bool AwaitSuccessor(Continuation from,
                      std::chrono::steady_clock::time_point deadline);
  // A new source of the name takes over a hub that awaits a successor;
  // false if the hub awaits none.
  bool TakeOver();
  // For the source that took over: what it continues from, once.
  bool TakeContinuation(Continuation& from);
  // Wakes AwaitSuccessor at once, without a successor (the server stops).
  void Abandon();
  bool AwaitingSuccessor() const;

  // The source's accounting.
  void CountIn(uint64_t bytes);
  // The newest sequence pushed of a kind; WaitDelivered waits until the
  // observer has forwarded up to it, at most `limit`.
  void NotePushed(StreamKind kind, uint64_t sequence);
  bool WaitDelivered(std::chrono::milliseconds limit);
  // How many times the service's worker has shown this stream's packets of
  // a kind. Each showing hands back the room of what it took in the
  // stream's intake, just after the observer returns.
  uint64_t Served(StreamKind kind) const;
  // Blocks until Served(kind) is no longer `seen`, until `until`, or until
  // Abandon. For a source whose intake is full: the worker's next pass of
  // the stream wakes it, without a poll.
  void AwaitServed(StreamKind kind, uint64_t seen,
                   std::chrono::steady_clock::time_point until) const;

  // The source ended: every viewer's queue ends, no one subscribes again.
  void End();

  HubFigures Figures() const;

 private:
  void Forward(const SharedPacket& packet);
  // Viewers but the server's own readers (ViewerQueue::Internal), with
  // mutex_ held.
  size_t CountedViewersLocked() const;

  const std::string name_;
  const bool pulled_;
  const Protocol protocol_;
  const std::chrono::steady_clock::time_point created_;
  std::atomic<bool> sourceFailed_{false};

  // Set once by SetMedia before Decide(true); read freely afterwards.
  StreamId id_{};
  MediaInfo media_;

  mutable std::mutex mutex_;
  mutable std::condition_variable delivered_;
  std::shared_ptr<const std::vector<unsigned char>> header_;  // guarded
  bool decided_ = false;                                      // guarded
  bool live_ = false;                                         // guarded
  bool ended_ = false;                                        // guarded
  uint64_t nextTicket_ = 1;                                   // guarded
  std::condition_variable successor_;
  bool awaiting_ = false;           // guarded
  bool abandoned_ = false;          // guarded
  uint64_t takeOvers_ = 0;          // guarded
  bool continuationReady_ = false;  // guarded
  Continuation continuation_;       // guarded
  std::vector<std::pair<uint64_t, std::function<void(bool)>>>
      waiting_;                                          // guarded
  HostKit::GroupFollower follower_;                      // guarded
  std::deque<SharedPacket> group_;                       // guarded
  int64_t groupFirstDts_ = UnknownTime;                  // guarded
  int64_t groupLastDts_ = UnknownTime;                   // guarded
  JoinAudio joinAudio_;                                  // guarded
  std::vector<std::shared_ptr<ViewerQueue>> viewers_;    // guarded
  std::vector<std::shared_ptr<PacketTap>> taps_;         // guarded
  std::map<const ViewerQueue*, ViewerInfo> viewerInfo_;  // guarded
  std::shared_ptr<StreamStats> stats_;  // set before the hub is shared
  std::chrono::steady_clock::time_point idleSince_;     // guarded
  size_t reserved_ = 0;                                 // guarded
  bool retired_ = false;                                // guarded
  bool pushedVideo_ = false, pushedAudio_ = false;      // guarded
  uint64_t lastPushedVideo_ = 0, lastPushedAudio_ = 0;  // guarded
  bool seenAudio_ = false;                              // guarded
  uint64_t servedVideo_ = 0, servedAudio_ = 0;          // guarded
  uint64_t lastAudio_ = 0;                              // guarded
  uint64_t bytesIn_ = 0;                                // guarded
  // (time, bytesIn) about once a second, for the incoming bitrate.
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>>
      samples_;  // guarded
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_STREAM_HUB_H_
