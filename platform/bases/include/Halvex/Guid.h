// Guid: the platform's 16-byte identifier.
//
// A plain value: byte aligned, no padding, trivially copyable, so that it can
// be read in place from inside a packed packet header. Thread-safety: as for
// any value; distinct objects may be used from any thread.

#ifndef HALVEX_GUID_H_
#define HALVEX_GUID_H_

#include <cstdint>
#include <cstring>

#include "Halvex/BasesExport.h"

namespace Halvex {

struct Guid {
  unsigned char bytes[16];

  // Three-way comparison of the 16 bytes taken as one big-endian number:
  // negative, zero or positive as this orders before, equal to or after
  // `other`. A total order.
  int Compare(const Guid& other) const {
    const uint64_t a0 = High(), b0 = other.High();
    if (a0 != b0) return a0 < b0 ? -1 : 1;
    const uint64_t a1 = Low(), b1 = other.Low();
    if (a1 != b1) return a1 < b1 ? -1 : 1;
    return 0;
  }

  bool operator==(const Guid& other) const {
    return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
  }
  bool operator!=(const Guid& other) const { return !(*this == other); }

 private:
  // Big-endian loads keep Compare equal to a byte-wise comparison while
  // costing two integer compares instead of a memcmp call.
  static uint64_t Load(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
  }
  uint64_t High() const { return Load(bytes); }
  uint64_t Low() const { return Load(bytes + 8); }
};

static_assert(sizeof(Guid) == 16, "Guid is 16 bytes");
static_assert(alignof(Guid) == 1, "Guid is byte aligned");

// Returns a new random identifier (version 4 layout). Thread-safe. Never
// returns the all-zero Guid.
HALVEX_BASES_EXPORT Guid CreateGuid();

}  // namespace Halvex

#endif  // HALVEX_GUID_H_
