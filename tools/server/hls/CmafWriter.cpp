/*
 * Open turns the two track descriptions into muxer streams, writes the header and keeps the
 * resulting bytes as the init section. Write then adds samples to the fragment in progress, and
 * Cut ends it and hands its bytes over. Everything the muxer produces passes through the pending
 * buffer of `output_`, which Open and Cut both leave empty, so header bytes cannot end up in the
 * first fragment.
 */
#include "CmafWriter.h"

#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace Halvex {
namespace Server {
namespace {

// True with no extradata set when `config` is empty; false only when the allocation fails. The
// buffer must come from FFmpeg's allocator, because FFmpeg frees it along with the codec
// parameters.
bool SetConfig(AVCodecParameters* parameters,
               const std::vector<unsigned char>& config) {
  if (config.empty()) return true;
  // FFmpeg's bitstream readers may read past the end of extradata, so zeroed padding follows the
  // bytes; extradata_size leaves it out.
  parameters->extradata = static_cast<uint8_t*>(
      av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (parameters->extradata == nullptr) return false;
  std::memcpy(parameters->extradata, config.data(), config.size());
  parameters->extradata_size = static_cast<int>(config.size());
  return true;
}

// False only when memory runs out.
bool AddVideo(AVFormatContext* format, const CmafTrack& video) {
  AVStream* v = avformat_new_stream(format, nullptr);
  if (v == nullptr) return false;
  // A request only: avformat_write_header may choose another time base, so callers convert through
  // TimeBase instead of assuming 90 kHz.
  v->time_base = AVRational{1, 90000};
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id =
      video.codec == HlsCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  // Players that insist on parameter sets in the sample entry want hvc1.
  if (video.codec == HlsCodec::Hevc)
    v->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  v->codecpar->width = video.width;
  v->codecpar->height = video.height;
  return SetConfig(v->codecpar, video.config);
}

bool AddAudio(AVFormatContext* format, const CmafTrack& audio) {
  AVStream* a = avformat_new_stream(format, nullptr);
  if (a == nullptr) return false;
  a->time_base = AVRational{1, audio.sampleRate};
  a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codecpar->codec_id = AV_CODEC_ID_AAC;
  a->codecpar->sample_rate = audio.sampleRate;
  av_channel_layout_default(&a->codecpar->ch_layout, audio.channels);
  a->codecpar->frame_size = 1024;
  return SetConfig(a->codecpar, audio.config);
}

}  // namespace

std::unique_ptr<CmafWriter> CmafWriter::Open(const CmafTrack& video,
                                             const CmafTrack& audio,
                                             std::string& error) {
  std::unique_ptr<CmafWriter> writer(new CmafWriter);
  if (!writer->packet_) {
    error = "out of memory";
    return nullptr;
  }
  if (!writer->output_.Open("mp4", error)) return nullptr;
  AVFormatContext* format = writer->output_.Format();
  if (!AddVideo(format, video)) {
    error = "out of memory";
    return nullptr;
  }
  if (audio.codec == HlsCodec::Aac) {
    if (!AddAudio(format, audio)) {
      error = "out of memory";
      return nullptr;
    }
    writer->hasAudio_ = true;
  }
  AVDictionary* options = nullptr;
  // The moov holds no samples; each Cut writes one self-contained moof
  // whose offsets count from itself, as CMAF fragments do. The muxer
  // starts each track's decoding times at zero: the caller gives both
  // tracks the same first decoding time (see HlsPackager).
  av_dict_set(&options, "movflags",
              "empty_moov+frag_custom+default_base_moof+skip_trailer", 0);
  // Without an edit list, a first picture shown later than it is decoded keeps that offset in its
  // sample timing.
  av_dict_set(&options, "use_editlist", "0", 0);
  const int result = avformat_write_header(format, &options);
  // The muxer leaves options it did not use in the dictionary, so it is freed before either
  // outcome returns.
  av_dict_free(&options);
  if (result < 0) {
    error = "the MP4 muxer refuses the streams: " + Relay::ErrorText(result);
    return nullptr;
  }
  writer->output_.Flush();
  writer->init_.swap(writer->output_.Pending());
  writer->output_.Pending().clear();
  return writer;
}

// `track` indexes the streams in the order Open added them, so 1 is valid only when HasAudio is
// true.
AVRational CmafWriter::TimeBase(int track) const {
  return output_.Format()->streams[track]->time_base;
}

int CmafWriter::Write(int track, const unsigned char* data, size_t size,
                      int64_t dts, int64_t pts, int64_t duration, bool key) {
  AVPacket* packet = packet_.get();
  av_packet_unref(packet);
  // The one packet is reused for each sample; av_new_packet also resets its flags, so a key flag
  // does not carry over to the next sample.
  int result = av_new_packet(packet, static_cast<int>(size));
  if (result < 0) return result;
  std::memcpy(packet->data, data, size);
  packet->stream_index = track;
  packet->dts = dts;
  packet->pts = pts;
  packet->duration = duration;
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  result = av_write_frame(output_.Format(), packet);
  // av_write_frame leaves ownership with the caller, so the sample's copy is released whether or
  // not it was accepted.
  av_packet_unref(packet);
  return result < 0 ? result : 0;
}

int CmafWriter::Cut(std::vector<unsigned char>& out) {
  // With frag_custom set, a null packet is what makes the muxer end the fragment.
  const int result = av_write_frame(output_.Format(), nullptr);
  output_.Flush();
  out.clear();
  if (result < 0) {
    // Bytes of a failed fragment are dropped, or they would open the next one.
    output_.Pending().clear();
    return result;
  }
  out.swap(output_.Pending());
  return 0;
}

}  // namespace Server
}  // namespace Halvex
