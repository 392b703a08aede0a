// Guid: the platform's 16-byte identifier, with the one operation the
// module may use: a total order.
//
// The minimal stand-in. A plain, byte-aligned value.

#ifndef HALVEX_GUID_H_
#define HALVEX_GUID_H_

#include <cstring>

namespace Halvex {

struct Guid {
  unsigned char bytes[16];

  // Negative, zero or positive as this orders before, equal to or after
  // `other`.
  int Compare(const Guid& other) const {
    return std::memcmp(bytes, other.bytes, sizeof bytes);
  }
};

static_assert(sizeof(Guid) == 16, "Guid is 16 bytes");

}  // namespace Halvex

#endif  // HALVEX_GUID_H_
