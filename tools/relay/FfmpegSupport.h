// FfmpegSupport: the small pieces every FFmpeg-facing unit of the relay
// shares: owning handles, error text, and the log hook that turns FFmpeg's
// error messages into the relay's one-line diagnosis.
//
// Thread-safety: the log hook may be called from any thread; the handles
// are plain owners.

#ifndef HALVEX_TOOLS_RELAY_FFMPEG_SUPPORT_H_
#define HALVEX_TOOLS_RELAY_FFMPEG_SUPPORT_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

namespace Halvex {
namespace Relay {

struct FreePacket {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketHandle = std::unique_ptr<AVPacket, FreePacket>;

struct FreeParameters {
  void operator()(AVCodecParameters* parameters) const {
    avcodec_parameters_free(&parameters);
  }
};
using ParametersHandle = std::unique_ptr<AVCodecParameters, FreeParameters>;

struct FreeFilter {
  void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};
using FilterHandle = std::unique_ptr<AVBSFContext, FreeFilter>;

// FFmpeg's text for an error code.
std::string ErrorText(int code);

// Routes FFmpeg's log: messages at error level or worse are kept (the first
// one is the diagnosis of a damaged input) and, like everything else, are
// printed only when `verbose`.
void InstallLogHook(bool verbose);
// The first error message FFmpeg logged since the last call, without its
// trailing newline, or empty; clears it.
std::string TakeLoggedError();

}  // namespace Relay
}  // namespace Halvex

#endif  // HALVEX_TOOLS_RELAY_FFMPEG_SUPPORT_H_
