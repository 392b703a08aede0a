#include "Ingest.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "FfmpegSupport.h"
#include "Halvex/Guid.h"
#include "ServerLog.h"
#include "ServerPacket.h"
#include "TsRemuxer.h"
#include "TsSplice.h"
#include "TsWriter.h"

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ReadBufferSize = 64 * 1024;
// The muxed bytes of one access unit are kept between units; after a large
// one, their buffer is given back.
constexpr size_t KeptMuxBufferBytes = 1024 * 1024;
// How long a full intake queue is retried before the packet is dropped.
constexpr auto QueueFullPatience = std::chrono::seconds(2);
// How long the end waits for the observer to forward the last packets.
constexpr auto DrainPatience = std::chrono::milliseconds(2000);

struct FreeFormat {
  void operator()(AVFormatContext* format) const {
    avformat_close_input(&format);
  }
};
struct FreeIo {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

std::string CodecName(AVCodecID codec) {
  const char* name = avcodec_get_name(codec);
  return name == nullptr ? "unknown" : name;
}

uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          Clock::now().time_since_epoch())
          .count());
}

}  // namespace

const char* OutcomeText(Ingest::Outcome outcome, ContainerFormat format) {
  switch (outcome) {
    case Ingest::Outcome::Ended: return "ended";
    case Ingest::Outcome::BrokenOff: return "broke off";
    case Ingest::Outcome::NotTransportStream:
      return format == ContainerFormat::Flv ? "not FLV with a video stream"
             : format == ContainerFormat::Probed
                 ? "not MPEG-TS or FLV with a video stream"
                 : "not MPEG-TS with a video stream";
    case Ingest::Outcome::Failed: return "failed";
  }
  return "unknown";
}

// One run's state on the ingest thread.
struct Ingest::Run {
  Ingest& owner;
  std::unique_ptr<AVIOContext, FreeIo> io;
  std::unique_ptr<AVFormatContext, FreeFormat> format;
  std::unique_ptr<TsRemuxer> muxer;
  // Length-prefixed H.264 or HEVC (from FLV) into Annex B for the muxer.
  Relay::FilterHandle annexB;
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

  explicit Run(Ingest& ingest) : owner(ingest) {}

  static int Read(void* opaque, uint8_t* data, int size) {
    auto* run = static_cast<Run*>(opaque);
    size_t got = 0;
    if (run->live) {
      got = run->owner.body_->Read(data, static_cast<size_t>(size));
    } else {
      const int64_t left = DecideBytes - run->undecidedBytes;
      if (left <= 0) {
        run->gaveUp = "not live within its first " +
                      std::to_string(DecideBytes / (1024 * 1024)) + " MiB";
        return AVERROR_EXIT;
      }
      bool timedOut = false;
      got = run->owner.body_->ReadUntil(
          data, static_cast<size_t>(std::min<int64_t>(size, left)),
          run->decideBy, timedOut);
      if (timedOut) {
        run->gaveUp = "not live within " +
                      std::to_string(DecideTimeout.count() / 1000) + " s";
        return AVERROR_EXIT;
      }
      run->undecidedBytes += static_cast<int64_t>(got);
    }
    if (got == 0) {
      if (!run->owner.body_->EndedCleanly()) run->brokeOff = true;
      return AVERROR_EOF;
    }
    run->owner.hub_->CountIn(got);
    run->owner.context_.counters.CountIn(run->owner.hub_->SourceProtocol(),
                                         got);
    return static_cast<int>(got);
  }

  Outcome Open(std::string& detail) {
    if (!packet) return Outcome::Failed;
    auto* buffer = static_cast<unsigned char*>(av_malloc(ReadBufferSize));
    if (buffer == nullptr) return Outcome::Failed;
    io.reset(avio_alloc_context(buffer, ReadBufferSize, 0, this, &Run::Read,
                                nullptr, nullptr));
    if (!io) {
      av_free(buffer);
      return Outcome::Failed;
    }
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) return Outcome::Failed;
    context->pb = io.get();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->probesize = ProbeBytes;
    context->max_analyze_duration = AnalyzeMicroseconds;
    const AVInputFormat* demuxer = nullptr;
    AVDictionary* settings = nullptr;
    if (owner.format_ == ContainerFormat::Probed) {
      // The probe chooses among these only: a demuxer that opens other
      // files or URLs must never be chosen by bytes from the network.
      av_dict_set(&settings, "format_whitelist", DemuxerName(owner.format_), 0);
      av_dict_set_int(&settings, "formatprobesize", ProbeBytes, 0);
    } else {
      demuxer = av_find_input_format(DemuxerName(owner.format_));
    }
    int result = avformat_open_input(&context, nullptr, demuxer, &settings);
    av_dict_free(&settings);
    if (result < 0) {  // the context is freed then
      detail = gaveUp.empty() ? Relay::ErrorText(result) : gaveUp;
      return brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
    }
    format.reset(context);
    result = avformat_find_stream_info(context, nullptr);
    if (result < 0 || !gaveUp.empty()) {
      detail = gaveUp.empty() ? Relay::ErrorText(result) : gaveUp;
      return brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
    }
    PickStreams();
    if (videoIndex < 0) {
      detail = "no video stream MPEG-TS carries";
      return brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
    }
    if (!OpenAnnexB(detail)) return Outcome::Failed;
    std::vector<const AVCodecParameters*> streams{
        annexB ? annexB->par_out : context->streams[videoIndex]->codecpar};
    if (audioIndex >= 0)
      streams.push_back(context->streams[audioIndex]->codecpar);
    muxer = TsRemuxer::Open(streams, detail);
    if (!muxer) return Outcome::Failed;
    // One id for both kinds: the service keeps them apart by kind, and
    // EndStream ends both.
    id = StreamId{CreateGuid(), 0};
    if (owner.hub_->TakeContinuation(from)) {
      continuing = true;
      id = from.id;
      videoSequence = from.videoSequence;
      audioSequence = from.audioSequence;
    }
    return Outcome::Ended;
  }

  // The first video and the first audio stream MPEG-TS carries; the
  // demuxer drops the others.
  void PickStreams() {
    for (unsigned int i = 0; i < format->nb_streams; ++i) {
      AVStream* stream = format->streams[i];
      const AVCodecParameters* parameters = stream->codecpar;
      const bool carried = Relay::TsWriter::Carries(parameters->codec_id);
      if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && videoIndex < 0 &&
          carried && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        videoIndex = static_cast<int>(i);
      } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO &&
                 audioIndex < 0 && carried) {
        audioIndex = static_cast<int>(i);
      } else {
        stream->discard = AVDISCARD_ALL;
      }
    }
  }

  // Length-prefixed video (an avcC or hvcC record as its extradata, as FLV
  // and MP4 carry it) goes through FFmpeg's Annex B filter, which also puts
  // the parameter sets before each key frame. False if the filter fails.
  bool OpenAnnexB(std::string& detail) {
    const AVStream* stream = format->streams[videoIndex];
    const AVCodecParameters* video = stream->codecpar;
    const char* name = video->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb"
                       : video->codec_id == AV_CODEC_ID_HEVC
                           ? "hevc_mp4toannexb"
                           : nullptr;
    if (name == nullptr || video->extradata_size < 1 ||
        video->extradata[0] != 1) {
      return true;  // Annex B already
    }
    const AVBitStreamFilter* kind = av_bsf_get_by_name(name);
    AVBSFContext* filter = nullptr;
    if (kind == nullptr || av_bsf_alloc(kind, &filter) < 0) {
      detail = std::string("no ") + name + " filter";
      return false;
    }
    annexB.reset(filter);
    filter->time_base_in = stream->time_base;
    const int result = avcodec_parameters_copy(filter->par_in, video);
    if (result < 0 || av_bsf_init(filter) < 0) {
      detail = std::string("cannot start the ") + name + " filter";
      return false;
    }
    return true;
  }

  // Goes live with the first muxed packet, which brings the tables.
  void GoLive() {
    const AVCodecParameters* video = format->streams[videoIndex]->codecpar;
    MediaInfo media;
    media.videoCodec = CodecName(video->codec_id);
    media.width = video->width;
    media.height = video->height;
    if (audioIndex >= 0) {
      media.audioCodec =
          CodecName(format->streams[audioIndex]->codecpar->codec_id);
    }
    std::vector<unsigned char> tables = muxer->Header();
    if (continuing && from.header) {
      // Tables that describe other tracks get the next version, so that a
      // viewer's demuxer reads them again.
      const int version = std::max(TableVersion(*from.header), 0);
      tables = WithTableVersion(
          std::move(tables),
          SameProgram(tables, *from.header) ? version : (version + 1) & 0x1f);
    }
    auto header =
        std::make_shared<const std::vector<unsigned char>>(std::move(tables));
    owner.hub_->SetMedia(id, std::move(media), std::move(header));
    owner.context_.registry.Register(owner.hub_);
    owner.hub_->Decide(true);
    live = true;
  }

  // What a continuing source says before its first bytes: for the first
  // key frame, the tables (each PID marked), then every PID's first packet
  // marked as a discontinuity.
  void MarkSplice(bool video) {
    if (!continuing) return;
    marked.clear();
    if (video && !continued) {
      continued = true;
      splicer.Mark(*owner.hub_->Header(), marked);
      Log("[" + owner.hub_->Name() +
          "] the publisher is back: the stream goes on");
    }
    splicer.Mark(ts, marked);
    ts.swap(marked);
  }

  // A continuing source's timeline starts right after the one it
  // continues: a shift found at its first key frame, for both kinds.
  // False for a packet to drop: any before that key frame, and audio that
  // would not come after what the viewers already have.
  bool ContinueTimeline(AVPacket& read, bool video, bool key) {
    if (!continuing) return true;
    if (!continued && !(video && key)) return false;
    if (read.dts == AV_NOPTS_VALUE) return continued;
    const AVRational base = muxer->TimeBase(video ? 0 : 1);
    if (!continued) {
      const int64_t last = std::max(from.lastVideoDts90k, from.lastAudioDts90k);
      if (last != UnknownTime) {
        // One frame after the last (a frame of 25/s if unknown), in the
        // muxer's time base.
        const int64_t step = from.videoStep90k > 0 ? from.videoStep90k : 3600;
        const int64_t next =
            av_rescale_q(last + step, AVRational{1, 90000}, base);
        shift[0] = shift[1] = next - read.dts;
        lastDts[0] =
            av_rescale_q(from.lastVideoDts90k, AVRational{1, 90000}, base);
        if (from.lastAudioDts90k != UnknownTime) {
          lastDts[1] = av_rescale_q(from.lastAudioDts90k, AVRational{1, 90000},
                                    muxer->TimeBase(1));
        }
      }
      return true;
    }
    if (!video && lastDts[1] != AV_NOPTS_VALUE &&
        read.dts + shift[1] <= lastDts[1]) {
      return false;
    }
    return true;
  }

  // Where a successor would go on from.
  StreamHub::Continuation Where() const {
    StreamHub::Continuation where;
    where.id = id;
    where.videoSequence = videoSequence;
    where.audioSequence = audioSequence;
    if (lastDts[0] != AV_NOPTS_VALUE) {
      where.lastVideoDts90k =
          av_rescale_q(lastDts[0], muxer->TimeBase(0), AVRational{1, 90000});
    }
    if (audioIndex >= 0 && lastDts[1] != AV_NOPTS_VALUE) {
      where.lastAudioDts90k =
          av_rescale_q(lastDts[1], muxer->TimeBase(1), AVRational{1, 90000});
    }
    where.videoStep90k =
        av_rescale_q(videoStep, muxer->TimeBase(0), AVRational{1, 90000});
    where.header = owner.hub_->Header();
    return where;
  }

  // Pushes one server packet, retrying while the stream's intake is full.
  // False if the service stopped.
  bool Push(StreamKind kind, const PacketMarks& marks) {
    MarkSplice(kind == VideoKind);
    std::vector<unsigned char> block =
        BuildServerPacket(kind, id, marks, ts.data(), ts.size());
    Stream* stream = reinterpret_cast<Stream*>(block.data());
    const Clock::time_point giveUp = Clock::now() + QueueFullPatience;
    for (;;) {
      const int result = owner.context_.service.PushStream(stream);
      if (result == Ok) {
        owner.hub_->NotePushed(kind, marks.sequence);
        (kind == VideoKind ? videoSequence : audioSequence) += 1;
        return true;
      }
      if (result == NotRunning) return false;
      if (result != QueueFull || owner.stopping_.load() ||
          Clock::now() >= giveUp) {
        owner.context_.counters.droppedPackets.fetch_add(1);
        Dropped(IngestDrop::IntakeFull);
        if (kind == VideoKind) videoBroken = true;
        return true;
      }
      // The worker drains a stream's 60 waiting copies in well under this.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The stream's own count of what the ingest left out, by reason.
  void Dropped(IngestDrop reason) {
    if (owner.hub_->Stats()) owner.hub_->Stats()->Drop(reason);
  }

  // The muxer may still hold the last short audio frame.
  void FlushAudio() {
    if (!live || audioIndex < 0) return;
    ts.clear();
    if (muxer->Flush(ts) < 0 || ts.empty()) return;
    PacketMarks marks;
    marks.sequence = audioSequence;
    marks.pushedNanos = NowNanos();
    Push(AudioKind, marks);
  }

  // The filter is one packet in, one out; a packet it refuses is dropped
  // like one the muxer refuses.
  bool ToAnnexB(AVPacket* read) {
    if (av_bsf_send_packet(annexB.get(), read) < 0 ||
        av_bsf_receive_packet(annexB.get(), read) < 0) {
      av_packet_unref(read);
      owner.context_.counters.droppedPackets.fetch_add(1);
      Dropped(IngestDrop::MuxerRefused);
      videoBroken = true;
      return false;
    }
    return true;
  }

  // An access unit above the limit: neither muxed nor pushed, and the video
  // that follows it waits for the next key frame, which it needs.
  void DropOversize(const AVPacket& read, bool video) {
    owner.context_.counters.droppedPackets.fetch_add(1);
    owner.context_.counters.oversizeFrames.fetch_add(1);
    if (video) videoBroken = true;
    if (loggedOversize) return;
    loggedOversize = true;
    Log("[" + owner.hub_->Name() + "] dropped " +
        (video ? "a video" : "an audio") + " access unit of " +
        std::to_string(read.size) + " bytes, above the " +
        std::to_string(owner.context_.maxFrameBytes) +
        " of --max-frame (further ones are only counted)");
  }

  // A timestamp far behind the last one of its output stream: from now on
  // the stream's timestamps are shifted so that its timeline continues
  // right after the last, and viewers play on. Small steps back are left
  // to the muxer, which refuses them.
  void Continue(AVPacket& read, int output) {
    if (read.dts == AV_NOPTS_VALUE) return;
    read.dts += shift[output];
    if (read.pts != AV_NOPTS_VALUE) read.pts += shift[output];
    if (lastDts[output] == AV_NOPTS_VALUE) return;
    const AVRational base = muxer->TimeBase(output);
    const int64_t limit =
        av_rescale_q(JumpBackMicroseconds, AVRational{1, 1000000}, base);
    const int64_t back = lastDts[output] - read.dts;
    if (back <= limit) return;
    const int64_t step = read.duration > 0 ? read.duration : 1;
    const int64_t more = back + step;
    shift[output] += more;
    read.dts += more;
    if (read.pts != AV_NOPTS_VALUE) read.pts += more;
    Log("[" + owner.hub_->Name() + "] " + (output == 0 ? "video" : "audio") +
        " timestamps jumped back " +
        std::to_string(av_rescale_q(back, base, AVRational{1, 1000})) +
        " ms: taken as a discontinuity, the stream goes on");
  }

  // 1 to go on, 0 at the end of the body, -1 when the service stopped.
  int Step() {
    AVPacket* read = packet.get();
    const int result = av_read_frame(format.get(), read);
    if (result < 0) return 0;
    if (brokeOff) {
      av_packet_unref(read);
      Dropped(IngestDrop::CutOff);
      return 0;
    }
    const int index = read->stream_index;
    if (index != videoIndex && index != audioIndex) {
      av_packet_unref(read);
      return 1;
    }
    const bool video = index == videoIndex;
    const bool key = (read->flags & AV_PKT_FLAG_KEY) != 0;
    if (static_cast<size_t>(read->size) > owner.context_.maxFrameBytes) {
      DropOversize(*read, video);
      av_packet_unref(read);
      return 1;
    }
    if (read->flags & AV_PKT_FLAG_CORRUPT) {
      if (video) videoBroken = true;
      owner.context_.counters.droppedPackets.fetch_add(1);
      Dropped(IngestDrop::Corrupt);
      av_packet_unref(read);
      return 1;
    }
    if (video) {
      if (key) {
        seenKeyFrame = true;
        videoBroken = false;
      }
      if (!seenKeyFrame || videoBroken) {
        Dropped(seenKeyFrame ? IngestDrop::AfterLoss
                             : IngestDrop::BeforeKeyFrame);
        av_packet_unref(read);
        return 1;
      }
    }
    if (video && annexB && !ToAnnexB(read)) return 1;
    const int output = video ? 0 : 1;
    av_packet_rescale_ts(read, format->streams[index]->time_base,
                         muxer->TimeBase(output));
    if (!ContinueTimeline(*read, video, key)) {
      av_packet_unref(read);
      return 1;
    }
    Continue(*read, output);
    PacketMarks marks;
    marks.keyFrame = video && key;
    marks.sequence = video ? videoSequence : audioSequence;
    if (read->dts != AV_NOPTS_VALUE) {
      marks.dts90k = av_rescale_q(read->dts, muxer->TimeBase(output),
                                  AVRational{1, 90000});
    }
    if (ts.capacity() > KeptMuxBufferBytes)
      std::vector<unsigned char>().swap(ts);
    ts.clear();
    const int64_t dts = read->dts;
    if (muxer->Mux(read, output, ts) < 0) {
      owner.context_.counters.droppedPackets.fetch_add(1);
      Dropped(IngestDrop::MuxerRefused);
      if (video) videoBroken = true;
      return 1;
    }
    if (dts != AV_NOPTS_VALUE) {
      if (video && lastDts[0] != AV_NOPTS_VALUE && dts > lastDts[0])
        videoStep = dts - lastDts[0];
      lastDts[output] = dts;
    }
    // A short audio frame the muxer holds: its bytes come with the next.
    if (ts.empty()) return 1;
    if (!live) GoLive();
    marks.pushedNanos = NowNanos();
    return Push(video ? VideoKind : AudioKind, marks) ? 1 : -1;
  }
};

Ingest::Ingest(Context context, std::shared_ptr<StreamHub> hub,
               std::shared_ptr<ByteQueue> body, ContainerFormat format,
               std::function<void(Outcome, const std::string&)> done)
    : context_(context),
      hub_(std::move(hub)),
      body_(std::move(body)),
      format_(format),
      done_(std::move(done)) {}

Ingest::Ingest(Context context, std::shared_ptr<StreamHub> hub,
               std::shared_ptr<ByteQueue> body,
               std::function<void(Outcome, const std::string&)> done)
    : Ingest(context, std::move(hub), std::move(body), ContainerFormat::MpegTs,
             std::move(done)) {}

Ingest::~Ingest() {
  if (thread_.joinable()) thread_.join();
}

bool Ingest::Start() {
  try {
    thread_ = std::thread([this] { Main(); });
    return true;
  } catch (const std::system_error& failure) {
    Conclude(Outcome::Failed,
             std::string("no thread for the ingest: ") + failure.what());
    return false;
  }
}

void Ingest::Stop() {
  stopping_.store(true);
  body_->Abort();
  hub_->Abandon();
}

void Ingest::Main() {
  std::string detail;
  Outcome outcome;
  bool live = false;    // this source went live
  bool stream = false;  // the service has a stream of `id` to end
  StreamId id{};
  StreamHub::Continuation where;
  {
    Run run(*this);
    outcome = run.Open(detail);
    if (outcome == Outcome::Ended) {
      int step = 1;
      while (step > 0) step = run.Step();
      if (step == 0) run.FlushAudio();
      if (!run.live) {
        outcome =
            run.brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
        if (detail.empty())
          detail =
              run.gaveUp.empty() ? "no packet of the video stream" : run.gaveUp;
      } else if (run.brokeOff || stopping_.load() || step < 0) {
        outcome = Outcome::BrokenOff;
      }
    }
    live = run.live;
    stream = live;
    id = run.id;
    if (live) where = run.Where();
    // A successor that never went live: the stream it would have
    // continued is still the service's, and ends with it.
    StreamHub::Continuation untaken;
    if (!live && (run.continuing || hub_->TakeContinuation(untaken))) {
      stream = true;
      id = run.continuing ? run.from.id : untaken.id;
    }
  }
  // A publisher that left without ending: its viewers wait for it, a while.
  if (live && outcome == Outcome::BrokenOff && !stopping_.load() &&
      context_.reconnectGraceSeconds > 0 && !hub_->Pulled()) {
    CallDone(outcome, detail);
    const auto grace = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(context_.reconnectGraceSeconds));
    if (hub_->AwaitSuccessor(std::move(where), Clock::now() + grace)) {
      // The successor has the hub and the service's stream now.
      finished_.store(true);
      return;
    }
    if (!stopping_.load()) {
      Log("[" + hub_->Name() +
          "] no publisher came back within the reconnect grace: the stream "
          "ends");
    }
  }
  if (live) {
    // Viewers get every packet that was pushed before their response ends.
    hub_->WaitDelivered(DrainPatience);
  }
  // An edge's origin that answered with bytes that are no stream failed:
  // its viewers get 502, not the 404 of an origin without the stream.
  if (!live && hub_->Pulled() && body_->BytesPushed() > 0)
    hub_->MarkSourceFailed();
  hub_->End();
  context_.registry.Release(hub_);
  // The stream's records and group go now, not at the server's stop.
  if (stream) context_.service.EndStream(id);
  Conclude(outcome, detail);
}

void Ingest::CallDone(Outcome outcome, const std::string& detail) {
  // The callback may own the connection; it goes with its call.
  std::function<void(Outcome, const std::string&)> done;
  done.swap(done_);
  if (done) done(outcome, detail);
}

void Ingest::Conclude(Outcome outcome, const std::string& detail) {
  // After a run these have been done (both are idempotent); without one,
  // the hub's waiting viewers are answered and the name is free again.
  hub_->End();
  context_.registry.Release(hub_);
  // Nothing more reads the body: a connection still sending is not paused.
  body_->Abort();
  CallDone(outcome, detail);
  finished_.store(true);
}

}  // namespace Server
}  // namespace Halvex
