/*
 * Appends FLV bytes to the caller's vector: the file header once at the front, then one tag per
 * call. Each tag ends with its own size, so the next can follow directly.
 */
#include "FlvTags.h"

#include "ByteOrder.h"

namespace Halvex {
namespace Server {
namespace {

constexpr size_t TagHeaderSize = 11;

}  // namespace

void AppendFlvHeader(std::vector<unsigned char>& out, bool audio, bool video) {
  const unsigned char flags =
      static_cast<unsigned char>((audio ? 0x04 : 0) | (video ? 0x01 : 0));
  const unsigned char header[] = {'F', 'L', 'V', 1, flags, 0, 0,
                                  0,   9,   0,   0, 0,     0};
  out.insert(out.end(), header, header + sizeof header);
}

void AppendFlvTag(std::vector<unsigned char>& out, FlvTagType type,
                  uint32_t timestamp, const unsigned char* data, size_t size) {
  out.reserve(out.size() + TagHeaderSize + size + 4);
  out.push_back(type);
  PutBigEndian(out, static_cast<uint32_t>(size), 3);
  PutBigEndian(out, timestamp & 0xFFFFFF, 3);
  // 0x01020304 goes out as 02 03 04 01.
  out.push_back(
      static_cast<unsigned char>(timestamp >> 24));  // the high bits come last
  PutBigEndian(out, 0, 3);                           // stream id, always 0
  out.insert(out.end(), data, data + size);
  // Covers the header and data, not these four bytes: 100 data bytes give 111.
  PutBigEndian(out, static_cast<uint32_t>(TagHeaderSize + size), 4);
}

}  // namespace Server
}  // namespace Halvex
