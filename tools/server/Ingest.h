// Ingest: one source's thread. It demuxes the body a publisher (or an
// edge's pull) sends, in the container format it was given (MPEG-TS from
// HTTP and SRT, FLV from RTMP; H.264 and HEVC from FLV are turned into
// Annex B on the way), remuxes each access unit once (TsRemuxer), and
// pushes it into the service as a server packet of the stream's id (one id
// for video and audio); when the body ends it waits for the observer to
// have forwarded what it pushed, ends the hub (every viewer's response
// ends) and releases the stream's records in the service with EndStream.
//
// The body's bytes reach the demuxer through a SourceScan: the analysis of
// the streams ends as soon as the scan has seen every track's parameters
// go by (AnalyzeMicroseconds is only its bound), and a tag or PES far above
// maxFrameBytes is cut before the demuxer could gather it.
//
// What it refuses: a body FFmpeg cannot read in its format, or one without
// a video stream MPEG-TS can carry (Outcome::NotTransportStream, whatever
// the format). What it
// drops, never passing it on: an access unit above maxFrameBytes (and the
// video after it up to the next key frame), video before the first key frame, a
// packet the demuxer marks corrupt and the video after it up to the next key
// frame, packets the muxer refuses (timestamps going backwards), and whatever
// the demuxer flushes after a body that broke off, since that is the cut-off
// rest of a packet.
//
// Reconnect grace: when a live publish breaks off (not an edge's pull, not
// a clean end), the ingest calls the done callback, then holds the hub and
// the service's stream for reconnectGraceSeconds. A publisher of the same
// name within that time takes the hub over (StreamRegistry::Claim) and its
// ingest continues the stream: the same id and sequences, the timeline
// shifted to follow on, each PID's first packet marked as a discontinuity
// and the tables sent again (a new version if the tracks differ), from its
// first key frame. Viewers stay attached throughout. Without a successor
// the stream ends as it would have.
//
// Thread-safety: Start and Stop may be called from any thread; the done
// callback runs on the ingest's own thread, once (as its last act, or
// before the reconnect grace).

#ifndef HALVEX_TOOLS_SERVER_INGEST_H_
#define HALVEX_TOOLS_SERVER_INGEST_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ByteQueue.h"
#include "Halvex/LiveMediaService.h"
#include "Protocol.h"
#include "ServerCounters.h"
#include "StreamHub.h"
#include "StreamRegistry.h"

namespace Halvex {
namespace Server {

class Ingest {
 public:
  enum class Outcome {
    Ended,               // the body ended cleanly
    BrokenOff,           // the body broke off, or the server stopped
    NotTransportStream,  // no carried video in the body's container format
    Failed,              // out of memory, or the service refused the stream
  };

  // How much of the body the demuxer may read to find the streams.
  static constexpr int64_t ProbeBytes = 2 * 1024 * 1024;
  static constexpr int64_t AnalyzeMicroseconds = 2 * 1000 * 1000;
  // A publish is decided (live, or refused with a reason) within this much
  // of its body and this long: the probe, then the first key frame. A body
  // that has not gone live by then is refused (NotTransportStream), so
  // garbage or a trickle cannot hold a name, or make an edge read without
  // end.
  static constexpr int64_t DecideBytes = 4 * ProbeBytes;
  static constexpr std::chrono::milliseconds DecideTimeout{5000};
  // A backwards timestamp jump larger than this is a discontinuity (a
  // source that restarted, a wrapped clock): the stream's timeline goes on
  // from where it was, instead of the muxer refusing every later packet.
  static constexpr int64_t JumpBackMicroseconds = 1000 * 1000;
  static constexpr size_t DefaultMaxFrameBytes = 4 * 1024 * 1024;

  struct Context {
    LiveMediaService& service;
    StreamRegistry& registry;
    ServerCounters& counters;
    // An access unit larger than this is dropped and counted, never muxed,
    // pushed or queued for a viewer.
    size_t maxFrameBytes = DefaultMaxFrameBytes;
    // A publisher that leaves without ending cleanly keeps its stream, and
    // its viewers, this long for a publisher of the same name to continue
    // it (0: the stream ends at once). Not for an edge's pull.
    double reconnectGraceSeconds = 0;
  };

  // `body` is read as `format`; its bytes count as the hub's protocol's.
  Ingest(Context context, std::shared_ptr<StreamHub> hub,
         std::shared_ptr<ByteQueue> body, ContainerFormat format,
         std::function<void(Outcome, const std::string& detail)> done);
  // An MPEG-TS body.
  Ingest(Context context, std::shared_ptr<StreamHub> hub,
         std::shared_ptr<ByteQueue> body,
         std::function<void(Outcome, const std::string& detail)> done);
  // Joins the thread (Stop it first).
  ~Ingest();
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // Starts the thread. If no thread can be had, the ingest ends at once, on
  // the caller's thread, as Failed (the done callback runs) and this
  // returns false.
  bool Start();
  // Ends the body at once and lets the thread finish.
  void Stop();
  bool Finished() const { return finished_.load(); }
  const std::shared_ptr<StreamHub>& Hub() const { return hub_; }

 private:
  struct Run;
  // What a run leaves for the stream's end.
  struct RunEnd {
    bool live = false;    // this source went live
    bool stream = false;  // the service has a stream of `id` to end
    StreamId id{};
    StreamHub::Continuation where;  // where a successor would go on
  };
  void Main();
  // Reads the body to its end, or to the run's end.
  Outcome RunSource(std::string& detail, RunEnd& end);
  // A live publish that broke off waits for a successor within the
  // reconnect grace (the done callback runs first). True if one took the
  // stream over.
  bool AwaitReconnect(Outcome outcome, const std::string& detail, RunEnd& end);
  // Ends the hub, releases the name, and calls the done callback.
  void Conclude(Outcome outcome, const std::string& detail);
  // Calls the done callback, if it has not run.
  void CallDone(Outcome outcome, const std::string& detail);

  Context context_;
  std::shared_ptr<StreamHub> hub_;
  std::shared_ptr<ByteQueue> body_;
  const ContainerFormat format_;
  std::function<void(Outcome, const std::string&)> done_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The outcome as the log says it; NotTransportStream in the words of
// `format`.
const char* OutcomeText(Ingest::Outcome outcome,
                        ContainerFormat format = ContainerFormat::MpegTs);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_INGEST_H_
