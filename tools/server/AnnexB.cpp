/*
 * Replaces the length prefixes of an H.264 frame with start codes in two passes: the first checks
 * every unit and adds up the output size, the second copies without checks.
 */
#include "AnnexB.h"

#include <cstring>

namespace Halvex {
namespace Server {
namespace {

constexpr int IdrSlice = 5;
constexpr int SequenceParameters = 7;
constexpr int PictureParameters = 8;

}  // namespace

bool SimpleFrameToAnnexB(const unsigned char* data, size_t size,
                         int lengthBytes, size_t padding,
                         std::vector<unsigned char>& out) {
  if (lengthBytes < 1 || lengthBytes > 4 || size == 0) return false;
  const auto prefix = static_cast<size_t>(lengthBytes);
  // Checked and measured first, then written without checks.
  size_t units = 0;
  size_t grown = 0;
  for (size_t at = 0; at < size;) {
    if (size - at < prefix) return false;
    size_t length = 0;
    for (size_t i = 0; i < prefix; ++i) length = length << 8 | data[at + i];
    at += prefix;
    // Comparing with the bytes left avoids overflow in at + length, and makes sure data[at] below
    // exists.
    if (length == 0 || length > size - at) return false;
    // The low five bits hold the NAL unit type: 0x65 gives 5 and is declined, 0x41 gives 1 and
    // passes.
    const int type = data[at] & 0x1f;
    if (type == IdrSlice || type == SequenceParameters ||
        type == PictureParameters)
      return false;
    // Units of 10 and 5 bytes need 4 + 10 + 3 + 5 = 22; the second pass must write exactly this
    // many.
    grown += (units == 0 ? 4 : 3) + length;
    ++units;
    at += length;
  }
  out.resize(grown + padding);
  unsigned char* to = out.data();
  bool first = true;
  for (size_t at = 0; at < size;) {
    size_t length = 0;
    for (size_t i = 0; i < prefix; ++i) length = length << 8 | data[at + i];
    at += prefix;
    // The first unit gets a 4-byte start code, the others 3 bytes.
    if (first) *to++ = 0;
    first = false;
    *to++ = 0;
    *to++ = 0;
    *to++ = 1;
    std::memcpy(to, data + at, length);
    to += length;
    at += length;
  }
  std::memset(to, 0, padding);
  return true;
}

}  // namespace Server
}  // namespace Halvex
