// Server packets for the server's unit tests: a video or audio packet with
// its sequence, key-frame mark and a recognisable payload.
//
// Thread-safety: plain functions.

#ifndef HALVEX_TESTS_TOOLS_SERVER_SERVER_TEST_PACKETS_H_
#define HALVEX_TESTS_TOOLS_SERVER_SERVER_TEST_PACKETS_H_

#include <cstring>
#include <vector>

#include "ServerPacket.h"

namespace Halvex {
namespace Server {
namespace testing {

inline StreamId TestId(uint8_t subId) {
  StreamId id{};
  id.guid.bytes[0] = 7;
  id.subId = subId;
  return id;
}

// A packet of `payload` bytes, each equal to the sequence's low byte.
inline SharedPacket Packet(StreamKind kind, uint64_t sequence, bool key = false,
                           int64_t dts = UnknownTime, size_t payload = 188) {
  PacketMarks marks;
  marks.keyFrame = key;
  marks.sequence = sequence;
  marks.dts90k = dts;
  const std::vector<unsigned char> bytes(payload,
                                         static_cast<unsigned char>(sequence));
  std::vector<unsigned char> block =
      BuildServerPacket(kind, TestId(0), marks, bytes.data(), bytes.size());
  return CopyShownPacket(*reinterpret_cast<const Stream*>(block.data()));
}
inline SharedPacket Video(uint64_t sequence, bool key = false,
                          int64_t dts = UnknownTime) {
  return Packet(VideoKind, sequence, key, dts);
}
inline SharedPacket Audio(uint64_t sequence, int64_t dts = UnknownTime) {
  return Packet(AudioKind, sequence, false, dts);
}

// A copy the caller owns, as GetBufferedVideoStream hands them out.
inline Stream* OwnedCopy(const SharedPacket& packet) {
  const uint32_t size = PacketSize(packet.get());
  auto* block = new unsigned char[size];
  std::memcpy(block, packet.get(), size);
  return reinterpret_cast<Stream*>(block);
}

}  // namespace testing
}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TESTS_TOOLS_SERVER_SERVER_TEST_PACKETS_H_
