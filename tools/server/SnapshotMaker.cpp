/*
 * Turns one key frame's transport packets into a small JPEG, entirely in memory. MakeSnapshot
 * presents the table bytes and the frame as one seekable input; Demux, Decode, the scaler and
 * Encode then run in turn, each passing its result on through objects its caller provides. Demux,
 * Decode and Encode report failure as text, an empty string meaning success, and MakeSnapshot
 * stops at the first text that is not empty. FFmpeg objects sit in owners that free them on early
 * returns.
 */
#include "SnapshotMaker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "FfmpegSupport.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace Halvex {
namespace Server {
namespace {

constexpr int IoBufferSize = 32 * 1024;
// The mjpeg encoder's quantiser: 2 (best) to 31; 4 looks like the source.
constexpr int JpegQuality = 4;

// The bytes the demuxer reads: the tables, then the key frame's packets.
struct Input {
  // Both parts are borrowed, so the vector and the packet must outlive the Input; MakeSnapshot
  // keeps it on the stack for one call.
  const std::vector<unsigned char>& header;
  const unsigned char* frame;
  size_t frameSize;
  size_t at = 0;

  size_t Size() const { return header.size() + frameSize; }

  // Copies from the header until it is used up, then from the frame, so one call may cross the
  // join. With 376 header bytes and 1000 frame bytes, a 32768-byte request returns 1376 and the
  // next one returns AVERROR_EOF.
  static int Read(void* opaque, uint8_t* data, int size) {
    auto* input = static_cast<Input*>(opaque);
    size_t copied = 0;
    while (copied < static_cast<size_t>(size) && input->at < input->Size()) {
      const bool inHeader = input->at < input->header.size();
      const unsigned char* from =
          inHeader ? input->header.data() + input->at
                   : input->frame + (input->at - input->header.size());
      const size_t left = inHeader ? input->header.size() - input->at
                                   : input->Size() - input->at;
      const size_t n = std::min(left, static_cast<size_t>(size) - copied);
      std::memcpy(data + copied, from, n);
      copied += n;
      input->at += n;
    }
    return copied == 0 ? AVERROR_EOF : static_cast<int>(copied);
  }

  // libavformat also asks for the length through this callback: AVSEEK_SIZE returns it and leaves
  // `at` alone. AVSEEK_FORCE is only a modifier bit, so it is masked off before the switch. A
  // target equal to the size is allowed and makes the next Read report the end.
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* input = static_cast<Input*>(opaque);
    const int64_t size = static_cast<int64_t>(input->Size());
    int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return size;
      case SEEK_SET: target = offset; break;
      case SEEK_CUR: target = static_cast<int64_t>(input->at) + offset; break;
      case SEEK_END: target = size + offset; break;
      default: return AVERROR(EINVAL);
    }
    if (target < 0 || target > size) return AVERROR(EINVAL);
    input->at = static_cast<size_t>(target);
    return target;
  }
};

// avio_context_free does not free the buffer, and libavformat may have replaced the one given at
// allocation, so the current io->buffer is released, before the context that points to it.
struct FreeIo {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FreeFormat {
  void operator()(AVFormatContext* format) const {
    avformat_close_input(&format);
  }
};
struct FreeCodec {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FreeFrame {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreeScaler {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
using CodecHandle = std::unique_ptr<AVCodecContext, FreeCodec>;
using FrameHandle = std::unique_ptr<AVFrame, FreeFrame>;

Snapshot Failed(std::string why) {
  Snapshot snapshot;
  snapshot.error = std::move(why);
  return snapshot;
}

// Reads the first video packet of `input` into `packet`; its stream's
// parameters into `parameters`.
std::string Demux(Input& input, AVPacket* packet,
                  Relay::ParametersHandle& parameters) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(IoBufferSize));
  if (buffer == nullptr) return "out of memory";
  std::unique_ptr<AVIOContext, FreeIo> io(avio_alloc_context(
      buffer, IoBufferSize, 0, &input, &Input::Read, nullptr, &Input::Seek));
  if (!io) {
    // Until avio_alloc_context succeeds the buffer has no owner, so this failure frees it by hand.
    av_free(buffer);
    return "out of memory";
  }
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return "out of memory";
  context->pb = io.get();
  // Marks the AVIOContext as the caller's, so closing the format leaves it to `io`, which is
  // declared before `format` and therefore destroyed after it.
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->probesize = static_cast<int64_t>(std::max<size_t>(input.Size(), 32));
  int result = avformat_open_input(&context, nullptr,
                                   av_find_input_format("mpegts"), nullptr);
  // avformat_open_input frees the context it was given when it fails, so ownership is taken only
  // after this check.
  if (result < 0) return "not MPEG-TS: " + Relay::ErrorText(result);
  std::unique_ptr<AVFormatContext, FreeFormat> format(context);
  for (;;) {
    result = av_read_frame(context, packet);
    if (result < 0) return "no video packet: " + Relay::ErrorText(result);
    const AVStream* stream = context->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      parameters.reset(avcodec_parameters_alloc());
      if (!parameters ||
          avcodec_parameters_copy(parameters.get(), stream->codecpar) < 0) {
        return "out of memory";
      }
      return {};
    }
    // Another stream's packet is released before `packet` is filled again; the video packet is
    // left filled for Decode.
    av_packet_unref(packet);
  }
}

std::string Decode(const AVCodecParameters* parameters, AVPacket* packet,
                   AVFrame* frame) {
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (decoder == nullptr)
    return "no decoder for " +
           std::string(avcodec_get_name(parameters->codec_id));
  CodecHandle codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0)
    return "out of memory";
  codec->thread_count = 1;
  codec->max_pixels = SnapshotLimits::MaxPixels;
  int result = avcodec_open2(codec.get(), decoder, nullptr);
  if (result < 0) return "cannot open the decoder: " + Relay::ErrorText(result);
  result = avcodec_send_packet(codec.get(), packet);
  if (result < 0)
    return "the key frame does not decode: " + Relay::ErrorText(result);
  // A null packet starts draining. A decoder that holds pictures back for reordering would
  // otherwise give none, as no second packet follows.
  avcodec_send_packet(codec.get(), nullptr);
  result = avcodec_receive_frame(codec.get(), frame);
  if (result < 0)
    return "the key frame does not decode: " + Relay::ErrorText(result);
  // A decoder may conceal damage and still return a picture, so a successful receive is not
  // enough.
  if (frame->decode_error_flags != 0 ||
      (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    return "the key frame decodes with errors";
  }
  if (frame->width <= 0 || frame->height <= 0)
    return "the key frame has no size";
  return {};
}

// The output height for `width`, keeping the picture's display aspect.
int HeightFor(const AVFrame& frame, int width) {
  // Width over height as displayed. For 720x576 with 16:15 pixels it is 1.25 * 1.0667 = 1.333, so
  // a width of 320 gives a height of 240. An unset pixel ratio counts as square.
  double aspect = static_cast<double>(frame.width) / frame.height;
  if (frame.sample_aspect_ratio.num > 0 && frame.sample_aspect_ratio.den > 0) {
    aspect *= av_q2d(frame.sample_aspect_ratio);
  }
  // Halving, rounding and doubling keeps the height even, as 4:2:0 chroma has half the lines: 320
  // / 1.85 = 172.97 becomes 86 * 2 = 172. The lower clamp keeps a very wide picture from rounding
  // to 0; at the upper one the aspect is no longer kept.
  const int height = static_cast<int>(std::lround(width / aspect / 2.0)) * 2;
  return std::clamp(height, 2, SnapshotLimits::MaxHeight);
}

// One picture in, one packet out: on a single thread the encoder has the packet ready right after
// the frame, so nothing is drained. `jpeg` is written only on success.
std::string Encode(const AVFrame& picture, std::string& jpeg) {
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (encoder == nullptr) return "no mjpeg encoder";
  CodecHandle codec(avcodec_alloc_context3(encoder));
  if (!codec) return "out of memory";
  codec->width = picture.width;
  codec->height = picture.height;
  codec->pix_fmt = AV_PIX_FMT_YUVJ420P;
  codec->time_base = AVRational{1, 25};
  codec->flags |= AV_CODEC_FLAG_QSCALE;
  codec->global_quality = FF_QP2LAMBDA * JpegQuality;
  codec->thread_count = 1;
  int result = avcodec_open2(codec.get(), encoder, nullptr);
  if (result < 0)
    return "cannot open the mjpeg encoder: " + Relay::ErrorText(result);
  Relay::PacketHandle packet(av_packet_alloc());
  if (!packet) return "out of memory";
  result = avcodec_send_frame(codec.get(), &picture);
  if (result >= 0) result = avcodec_receive_packet(codec.get(), packet.get());
  if (result < 0) return "cannot encode the JPEG: " + Relay::ErrorText(result);
  jpeg.assign(reinterpret_cast<const char*>(packet->data),
              static_cast<size_t>(packet->size));
  return {};
}

}  // namespace

int SnapshotWidth(int requested) {
  if (requested <= 0) return SnapshotLimits::DefaultWidth;
  // Evaluated left to right, so the odd bit is dropped after clamping: 333 becomes 332, 5 becomes
  // 16 and 5000 becomes 1280. Both limits are even, so the result stays within them.
  return std::clamp(requested, SnapshotLimits::MinWidth,
                    SnapshotLimits::MaxWidth) /
         2 * 2;
}

Snapshot MakeSnapshot(const std::vector<unsigned char>& header,
                      const Stream& keyFrame, int width) {
  if (keyFrame.kind != VideoKind || keyFrame.frameType != KeyFrameType) {
    return Failed("not a key frame");
  }
  // Checked before anything is allocated. Only the key frame is measured, not the header.
  if (TsSize(keyFrame) > SnapshotLimits::MaxInputBytes)
    return Failed("the key frame is too large");
  Input input{header, TsBytes(keyFrame), TsSize(keyFrame)};
  Relay::PacketHandle packet(av_packet_alloc());
  FrameHandle frame(av_frame_alloc());
  FrameHandle scaled(av_frame_alloc());
  if (!packet || !frame || !scaled) return Failed("out of memory");
  Relay::ParametersHandle parameters;
  std::string error = Demux(input, packet.get(), parameters);
  if (error.empty())
    error = Decode(parameters.get(), packet.get(), frame.get());
  if (!error.empty()) return Failed(error);

  width = SnapshotWidth(width);
  const int height = HeightFor(*frame, width);
  std::unique_ptr<SwsContext, FreeScaler> scaler(sws_getContext(
      frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
      width, height, AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr,
      nullptr));
  if (!scaler) return Failed("cannot scale the picture");
  // av_frame_get_buffer sizes the planes from these three fields, so they must be set first.
  scaled->width = width;
  scaled->height = height;
  scaled->format = AV_PIX_FMT_YUVJ420P;
  if (av_frame_get_buffer(scaled.get(), 0) < 0) return Failed("out of memory");
  sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height,
            scaled->data, scaled->linesize);
  Snapshot snapshot;
  error = Encode(*scaled, snapshot.jpeg);
  if (!error.empty()) return Failed(error);
  // Set only once the JPEG exists; the failing returns above hand back a fresh Snapshot with ok
  // false and no bytes.
  snapshot.ok = true;
  snapshot.width = width;
  snapshot.height = height;
  return snapshot;
}

}  // namespace Server
}  // namespace Halvex
