// SnapshotMaker: a JPEG of one key frame as the server carries it: the
// stream's PAT and PMT and the key frame's MPEG-TS packets are demuxed
// with libavformat, the picture decoded with libavcodec, scaled with
// libswscale and encoded with libavcodec's mjpeg encoder.
//
// Bounds: the key frame's bytes (MaxInputBytes) and the decoded picture's
// size (MaxPixels, which the decoder enforces before it allocates) bound
// both the memory and the time one snapshot takes; the decoder runs on
// one thread. A picture that decodes with errors counts as not decoded.
//
// Thread-safety: a plain function; calls may run on several threads at
// once. It blocks for the decode: never call it on the service's worker
// or a network thread.

#ifndef HALVEX_TOOLS_SERVER_SNAPSHOT_MAKER_H_
#define HALVEX_TOOLS_SERVER_SNAPSHOT_MAKER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "ServerPacket.h"

namespace Halvex {
namespace Server {

struct SnapshotLimits {
  static constexpr size_t MaxInputBytes = 16 * 1024 * 1024;
  static constexpr int64_t MaxPixels = 4096 * 4096;
  static constexpr int DefaultWidth = 320;
  static constexpr int MaxWidth = 1280;
  static constexpr int MinWidth = 16;
  // Of a very tall picture.
  static constexpr int MaxHeight = 2048;
};

struct Snapshot {
  bool ok = false;
  std::string jpeg;
  int width = 0;  // of the JPEG
  int height = 0;
  std::string error;  // why not, when not ok
};

// The JPEG of `keyFrame` (a server packet whose payload is the key frame's
// transport packets), `width` pixels wide (even, within MinWidth and
// MaxWidth) and as high as the picture's aspect ratio asks.
Snapshot MakeSnapshot(const std::vector<unsigned char>& header,
                      const Stream& keyFrame, int width);

// A requested width within the limits, even: the default for 0.
int SnapshotWidth(int requested);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SNAPSHOT_MAKER_H_
