/*
 * Builds an identity reader whose only state is the captured offset, fixed at creation.
 */
#include "Halvex/HostKit/PacketIdentity.h"

#include <cstring>

namespace Halvex {
namespace HostKit {

PacketIdentity IdentityAtHeaderOffset(size_t offset, IdentityGaps gaps) {
  return PacketIdentity(
      [offset](const Stream& packet) {
        uint64_t value;
        // Copied bytewise, since an offset such as 2 is not aligned for a 64-bit load.
        std::memcpy(&value,
                    reinterpret_cast<const unsigned char*>(&packet) + offset,
                    sizeof value);
        return value;
      },
      gaps);
}

}  // namespace HostKit
}  // namespace Halvex
