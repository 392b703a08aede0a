/*
 * Muxes relayed packets into one MPEG-TS file through libavformat. Open builds the context, adds
 * the streams, opens the file and writes the header, in that order; Write then rebuilds an
 * AVPacket from each relayed block, and Finish writes the trailer and closes. The map from input
 * to output index, filled in Open, decides which packets Write accepts.
 */
#include "TsWriter.h"

#include <cstring>

#include "RelayPacket.h"

namespace Halvex {
namespace Relay {

// Also cleans up when Open gives up halfway, so format_ or its pb may still be null. It writes no
// trailer; that is left to Finish.
TsWriter::~TsWriter() {
  if (format_ == nullptr) return;
  if (format_->pb != nullptr) avio_closep(&format_->pb);
  avformat_free_context(format_);
}

bool TsWriter::Carries(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_VC1:
    case AV_CODEC_ID_CAVS:
    case AV_CODEC_ID_DIRAC:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_DTS:
    case AV_CODEC_ID_TRUEHD:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_S302M: return true;
    default: return false;
  }
}

std::unique_ptr<TsWriter> TsWriter::Open(
    const std::string& path, const std::vector<const SourceStream*>& streams,
    std::string& error) {
  std::unique_ptr<TsWriter> writer(new TsWriter);
  writer->path_ = path;
  // One AVPacket serves every Write call; only its data buffer is allocated anew.
  writer->packet_.reset(av_packet_alloc());
  if (!writer->packet_ ||
      avformat_alloc_output_context2(&writer->format_, nullptr, "mpegts",
                                     path.c_str()) < 0) {
    error = "cannot set up the MPEG-TS muxer for '" + path + "'";
    return nullptr;
  }
  // The files are the proof of what travelled through the service: the
  // muxer must not repair a packet (by inserting parameter sets, say).
  writer->format_->flags &= ~AVFMT_FLAG_AUTO_BSF;
  for (const SourceStream* source : streams) {
    AVStream* stream = avformat_new_stream(writer->format_, nullptr);
    if (stream == nullptr ||
        avcodec_parameters_copy(stream->codecpar, source->parameters.get()) <
            0) {
      error = "out of memory";
      return nullptr;
    }
    // The input container's tag means nothing in MPEG-TS.
    stream->codecpar->codec_tag = 0;
    // Only a wish: avformat_write_header may replace it, and for MPEG-TS sets 1/90000. Write
    // therefore reads the stream's time base instead of the source's.
    stream->time_base = source->timeBase;
    // The indices differ once a stream is left out: inputs 0 and 3 become outputs 0 and 1.
    writer->outputOf_[source->inputIndex] = stream->index;
  }
  int result = avio_open(&writer->format_->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (result < 0) {
    error = "cannot create '" + path + "': " + ErrorText(result);
    return nullptr;
  }
  result = avformat_write_header(writer->format_, nullptr);
  if (result < 0) {
    const std::string logged = TakeLoggedError();
    error = "cannot write MPEG-TS to '" + path +
            "': " + (logged.empty() ? ErrorText(result) : logged);
    return nullptr;
  }
  // Lets Finish skip the trailer unless the header succeeded, as libavformat requires.
  writer->headerWritten_ = true;
  return writer;
}

bool TsWriter::Write(const Stream* packet, std::string& error) {
  RelayTiming timing;
  if (!ReadRelayTiming(packet, timing)) {
    error = "a packet without the relay's header layout reached the muxer";
    return false;
  }
  auto output = outputOf_.find(timing.inputIndex);
  // Skipped packets count as success but do not enter the packet counters.
  if (output == outputOf_.end()) return true;
  AVStream* stream = format_->streams[output->second];

  AVPacket* out = packet_.get();
  const int size = static_cast<int>(packet->size1 + packet->size2);
  if (av_new_packet(out, size) < 0) {
    error = "out of memory";
    return false;
  }
  std::memcpy(out->data, StreamPayload(packet), static_cast<size_t>(size));
  const AVRational from{timing.timeBaseNumerator, timing.timeBaseDenominator};
  // The unknown mark is not a time and must bypass the scaling. A real pts of 1000 in 1/1000
  // becomes 90000 in 1/90000.
  out->pts = timing.pts == UnknownTimestamp
                 ? AV_NOPTS_VALUE
                 : av_rescale_q(timing.pts, from, stream->time_base);
  out->dts = timing.dts == UnknownTimestamp
                 ? AV_NOPTS_VALUE
                 : av_rescale_q(timing.dts, from, stream->time_base);
  out->duration = av_rescale_q(timing.duration, from, stream->time_base);
  out->flags = timing.keyFrame ? AV_PKT_FLAG_KEY : 0;
  out->stream_index = output->second;
  // Takes the packet's reference, also on failure.
  const int result = av_interleaved_write_frame(format_, out);
  // `out` is blank by now, so what follows reads only the relayed `packet`.
  if (result < 0) {
    const std::string logged = TakeLoggedError();
    error = "cannot write to '" + path_ +
            "': " + (logged.empty() ? ErrorText(result) : logged);
    return false;
  }
  (packet->kind == VideoKind ? videoPackets_ : audioPackets_) += 1;
  return true;
}

bool TsWriter::Finish(std::string& error) {
  if (finished_) return true;
  // Set before the work, so a second call does nothing and returns true, even after a failure.
  finished_ = true;
  int result = headerWritten_ ? av_write_trailer(format_) : 0;
  // The trailer needs the open file, so closing comes second, and it happens even if the trailer
  // failed. The trailer's error wins over the one from closing.
  const int closed = avio_closep(&format_->pb);
  if (result >= 0) result = closed;
  if (result < 0) {
    error = "cannot finish '" + path_ + "': " + ErrorText(result);
    return false;
  }
  return true;
}

}  // namespace Relay
}  // namespace Halvex
