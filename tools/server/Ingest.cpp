#include "Ingest.h"

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "FfmpegSupport.h"
#include "Halvex/Guid.h"
#include "ServerPacket.h"
#include "TsRemuxer.h"
#include "TsWriter.h"

namespace Halvex {
namespace Server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ReadBufferSize = 64 * 1024;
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
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   Clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

const char* OutcomeText(Ingest::Outcome outcome, ContainerFormat format) {
  switch (outcome) {
    case Ingest::Outcome::Ended:
      return "ended";
    case Ingest::Outcome::BrokenOff:
      return "broke off";
    case Ingest::Outcome::NotTransportStream:
      return format == ContainerFormat::Flv ? "not FLV with a video stream"
                                            : "not MPEG-TS with a video stream";
    case Ingest::Outcome::Failed:
      return "failed";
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
  std::vector<unsigned char> ts;

  explicit Run(Ingest& ingest) : owner(ingest) {}

  static int Read(void* opaque, uint8_t* data, int size) {
    auto* run = static_cast<Run*>(opaque);
    const size_t got = run->owner.body_->Read(data, static_cast<size_t>(size));
    if (got == 0) {
      if (!run->owner.body_->EndedCleanly()) run->brokeOff = true;
      return AVERROR_EOF;
    }
    run->owner.hub_->CountIn(got);
    run->owner.context_.counters.CountIn(run->owner.hub_->SourceProtocol(), got);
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
    const AVInputFormat* demuxer = av_find_input_format(DemuxerName(owner.format_));
    int result = avformat_open_input(&context, nullptr, demuxer, nullptr);
    if (result < 0) {  // the context is freed then
      detail = Relay::ErrorText(result);
      return brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
    }
    format.reset(context);
    result = avformat_find_stream_info(context, nullptr);
    if (result < 0) {
      detail = Relay::ErrorText(result);
      return brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
    }
    for (unsigned int i = 0; i < context->nb_streams; ++i) {
      AVStream* stream = context->streams[i];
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
    if (videoIndex < 0) {
      detail = "no video stream MPEG-TS carries";
      return brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
    }
    if (!OpenAnnexB(detail)) return Outcome::Failed;
    std::vector<const AVCodecParameters*> streams{
        annexB ? annexB->par_out : context->streams[videoIndex]->codecpar};
    if (audioIndex >= 0) streams.push_back(context->streams[audioIndex]->codecpar);
    muxer = TsRemuxer::Open(streams, detail);
    if (!muxer) return Outcome::Failed;
    // One id for both kinds: the service keeps them apart by kind, and
    // EndStream ends both.
    id = StreamId{CreateGuid(), 0};
    return Outcome::Ended;
  }

  // Length-prefixed video (an avcC or hvcC record as its extradata, as FLV
  // and MP4 carry it) goes through FFmpeg's Annex B filter, which also puts
  // the parameter sets before each key frame. False if the filter fails.
  bool OpenAnnexB(std::string& detail) {
    const AVStream* stream = format->streams[videoIndex];
    const AVCodecParameters* video = stream->codecpar;
    const char* name = video->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                       : video->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                             : nullptr;
    if (name == nullptr || video->extradata_size < 1 || video->extradata[0] != 1) {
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
      media.audioCodec = CodecName(format->streams[audioIndex]->codecpar->codec_id);
    }
    auto header = std::make_shared<const std::vector<unsigned char>>(muxer->Header());
    owner.hub_->SetMedia(id, std::move(media), std::move(header));
    owner.context_.registry.Register(owner.hub_);
    owner.hub_->Decide(true);
    live = true;
  }

  // Pushes one server packet, retrying while the stream's intake is full.
  // False if the service stopped.
  bool Push(StreamKind kind, const PacketMarks& marks) {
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
        if (kind == VideoKind) videoBroken = true;
        return true;
      }
      // The worker drains a stream's 60 waiting copies in well under this.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
      videoBroken = true;
      return false;
    }
    return true;
  }

  // 1 to go on, 0 at the end of the body, -1 when the service stopped.
  int Step() {
    AVPacket* read = packet.get();
    const int result = av_read_frame(format.get(), read);
    if (result < 0) return 0;
    if (brokeOff) {
      av_packet_unref(read);
      return 0;
    }
    const int index = read->stream_index;
    if (index != videoIndex && index != audioIndex) {
      av_packet_unref(read);
      return 1;
    }
    const bool video = index == videoIndex;
    const bool key = (read->flags & AV_PKT_FLAG_KEY) != 0;
    if (read->flags & AV_PKT_FLAG_CORRUPT) {
      if (video) videoBroken = true;
      owner.context_.counters.droppedPackets.fetch_add(1);
      av_packet_unref(read);
      return 1;
    }
    if (video) {
      if (key) {
        seenKeyFrame = true;
        videoBroken = false;
      }
      if (!seenKeyFrame || videoBroken) {
        av_packet_unref(read);
        return 1;
      }
    }
    if (video && annexB && !ToAnnexB(read)) return 1;
    const int output = video ? 0 : 1;
    av_packet_rescale_ts(read, format->streams[index]->time_base,
                         muxer->TimeBase(output));
    PacketMarks marks;
    marks.keyFrame = video && key;
    marks.sequence = video ? videoSequence : audioSequence;
    if (read->dts != AV_NOPTS_VALUE) {
      marks.dts90k = av_rescale_q(read->dts, muxer->TimeBase(output),
                                  AVRational{1, 90000});
    }
    ts.clear();
    if (muxer->Mux(read, output, ts) < 0) {
      owner.context_.counters.droppedPackets.fetch_add(1);
      if (video) videoBroken = true;
      return 1;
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

void Ingest::Start() { thread_ = std::thread([this] { Main(); }); }

void Ingest::Stop() {
  stopping_.store(true);
  body_->Abort();
}

void Ingest::Main() {
  std::string detail;
  Outcome outcome;
  {
    Run run(*this);
    outcome = run.Open(detail);
    if (outcome == Outcome::Ended) {
      int step = 1;
      while (step > 0) step = run.Step();
      if (step == 0) run.FlushAudio();
      if (!run.live) {
        outcome = run.brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
        if (detail.empty()) detail = "no packet of the video stream";
      } else if (run.brokeOff || stopping_.load() || step < 0) {
        outcome = Outcome::BrokenOff;
      }
    }
    if (run.live) {
      // Viewers get every packet that was pushed before their response ends.
      hub_->WaitDelivered(DrainPatience);
    }
    hub_->End();
    context_.registry.Release(hub_);
    // The stream's records and group go now, not at the server's stop.
    if (run.live) context_.service.EndStream(run.id);
  }
  // Nothing more reads the body: a connection still sending is not paused.
  body_->Abort();
  // The callback may own the connection; it goes with its call.
  std::function<void(Outcome, const std::string&)> done;
  done.swap(done_);
  if (done) done(outcome, detail);
  finished_.store(true);
}

}  // namespace Server
}  // namespace Halvex
