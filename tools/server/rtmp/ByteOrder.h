// ByteOrder: the big-endian fields RTMP, AMF0 and FLV are written in.
//
// Thread-safety: plain functions.

#ifndef HALVEX_TOOLS_SERVER_RTMP_BYTE_ORDER_H_
#define HALVEX_TOOLS_SERVER_RTMP_BYTE_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Halvex {
namespace Server {

// `bytes` (1 to 4) bytes at `data`; the caller has checked they are there.
inline uint32_t ReadBigEndian(const unsigned char* data, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = (value << 8) | data[i];
  return value;
}

// Appends the low `bytes` (1 to 8) bytes of `value`.
inline void PutBigEndian(std::vector<unsigned char>& out, uint64_t value,
                         size_t bytes) {
  for (size_t i = bytes; i-- > 0;)
    out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_RTMP_BYTE_ORDER_H_
