/*
 * Everything is read from the raw bytes of one access unit or audio frame, with no state kept
 * between calls. IsKeyFrame and ParameterSets share one walker, which splits a unit at its start
 * codes and passes each NAL unit to a callback. ParseAdts works alone, unpacking an ADTS header's
 * bit fields and repacking some as the MP4 audio configuration.
 */
#include "HlsMedia.h"

namespace Halvex {
namespace Server {
namespace {

// Calls `each(type, nal, size)` for every NAL unit of an Annex B unit.
template <typename Each>
void ForEachNal(HlsCodec codec, const unsigned char* data, size_t size,
                Each each) {
  size_t at = 0;
  // Returns `size`, leaving `codeSize` alone, when no start code follows. A zero just before 00 00
  // 01 counts as part of the code: for 00 00 00 01 at offset 10 the match is at 11, and the result
  // is 10 with a length of 4.
  auto findStart = [&](size_t from, size_t& codeSize) -> size_t {
    for (size_t i = from; i + 3 <= size; ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
        codeSize = 3;
        if (i > from && data[i - 1] == 0) {
          codeSize = 4;
          return i - 1;
        }
        return i;
      }
    }
    return size;
  };
  size_t codeSize = 0;
  at = findStart(0, codeSize);
  while (at < size) {
    const size_t begin = at + codeSize;
    size_t nextSize = 0;
    size_t next = findStart(begin, nextSize);
    // Two adjacent start codes enclose nothing, so there is no header byte to read.
    if (begin < next) {
      // The HEVC type sits above the lowest bit, so 0x40 gives 32; H.264 uses the low five bits,
      // so 0x67 gives 7.
      const int type = codec == HlsCodec::Hevc ? (data[begin] >> 1) & 0x3f
                                               : data[begin] & 0x1f;
      each(type, data + begin, next - begin);
    }
    at = next;
    codeSize = nextSize;
  }
}

constexpr int SampleRates[13] = {96000, 88200, 64000, 48000, 44100,
                                 32000, 24000, 22050, 16000, 12000,
                                 11025, 8000,  7350};

}  // namespace

bool IsKeyFrame(HlsCodec codec, const unsigned char* data, size_t size) {
  bool key = false;
  ForEachNal(codec, data, size, [&](int type, const unsigned char*, size_t) {
    if (codec == HlsCodec::H264 && type == 5) key = true;
    if (codec == HlsCodec::Hevc && type >= 16 && type <= 21) key = true;
  });
  return key;
}

std::vector<unsigned char> ParameterSets(HlsCodec codec,
                                         const unsigned char* data,
                                         size_t size) {
  std::vector<unsigned char> sets;
  ForEachNal(codec, data, size,
             [&](int type, const unsigned char* nal, size_t length) {
               const bool wanted = codec == HlsCodec::Hevc
                                       ? (type >= 32 && type <= 34)
                                       : (type == 7 || type == 8);
               if (!wanted) return;
               // Trailing zero bytes belong to the next start code, not the
               // set.
               while (length > 1 && nal[length - 1] == 0) --length;
               // One start code length throughout lets HlsPackager compare two results byte for
               // byte to detect changed parameters.
               const unsigned char code[4] = {0, 0, 0, 1};
               sets.insert(sets.end(), code, code + 4);
               sets.insert(sets.end(), nal, nal + length);
             });
  return sets;
}

bool ParseAdts(const unsigned char* data, size_t size, AdtsHeader& header) {
  if (size < 7 || data[0] != 0xff || (data[1] & 0xf0) != 0xf0) return false;
  const bool crc = (data[1] & 0x01) == 0;
  const int profile = (data[2] >> 6) & 0x3;
  const int rateIndex = (data[2] >> 2) & 0xf;
  const int channels = ((data[2] & 0x1) << 2) | ((data[3] >> 6) & 0x3);
  // The 13-bit length spans three bytes: low bits 0, then 0x2e and 0x60, give 46 * 8 + 3 = 371.
  const size_t frame = (static_cast<size_t>(data[3] & 0x3) << 11) |
                       (static_cast<size_t>(data[4]) << 3) | (data[5] >> 5);
  const int blocks = data[6] & 0x3;
  const size_t headerBytes = crc ? 9 : 7;
  // A frame must exceed its header, so callers get a nonempty payload and move forward. The block
  // field holds the count minus one, so 0 means a single block.
  if (rateIndex >= 13 || channels == 0 || blocks != 0 || frame <= headerBytes ||
      frame > size) {
    return false;
  }
  header.headerBytes = headerBytes;
  header.frameBytes = frame;
  header.objectType = profile + 1;
  header.sampleRate = SampleRates[rateIndex];
  // Channel configuration 7 means eight channels; the config bytes below keep the raw 7.
  header.channels = channels == 7 ? 8 : channels;
  // Object type 2 at 48000 Hz (index 3) in stereo gives 0x11 0x90.
  header.config[0] =
      static_cast<unsigned char>((header.objectType << 3) | (rateIndex >> 1));
  header.config[1] =
      static_cast<unsigned char>(((rateIndex & 1) << 7) | (channels << 3));
  return true;
}

}  // namespace Server
}  // namespace Halvex
