// Packets for the host-kit tests: each carries its identity as the host
// kit's sequence mark (PacketBuilder.h) and is a key frame or not; lists of
// them built from short descriptions.
//
// Thread-safety: plain values.

#ifndef HALVEX_TESTS_TOOLS_HOST_KIT_PACKETS_H_
#define HALVEX_TESTS_TOOLS_HOST_KIT_PACKETS_H_

#include <cstdint>
#include <deque>
#include <vector>

#include "Halvex/HostKit/PacketBuilder.h"
#include "Halvex/HostKit/PacketIdentity.h"
#include "Halvex/Stream.h"

namespace Halvex {
namespace TestSupport {

inline HostKit::PacketIdentity TestIdentity(
    HostKit::IdentityGaps gaps = HostKit::IdentityGaps::AreMissingPackets) {
  return HostKit::SequenceIdentity(gaps);
}

// One packet of a list: its identity, and whether it is a key frame.
struct P {
  uint64_t identity;
  bool key = false;
};
inline P K(uint64_t identity) { return P{identity, true}; }

// Owns the packets of the lists it builds, so that a list may be shown to a
// helper again and again, as the service shows its group.
class PacketShelf {
 public:
  StreamList List(const std::vector<P>& packets) {
    StreamList list;
    for (const P& p : packets) list.push_back(Make(p));
    return list;
  }

  Stream* Make(const P& p) {
    HostKit::PacketMarks marks;
    marks.sequence = p.identity;
    const HostKit::PacketBuilder builder =
        HostKit::PacketBuilder(VideoKind, StreamId{})
            .FrameType(p.key ? KeyFrameType : 1)
            .PayloadLength(16)
            .Marks(marks);
    owned_.push_back(builder.Build());
    return reinterpret_cast<Stream*>(owned_.back().data());
  }

 private:
  // A deque, so that the packets already handed out never move.
  std::deque<std::vector<unsigned char>> owned_;
};

}  // namespace TestSupport
}  // namespace Halvex

#endif  // HALVEX_TESTS_TOOLS_HOST_KIT_PACKETS_H_
