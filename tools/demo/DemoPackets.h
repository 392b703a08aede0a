// DemoPackets: how the demo's producers mark their packets so that every
// consumer can check what it gets.
//
// The marks are the host kit's (PacketBuilder.h): the sequence is the
// packet's identity, the stream's count of accepted packets before it; the
// timestamp is the push time, steady clock nanoseconds; the tag is the
// stream's index among the demo's streams of its kind; and the payload
// length. The payload is a pattern derived from kind, stream index and
// identity, so a packet shown for the wrong stream or with another packet's
// bytes fails its check as surely as a damaged one.
//
// Thread-safety: plain functions over caller-owned bytes.

#ifndef HALVEX_TOOLS_DEMO_DEMO_PACKETS_H_
#define HALVEX_TOOLS_DEMO_DEMO_PACKETS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Halvex/HostKit/PacketBuilder.h"
#include "Halvex/Stream.h"

namespace Halvex {
namespace Demo {

using HostKit::PacketMarks;

constexpr size_t IdentityOffset = PacketMarks::SequenceOffset;
constexpr size_t PushTimeOffset = PacketMarks::TimestampOffset;
constexpr size_t StreamIndexOffset = PacketMarks::TagOffset;
constexpr size_t PayloadLengthOffset = PacketMarks::PayloadLengthOffset;

inline PacketMarks ReadMarks(const Stream& packet) {
  return HostKit::ReadPacketMarks(packet);
}

// Writes a whole packet into `buffer`, which holds at least
// sizeof(Stream) + payloadLength bytes: header fields, marks and payload.
// The push time is left for StampPushTime, just before the push.
void WritePacket(unsigned char* buffer, uint8_t kind, const StreamId& id,
                 uint16_t frameType, uint32_t streamIndex, uint64_t identity,
                 uint32_t payloadLength);

inline void StampPushTime(unsigned char* buffer, int64_t pushTime) {
  HostKit::StampTimestamp(*reinterpret_cast<Stream*>(buffer), pushTime);
}

// Whether `packet` is intact: the lengths agree and the payload is the
// pattern its kind, stream index and identity call for.
bool PacketIntact(const Stream& packet);

}  // namespace Demo
}  // namespace Halvex

#endif  // HALVEX_TOOLS_DEMO_DEMO_PACKETS_H_
