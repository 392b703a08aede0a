// TsWriter: writes relayed packets (RelayPacket.h) to an MPEG-TS file with
// libavformat, putting each back on its stream's timeline.
//
// Thread-safety: one thread at a time.

#ifndef HALVEX_TOOLS_RELAY_TS_WRITER_H_
#define HALVEX_TOOLS_RELAY_TS_WRITER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FfmpegSupport.h"
#include "Halvex/Stream.h"
#include "MediaSource.h"

namespace Halvex {
namespace Relay {

class TsWriter {
 public:
  ~TsWriter();
  TsWriter(const TsWriter&) = delete;
  TsWriter& operator=(const TsWriter&) = delete;

  // Creates `path` (replacing a file there) with one output stream for each
  // of `streams`, and writes the header. Null with a one-line `error` if the
  // file cannot be created or MPEG-TS cannot carry a codec.
  static std::unique_ptr<TsWriter> Open(
      const std::string& path, const std::vector<const SourceStream*>& streams,
      std::string& error);

  // Whether MPEG-TS has a stream type for the codec. libavformat writes
  // any other codec as private data that no player decodes.
  static bool Carries(AVCodecID codec);

  // Writes one relayed packet; packets of streams the file does not carry
  // are skipped. False with `error` on a muxing failure.
  bool Write(const Stream* packet, std::string& error);
  // Flushes what the muxer holds back for interleaving and writes the
  // trailer. False with `error` on failure. Called once.
  bool Finish(std::string& error);

  const std::string& Path() const { return path_; }
  // Packets written, by kind.
  uint64_t VideoPackets() const { return videoPackets_; }
  uint64_t AudioPackets() const { return audioPackets_; }

 private:
  TsWriter() = default;

  std::string path_;
  AVFormatContext* format_ = nullptr;
  std::map<int, int> outputOf_;  // input index -> output stream index
  PacketHandle packet_;
  bool headerWritten_ = false;
  bool finished_ = false;
  uint64_t videoPackets_ = 0;
  uint64_t audioPackets_ = 0;
};

}  // namespace Relay
}  // namespace Halvex

#endif  // HALVEX_TOOLS_RELAY_TS_WRITER_H_
