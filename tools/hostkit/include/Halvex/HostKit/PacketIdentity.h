// PacketIdentity: how a host names its packets to the host-side helpers.
//
// The service treats the opaque header bytes as the host's own, so a host
// that wants to tell packets apart writes a number there. The helpers need
// one property of it: within a stream, each packet the service accepts
// carries the previous accepted packet's number plus one. Holes in that
// count are what the helpers report as missing packets, so a producer must
// not spend a number on a packet the service refused.
//
// Thread-safety: a PacketIdentity is called on the thread of the helper
// that holds it; it must not keep state that another thread changes.

#ifndef HALVEX_HOSTKIT_PACKET_IDENTITY_H_
#define HALVEX_HOSTKIT_PACKET_IDENTITY_H_

#include <cstdint>
#include <functional>

#include "Halvex/Stream.h"

namespace Halvex {
namespace HostKit {

using PacketIdentity = std::function<uint64_t(const Stream&)>;

// Reads a little-endian 64-bit number at `offset` bytes into the header:
// the usual way to carry an identity in the opaque areas. `offset` + 8 must
// not pass the header's 109 bytes.
PacketIdentity IdentityAtHeaderOffset(size_t offset);

}  // namespace HostKit
}  // namespace Halvex

#endif  // HALVEX_HOSTKIT_PACKET_IDENTITY_H_
