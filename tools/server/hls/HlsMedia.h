// HlsMedia: what the packager reads from the access units themselves to set
// up its fragmented MP4 tracks: the H.264 and HEVC parameter sets and key
// frames of an Annex B access unit, and an ADTS frame's AAC configuration.
// The server never shares codec parameters between threads; the bytes
// carry everything.
//
// Thread-safety: plain functions.

#ifndef HALVEX_TOOLS_SERVER_HLS_HLS_MEDIA_H_
#define HALVEX_TOOLS_SERVER_HLS_HLS_MEDIA_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "HlsTsReader.h"

namespace Halvex {
namespace Server {

// Whether the access unit holds an IDR (H.264) or IRAP (HEVC) picture.
bool IsKeyFrame(HlsCodec codec, const unsigned char* data, size_t size);

// The unit's parameter sets (SPS and PPS; VPS, SPS and PPS for HEVC), each
// behind a 4-byte start code, in the order they appear. Empty without any.
std::vector<unsigned char> ParameterSets(HlsCodec codec,
                                         const unsigned char* data,
                                         size_t size);

struct AdtsHeader {
  size_t headerBytes = 0;  // 7, or 9 with a CRC
  size_t frameBytes = 0;   // header included
  int objectType = 0;      // AAC profile + 1
  int sampleRate = 0;
  int channels = 0;
  // The two-byte AudioSpecificConfig MP4 stores in its sample entry.
  unsigned char config[2] = {0, 0};
};

// Reads the ADTS header at `data`. False for a header this packager cannot
// store: no sync word, a frame longer than `size`, a reserved sampling
// rate, a channel layout only a program config element describes, or more
// than one raw data block.
bool ParseAdts(const unsigned char* data, size_t size, AdtsHeader& header);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_HLS_HLS_MEDIA_H_
