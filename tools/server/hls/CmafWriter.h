// CmafWriter: fragmented MP4 (CMAF) made by libavformat's mp4 muxer writing
// into memory: an init section (ftyp + moov without samples) once, then one
// fragment (moof + mdat) each time the caller cuts, holding every sample
// written since the last cut.
//
// Samples are written in each track's own time base (TimeBase) with their
// duration, which the muxer needs for the last sample of a fragment.
// Timestamps must not go backwards within a track.
//
// Thread-safety: one thread at a time.

#ifndef HALVEX_TOOLS_SERVER_HLS_CMAF_WRITER_H_
#define HALVEX_TOOLS_SERVER_HLS_CMAF_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FfmpegSupport.h"
#include "HlsTsReader.h"
#include "MemoryMuxer.h"

namespace Halvex {
namespace Server {

struct CmafTrack {
  HlsCodec codec = HlsCodec::None;
  // Video: the Annex B parameter sets. Audio: the AudioSpecificConfig.
  std::vector<unsigned char> config;
  int width = 0, height = 0;         // video
  int sampleRate = 0, channels = 0;  // audio
};

class CmafWriter {
 public:
  CmafWriter(const CmafWriter&) = delete;
  CmafWriter& operator=(const CmafWriter&) = delete;

  // Track 0 is `video`; track 1 is `audio` when its codec is not None.
  // Null with `error` if the muxer refuses them.
  static std::unique_ptr<CmafWriter> Open(const CmafTrack& video,
                                          const CmafTrack& audio,
                                          std::string& error);

  const std::vector<unsigned char>& Init() const { return init_; }
  bool HasAudio() const { return hasAudio_; }
  AVRational TimeBase(int track) const;

  // Adds one sample to the fragment being built. A negative FFmpeg error if
  // the muxer refuses it.
  int Write(int track, const unsigned char* data, size_t size, int64_t dts,
            int64_t pts, int64_t duration, bool key);
  // Ends the fragment; its bytes replace `out`'s. Empty when no sample was
  // written since the last cut.
  int Cut(std::vector<unsigned char>& out);

 private:
  CmafWriter() = default;

  MemoryMuxer output_;
  Relay::PacketHandle packet_{av_packet_alloc()};
  std::vector<unsigned char> init_;
  bool hasAudio_ = false;
};

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_CMAF_WRITER_H_
