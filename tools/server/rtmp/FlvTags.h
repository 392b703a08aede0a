// FlvTags: the FLV framing RTMP's audio, video and data messages are put
// into for the ingest, whose demuxer reads FLV.
//
// Thread-safety: plain functions.

#ifndef HALVEX_TOOLS_SERVER_RTMP_FLV_TAGS_H_
#define HALVEX_TOOLS_SERVER_RTMP_FLV_TAGS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Halvex {
namespace Server {

enum FlvTagType : uint8_t {
  FlvAudioTag = 8,
  FlvVideoTag = 9,
  FlvScriptTag = 18
};

// A tag's data is at most this long: its size field has 24 bits.
constexpr size_t MaxFlvTagBytes = 0xFFFFFF;

// The file header and the first, empty, previous-tag size. The demuxer
// takes the flags as the tracks to wait for before it has found them all.
void AppendFlvHeader(std::vector<unsigned char>& out, bool audio = true,
                     bool video = true);
// One tag and the previous-tag size after it. `size` must not pass
// MaxFlvTagBytes.
void AppendFlvTag(std::vector<unsigned char>& out, FlvTagType type,
                  uint32_t timestamp, const unsigned char* data, size_t size);

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RTMP_FLV_TAGS_H_
