// Ingest::Run: one run's state on the ingest thread, and the steps of a run
// (IngestOpen.cpp opens the demuxer and goes live, IngestStep.cpp reads,
// filters, muxes and pushes each packet, IngestTimeline.cpp keeps the
// timeline going across a jump back or a publisher's reconnect). Private to
// the ingest: only its own sources include it.
//
// Thread-safety: a run lives and is used on its ingest's thread only.

#ifndef HALVEX_TOOLS_SERVER_INGEST_RUN_H_
#define HALVEX_TOOLS_SERVER_INGEST_RUN_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FfmpegSupport.h"
#include "Ingest.h"
#include "ServerPacket.h"
#include "SourceScan.h"
#include "TsRemuxer.h"
#include "TsSplice.h"

namespace Halvex {
namespace Server {

struct Ingest::Run {
  using Clock = std::chrono::steady_clock;
  struct FreeFormat {
    void operator()(AVFormatContext* context) const {
      avformat_close_input(&context);
    }
  };
  struct FreeIo {
    void operator()(AVIOContext* context) const {
      av_freep(&context->buffer);
      avio_context_free(&context);
    }
  };

  Ingest& owner;
  std::unique_ptr<AVIOContext, FreeIo> io;
  std::unique_ptr<AVFormatContext, FreeFormat> format;
  std::unique_ptr<TsRemuxer> muxer;
  // Length-prefixed H.264 or HEVC (from FLV) into Annex B for the muxer.
  Relay::FilterHandle annexB;
  // H.264's length bytes (0 for HEVC): its frames without a key slice or
  // parameter sets are rewritten here, into annexBBytes, not filtered.
  int annexBLength = 0;
  std::vector<unsigned char> annexBBytes;
  Relay::PacketHandle packet{av_packet_alloc()};
  int videoIndex = -1;
  int audioIndex = -1;
  StreamId id{};
  uint64_t videoSequence = 0;
  uint64_t audioSequence = 0;
  bool seenKeyFrame = false;
  bool videoBroken = false;
  bool live = false;
  // Set by the read callback when it reported the end of a body that broke
  // off: whatever the demuxer still hands out is the rest of a cut packet.
  bool brokeOff = false;
  // Until the stream is live: the body bytes read, the time by which it
  // must be, and why it was given up (empty while it may go on).
  int64_t undecidedBytes = 0;
  const Clock::time_point decideBy = Clock::now() + DecideTimeout;
  std::string gaveUp;
  // Per output stream: the last muxed dts, and what is added to the
  // source's timestamps since a backwards jump.
  int64_t lastDts[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};
  int64_t shift[2] = {0, 0};
  int64_t videoStep = 0;  // between the last two video dts
  bool loggedOversize = false;
  // Set when this source continues a stream whose publisher left within
  // the reconnect grace: the stream's id, sequences and timeline go on,
  // and each PID's first packet is marked as a discontinuity.
  bool continuing = false;
  bool continued = false;  // the first video key frame went out
  StreamHub::Continuation from;
  TsSplicer splicer;
  std::vector<unsigned char> marked;
  std::vector<unsigned char> ts;
  // The server packet of the unit being pushed; its room is kept.
  std::vector<unsigned char> block;
  // Per kind (video, audio): the hub's count of the worker's passes as it
  // was just before the last copy went into the service. A pass counted
  // after it has taken copies of this source that are still in the intake.
  uint64_t servedBefore[2] = {0, 0};

  // The body's bytes on their way to the demuxer: where its streams'
  // parameters are known, and no access unit above the limit.
  SourceScan scan;
  std::vector<unsigned char> fetched;  // from the body, before the scan
  std::vector<unsigned char> scanned;  // after it, not yet read
  size_t scannedAt = 0;
  uint64_t cutsSeen = 0;
  // While the demuxer analyses the streams; `analyzed` once it was told
  // to stop because every parameter is known.
  bool analyzing = false;
  bool analyzed = false;

  explicit Run(Ingest& ingest)
      : owner(ingest), scan(ingest.context_.maxFrameBytes) {}

  static int Read(void* opaque, uint8_t* data, int size);
  // Up to `size` bytes of the body into `fetched`: their count, or an
  // AVERROR at its end or when it is given up.
  int Fetch(int size);
  // Counts and logs what the scan cut.
  void NoteCuts();
  // Ends the analysis once the demuxer has read past where the scan found
  // every parameter.
  static int Interrupt(void* opaque);
  Outcome Open(std::string& detail);
  Outcome OpenDemuxer(std::string& detail);
  // The first video and the first audio stream MPEG-TS carries; the
  // demuxer drops the others.
  void PickStreams();
  // Length-prefixed video (an avcC or hvcC record as its extradata, as FLV
  // and MP4 carry it) goes through FFmpeg's Annex B filter, which also puts
  // the parameter sets before each key frame. False if the filter fails.
  bool OpenAnnexB(std::string& detail);
  // Goes live with the first muxed packet, which brings the tables.
  void GoLive();
  // What a continuing source says before its first bytes: for the first
  // key frame, the tables (each PID marked), then every PID's first packet
  // marked as a discontinuity.
  void MarkSplice(bool video);
  // A continuing source's timeline starts right after the one it
  // continues: a shift found at its first key frame, for both kinds.
  // False for a packet to drop: any before that key frame, and audio that
  // would not come after what the viewers already have.
  bool ContinueTimeline(AVPacket& read, bool video, bool key);
  // Where a successor would go on from.
  StreamHub::Continuation Where() const;
  // Pushes one server packet. While the stream's intake is full it waits
  // for room, as long as the worker keeps serving the stream, so that a
  // publisher faster than the server is paced by TCP; the packet is dropped
  // only when the worker showed nothing, of any stream, for
  // QueueFullPatience, or on a stop. False if the service stopped.
  bool Push(StreamKind kind, const PacketMarks& marks);
  // Waits on a full intake: for the worker's next pass of the stream, or
  // briefly when one came after the last copy went in (its room follows
  // the pass). False when the packet is to be dropped.
  struct Progress {
    uint64_t served;  // the hub's passes of the kind, at the last look
    uint64_t passes;  // the worker's passes of every stream, the same
    Clock::time_point giveUp;
  };
  bool AwaitRoom(StreamKind kind, Progress& progress);
  // The stream's own count of what the ingest left out, by reason.
  void Dropped(IngestDrop reason);
  // The muxer may still hold the last short audio frame.
  void FlushAudio();
  // A frame that needs only start codes gets them in annexBBytes; others
  // go through the filter, one packet in, one out. A packet it refuses is
  // dropped like one the muxer refuses.
  bool ToAnnexB(AVPacket* read);
  // An access unit above the limit: neither muxed nor pushed, and the video
  // that follows it waits for the next key frame, which it needs.
  void DropOversize(const AVPacket& read, bool video);
  // A timestamp far behind the last one of its output stream: from now on
  // the stream's timestamps are shifted so that its timeline continues
  // right after the last, and viewers play on. Small steps back are left
  // to the muxer, which refuses them.
  void Continue(AVPacket& read, int output);
  // False for a packet to drop before it is filtered or muxed.
  bool Admit(const AVPacket& read, bool video, bool key);
  // 1 to go on, 0 at the end of the body, -1 when the service stopped.
  int Step();
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_INGEST_RUN_H_
