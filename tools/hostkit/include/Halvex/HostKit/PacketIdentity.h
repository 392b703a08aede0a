// PacketIdentity: how a host names its packets to the host-side helpers.
//
// The service treats the opaque header bytes as the host's own, so a host
// that wants to tell packets apart writes a number there. The helpers need
// the numbers of a stream's accepted packets to rise in the order they were
// pushed. How they rise is the host's choice, told by IdentityGaps:
//   - AreMissingPackets (the default): each accepted packet carries the
//     previous accepted packet's number plus one, so a hole is a packet the
//     service lost, and the helpers count it as missing. A producer must
//     then not spend a number on a packet the service refused.
//   - AreOtherStreams: the host numbers its packets across all its streams
//     (in push order, say), so a stream's numbers skip the other streams'.
//     A hole then means nothing, and nothing is counted as missing; repeats
//     and packets out of order are still caught.
//
// Thread-safety: a PacketIdentity is called on the thread of the helper
// that holds it; its reader must not keep state that another thread changes.

#ifndef HALVEX_HOSTKIT_PACKET_IDENTITY_H_
#define HALVEX_HOSTKIT_PACKET_IDENTITY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "Halvex/Stream.h"

namespace Halvex {
namespace HostKit {

enum class IdentityGaps { AreMissingPackets, AreOtherStreams };

class PacketIdentity {
 public:
  using Reader = std::function<uint64_t(const Stream&)>;

  // Any callable that reads a packet's number; implicit, so that a reader
  // may be passed wherever a PacketIdentity is asked for.
  template <typename F, typename = std::enable_if_t<!std::is_same<
                            std::decay_t<F>, PacketIdentity>::value>>
  PacketIdentity(F reader,  // NOLINT(google-explicit-constructor)
                 IdentityGaps gaps = IdentityGaps::AreMissingPackets)
      : reader_(std::move(reader)), gaps_(gaps) {}

  uint64_t operator()(const Stream& packet) const { return reader_(packet); }
  IdentityGaps Gaps() const { return gaps_; }
  // The packets lost between two consecutive packets of a stream numbered
  // `before` < `after`.
  uint64_t Missing(uint64_t before, uint64_t after) const {
    return gaps_ == IdentityGaps::AreMissingPackets ? after - before - 1 : 0;
  }

 private:
  Reader reader_;
  IdentityGaps gaps_;
};

// Reads a little-endian 64-bit number at `offset` bytes into the header:
// the usual way to carry an identity in the opaque areas. `offset` + 8 must
// not pass the header's 109 bytes.
PacketIdentity IdentityAtHeaderOffset(
    size_t offset, IdentityGaps gaps = IdentityGaps::AreMissingPackets);

}  // namespace HostKit
}  // namespace Halvex

#endif  // HALVEX_HOSTKIT_PACKET_IDENTITY_H_
