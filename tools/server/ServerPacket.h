// ServerPacket: how the server carries one access unit through the service,
// and the shared, immutable form in which every viewer sends it.
//
// The payload is the access unit already muxed as MPEG-TS packets (188 bytes
// each) by the stream's one muxer, so a viewer only copies bytes to its
// socket. The service reads kind, frameType, streamId and the sizes; the
// server's marks travel in the first opaque area (header bytes 2..51), all
// little-endian:
//
//   byte  2      layout version, ServerLayoutVersion (1)
//   byte  3      flags: bit 0 key frame
//   bytes 4..11  uint64 sequence: 0 for the stream's first accepted packet,
//                one more for each further one (the HostKit identity)
//   bytes 12..19 int64 decoding time in 90 kHz units, INT64_MIN if unknown
//   bytes 20..27 uint64 steady-clock nanoseconds when the packet was pushed
//   bytes 28..51 zero
//
// Every other opaque byte is zero; size2 is 0.
//
// Thread-safety: plain functions; a SharedPacket is immutable and may be
// read from any thread.

#ifndef HALVEX_TOOLS_SERVER_SERVER_PACKET_H_
#define HALVEX_TOOLS_SERVER_SERVER_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Halvex/HostKit/PacketIdentity.h"
#include "Halvex/Stream.h"

namespace Halvex {
namespace Server {

constexpr uint8_t ServerLayoutVersion = 1;
constexpr int64_t UnknownTime = INT64_MIN;
constexpr size_t SequenceOffset = 4;

struct PacketMarks {
  bool keyFrame = false;
  uint64_t sequence = 0;
  int64_t dts90k = UnknownTime;
  uint64_t pushedNanos = 0;
};

// A packet block ready for PushStream, with frameType KeyFrameType for a
// video key frame and 0 otherwise. `size` must be below 4 GiB - 109.
std::vector<unsigned char> BuildServerPacket(StreamKind kind,
                                             const StreamId& id,
                                             const PacketMarks& marks,
                                             const unsigned char* ts,
                                             size_t size);
// The same into `block`, whose room is kept between calls: a packet's
// bytes are block[0, sizeof(Stream) + size), and what lies past them is
// left as it was (the service reads the sizes from the header). For a
// source that builds one packet per access unit.
void BuildServerPacketInto(std::vector<unsigned char>& block, StreamKind kind,
                           const StreamId& id, const PacketMarks& marks,
                           const unsigned char* ts, size_t size);

// False for a packet this layout did not make; `marks` is then unchanged.
bool ReadMarks(const Stream* packet, PacketMarks& marks);

// The HostKit identity of the server's packets: their sequence.
HostKit::PacketIdentity ServerIdentity();

// A packet shared by every viewer that sends it and by the group cache.
using SharedPacket = std::shared_ptr<const Stream>;

// Takes over a copy the service handed out (GetBufferedVideoStream).
SharedPacket AdoptServiceCopy(Stream* copy);
// Copies a packet the service only shows (the observer's lists). Null if
// memory runs out.
SharedPacket CopyShownPacket(const Stream& packet);

// The bytes a viewer sends for a packet: its payload.
inline const unsigned char* TsBytes(const Stream& packet) {
  return StreamPayload(&packet);
}
inline size_t TsSize(const Stream& packet) {
  return static_cast<size_t>(packet.size1) + packet.size2;
}

}  // namespace Server
}  // namespace Halvex

#endif  // HALVEX_TOOLS_SERVER_SERVER_PACKET_H_
