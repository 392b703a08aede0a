#include "IngestRun.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Halvex/Guid.h"
#include "ServerLog.h"
#include "TsWriter.h"

namespace Halvex {
namespace Server {
namespace {

constexpr int ReadBufferSize = 64 * 1024;

std::string CodecName(AVCodecID codec) {
  const char* name = avcodec_get_name(codec);
  return name == nullptr ? "unknown" : name;
}

}  // namespace

int Ingest::Run::Read(void* opaque, uint8_t* data, int size) {
  auto* run = static_cast<Run*>(opaque);
  while (run->scannedAt == run->scanned.size()) {
    run->scanned.clear();
    run->scannedAt = 0;
    const int got = run->Fetch(size);
    if (got < 0) return got;
    run->scan.Filter(run->fetched.data(), static_cast<size_t>(got),
                     run->scanned);
    run->NoteCuts();
  }
  const size_t give =
      std::min(static_cast<size_t>(size), run->scanned.size() - run->scannedAt);
  std::memcpy(data, run->scanned.data() + run->scannedAt, give);
  run->scannedAt += give;
  return static_cast<int>(give);
}

int Ingest::Run::Fetch(int size) {
  size_t got = 0;
  bool timedOut = false;
  if (live) {
    got = owner.body_->ReadInto(fetched, static_cast<size_t>(size),
                                Clock::time_point::max(), timedOut);
  } else {
    const int64_t left = DecideBytes - undecidedBytes;
    if (left <= 0) {
      gaveUp = "not live within its first " +
               std::to_string(DecideBytes / (1024 * 1024)) + " MiB";
      return AVERROR_EXIT;
    }
    got = owner.body_->ReadInto(
        fetched, static_cast<size_t>(std::min<int64_t>(size, left)), decideBy,
        timedOut);
    if (timedOut) {
      gaveUp = "not live within " +
               std::to_string(DecideTimeout.count() / 1000) + " s";
      return AVERROR_EXIT;
    }
    undecidedBytes += static_cast<int64_t>(got);
  }
  if (got == 0) {
    if (!owner.body_->EndedCleanly()) brokeOff = true;
    return AVERROR_EOF;
  }
  owner.hub_->CountIn(got);
  owner.context_.counters.CountIn(owner.hub_->SourceProtocol(), got);
  return static_cast<int>(got);
}

void Ingest::Run::NoteCuts() {
  const uint64_t cuts = scan.CutUnits();
  if (cuts == cutsSeen) return;
  owner.context_.counters.droppedPackets.fetch_add(cuts - cutsSeen);
  owner.context_.counters.oversizeFrames.fetch_add(cuts - cutsSeen);
  cutsSeen = cuts;
  // What the demuxer makes of the rest of a cut unit is not sent on.
  videoBroken = true;
  if (loggedOversize) return;
  loggedOversize = true;
  Log("[" + owner.hub_->Name() + "] cut an access unit above the " +
      std::to_string(owner.context_.maxFrameBytes) +
      " bytes of --max-frame from the stream (further ones are only "
      "counted)");
}

int Ingest::Run::Interrupt(void* opaque) {
  auto* run = static_cast<Run*>(opaque);
  if (!run->analyzing || !run->io) return 0;
  const int64_t ready = run->scan.ReadyAt();
  if (ready == SourceScan::Unknown || avio_tell(run->io.get()) < ready)
    return 0;
  run->analyzed = true;
  return 1;
}

// The demuxer on the body, with the streams it found.
Ingest::Outcome Ingest::Run::OpenDemuxer(std::string& detail) {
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
  // The analysis ends (Interrupt) as soon as every stream's parameters
  // have gone by; the window is only the bound for a stream whose
  // parameters never come.
  context->max_analyze_duration = AnalyzeMicroseconds;
  if (owner.format_ == ContainerFormat::Flv) {
    // An FLV tag is one whole access unit with its own timestamps and key
    // flag: no parser need find the frames again, or copy each one.
    context->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
  }
  context->interrupt_callback.callback = &Run::Interrupt;
  context->interrupt_callback.opaque = this;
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
  analyzing = true;
  result = avformat_find_stream_info(context, nullptr);
  analyzing = false;
  if (analyzed && result == AVERROR_EXIT) result = 0;
  if (result < 0 || !gaveUp.empty()) {
    detail = gaveUp.empty() ? Relay::ErrorText(result) : gaveUp;
    return brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
  }
  return Outcome::Ended;
}

Ingest::Outcome Ingest::Run::Open(std::string& detail) {
  const Outcome opened = OpenDemuxer(detail);
  if (opened != Outcome::Ended) return opened;
  PickStreams();
  if (videoIndex < 0) {
    detail = "no video stream MPEG-TS carries";
    return brokeOff ? Outcome::BrokenOff : Outcome::NotTransportStream;
  }
  if (!OpenAnnexB(detail)) return Outcome::Failed;
  std::vector<const AVCodecParameters*> streams{
      annexB ? annexB->par_out : format->streams[videoIndex]->codecpar};
  if (audioIndex >= 0) streams.push_back(format->streams[audioIndex]->codecpar);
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
void Ingest::Run::PickStreams() {
  for (unsigned int i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    const AVCodecParameters* parameters = stream->codecpar;
    const bool carried = Relay::TsWriter::Carries(parameters->codec_id);
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && videoIndex < 0 &&
        carried && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      videoIndex = static_cast<int>(i);
    } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && audioIndex < 0 &&
               carried) {
      audioIndex = static_cast<int>(i);
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
}

// Length-prefixed video (an avcC or hvcC record as its extradata, as FLV
// and MP4 carry it) goes through FFmpeg's Annex B filter, which also puts
// the parameter sets before each key frame. False if the filter fails.
bool Ingest::Run::OpenAnnexB(std::string& detail) {
  const AVStream* stream = format->streams[videoIndex];
  const AVCodecParameters* video = stream->codecpar;
  const char* name = video->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                     : video->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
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
  if (video->codec_id == AV_CODEC_ID_H264 && video->extradata_size >= 5)
    annexBLength = (video->extradata[4] & 0x03) + 1;
  return true;
}

// Goes live with the first muxed packet, which brings the tables.
void Ingest::Run::GoLive() {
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

}  // namespace Server
}  // namespace Halvex
