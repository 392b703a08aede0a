// DemoPackets: how the demo's producers mark their packets so that every
// consumer can check what it gets.
//
// The service leaves the header's opaque areas and the payload alone, so the
// demo keeps its marks there. In opaque1 (header bytes 2..51):
//   bytes  2..9   identity: the stream's count of accepted packets before it
//   bytes 10..17  push time, steady clock nanoseconds
//   bytes 18..21  the stream's index among the demo's streams of its kind
//   bytes 22..25  the payload length, to catch a copy that lost its tail
// The payload is a pattern derived from kind, stream index and identity, so
// a packet shown for the wrong stream or with another packet's bytes fails
// its check as surely as a damaged one.
//
// Thread-safety: plain functions over caller-owned bytes.

#ifndef HALVEX_TOOLS_DEMO_DEMO_PACKETS_H_
#define HALVEX_TOOLS_DEMO_DEMO_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Halvex/Stream.h"

namespace Halvex {
namespace Demo {

constexpr size_t IdentityOffset = 2;
constexpr size_t PushTimeOffset = 10;
constexpr size_t StreamIndexOffset = 18;
constexpr size_t PayloadLengthOffset = 22;

struct PacketMarks {
  uint64_t identity;
  int64_t pushTime;
  uint32_t streamIndex;
  uint32_t payloadLength;
};

inline PacketMarks ReadMarks(const Stream& packet) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&packet);
  PacketMarks marks;
  std::memcpy(&marks.identity, bytes + IdentityOffset, sizeof marks.identity);
  std::memcpy(&marks.pushTime, bytes + PushTimeOffset, sizeof marks.pushTime);
  std::memcpy(&marks.streamIndex, bytes + StreamIndexOffset,
              sizeof marks.streamIndex);
  std::memcpy(&marks.payloadLength, bytes + PayloadLengthOffset,
              sizeof marks.payloadLength);
  return marks;
}

// Writes a whole packet into `buffer`, which holds at least
// sizeof(Stream) + payloadLength bytes: header fields, marks and payload.
// The push time is left for StampPushTime, just before the push.
void WritePacket(unsigned char* buffer, uint8_t kind, const StreamId& id,
                 uint16_t frameType, uint32_t streamIndex, uint64_t identity,
                 uint32_t payloadLength);

inline void StampPushTime(unsigned char* buffer, int64_t pushTime) {
  std::memcpy(buffer + PushTimeOffset, &pushTime, sizeof pushTime);
}

// Whether `packet` is intact: the lengths agree and the payload is the
// pattern its kind, stream index and identity call for.
bool PacketIntact(const Stream& packet);

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_PACKETS_H_
