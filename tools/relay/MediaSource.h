// MediaSource: reads a media file or stream with libavformat and yields the
// packets of its best video stream and (if it has one) its best audio
// stream, in file order, each as the muxer on the far side will write it.
//
// H.264 and H.265 go through FFmpeg's mp4-to-Annex-B filter: a late joiner's
// first packet is a key frame, and it decodes only if the parameter sets
// travel in front of it instead of in the container's header. Input that is
// already Annex B passes through the filter unchanged.
//
// Thread-safety: one thread at a time.

#ifndef HALVEX_TOOLS_RELAY_MEDIA_SOURCE_H_
#define HALVEX_TOOLS_RELAY_MEDIA_SOURCE_H_

#include <memory>
#include <string>
#include <vector>

#include "FfmpegSupport.h"

namespace Halvex {
namespace Relay {

// One stream the relay carries.
struct SourceStream {
  int inputIndex = -1;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVRational timeBase{1, 1};
  // The parameters of the packets Next yields (after the filter).
  ParametersHandle parameters;
};

class MediaSource {
 public:
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  // Opens `url` ("-" reads standard input). Null with a one-line `error`
  // when it is not a media file FFmpeg reads or has no video stream.
  static std::unique_ptr<MediaSource> Open(const std::string& url,
                                           std::string& error);

  const SourceStream& Video() const { return video_; }
  // Null when the input has no audio stream.
  const SourceStream* Audio() const {
    return audio_.inputIndex >= 0 ? &audio_ : nullptr;
  }
  // Stops yielding audio packets; Audio() is null afterwards.
  void DropAudio();
  // The input's start, in seconds: media time 0 of the join points.
  double StartSeconds() const;

  // Fills `packet` with the next packet of a carried stream; its
  // stream_index is the input index and its time base the stream's.
  // 1: a packet; 0: the input ended cleanly; -1: the input is damaged or
  // truncated, described by `error`.
  int Next(AVPacket* packet, std::string& error);

 private:
  MediaSource() = default;
  bool Choose(std::string& error);
  bool SetUpFilter(std::string& error);
  bool EndsInsideTransportPacket() const;
  int ReadNext(AVPacket* packet, std::string& error);
  // Moves filtered output into `packet`; 1 if there was one.
  int Drain(AVPacket* packet, std::string& error);

  AVFormatContext* format_ = nullptr;
  SourceStream video_;
  SourceStream audio_;
  FilterHandle filter_;  // null when the video codec needs none
  PacketHandle read_;
  bool ended_ = false;
  bool fromPipe_ = false;
};

}  // namespace Relay
}  // namespace Halvex

#endif  // HALVEX_TOOLS_RELAY_MEDIA_SOURCE_H_
