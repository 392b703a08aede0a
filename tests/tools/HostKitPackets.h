// Packets for the host-kit tests: each carries its identity at header byte 2
// and is a key frame or not; lists of them built from short descriptions.
//
// Thread-safety: plain values.

#ifndef HALVEX_TESTS_TOOLS_HOST_KIT_PACKETS_H_
#define HALVEX_TESTS_TOOLS_HOST_KIT_PACKETS_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Halvex/HostKit/PacketIdentity.h"
#include "Halvex/Stream.h"

namespace Halvex {
namespace testing_support {

constexpr size_t IdentityOffset = 2;

inline HostKit::PacketIdentity TestIdentity(
    HostKit::IdentityGaps gaps = HostKit::IdentityGaps::AreMissingPackets) {
  return HostKit::IdentityAtHeaderOffset(IdentityOffset, gaps);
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
    const uint32_t payload = 16;
    auto bytes = std::make_unique<unsigned char[]>(sizeof(Stream) + payload);
    std::memset(bytes.get(), 0, sizeof(Stream) + payload);
    Stream* header = reinterpret_cast<Stream*>(bytes.get());
    header->headerSize = StreamHeaderSize;
    header->kind = VideoKind;
    header->frameType = p.key ? KeyFrameType : 1;
    header->size1 = payload;
    std::memcpy(bytes.get() + IdentityOffset, &p.identity, sizeof p.identity);
    owned_.push_back(std::move(bytes));
    return header;
  }

 private:
  std::vector<std::unique_ptr<unsigned char[]>> owned_;
};

}  // namespace testing_support
}  // namespace Halvex

#endif  // HALVEX_TESTS_TOOLS_HOST_KIT_PACKETS_H_
