// AnnexB: length-prefixed H.264 (as FLV and MP4 carry it) rewritten with
// start codes, for the frames that need nothing more than that.
//
// FFmpeg's h264_mp4toannexb filter does the same, and also puts the
// parameter sets before key frames; it allocates a new packet for each
// frame, which threads sharing the heap's arenas contend for. The ingest
// keeps the filter for every frame this declines.
//
// Thread-safety: none needed; a pure function.

#ifndef HALVEX_TOOLS_SERVER_ANNEX_B_H_
#define HALVEX_TOOLS_SERVER_ANNEX_B_H_

#include <cstddef>
#include <vector>

namespace Halvex {
namespace Server {

// Writes `data` (NAL units, each after a big-endian length of
// `lengthBytes`, 1 to 4) into `out` with start codes, followed by `padding`
// zero bytes, as the filter would. False, with `out` undefined, for what
// the filter must see: an IDR slice or a parameter set, a length that
// runs past the end, an empty unit, or no unit at all.
bool SimpleFrameToAnnexB(const unsigned char* data, size_t size,
                         int lengthBytes, size_t padding,
                         std::vector<unsigned char>& out);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_ANNEX_B_H_
