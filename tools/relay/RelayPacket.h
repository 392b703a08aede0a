// RelayPacket: how the relay carries one demuxed packet through the service,
// and how it reads the packet back on the far side.
//
// This is the one place the relay's layout is written down; --help and the
// README point here. It differs from the host kit's marks (PacketBuilder.h)
// because a muxer needs the whole timing of each packet back, which the
// kit's four marks do not hold; the header fields and the payload are
// filled by the kit's PacketBuilder all the same.
//
// The service reads only kind, frameType, streamId and the sizes; everything
// a muxer needs to put the packet back on a timeline travels in the opaque
// header bytes, which every copy keeps unchanged. The layout, all fields
// little-endian, in the first opaque area (header bytes 2..51):
//
//   byte  2      layout version, RelayLayoutVersion (1)
//   byte  3      flags: bit 0 the demuxer's key-frame flag
//   bytes 4..5   uint16 index of the stream in the input
//   bytes 6..13  uint64 sequence number: 0 for the first packet pushed, one
//                more for every further packet of any stream, in push order
//   bytes 14..21 int64 pts   } in units of the time base below;
//   bytes 22..29 int64 dts   } INT64_MIN means "unknown", as in FFmpeg
//   bytes 30..37 int64 duration (0 if unknown)
//   bytes 38..41 int32 time base numerator
//   bytes 42..45 int32 time base denominator
//   bytes 46..51 zero
//
// The other opaque areas (bytes 54..56, 74..81, 90..108) are zero. The
// payload is the codec packet as the muxer will write it (Annex B for H.264
// and H.265), all of it in size1; size2 is 0.
//
// The sequence number is the packet's identity after it left the producer:
// the service re-delivers a video group after every pass, and a late joiner's
// copies must be continued exactly after their last packet.
//
// Thread-safety: plain functions on caller-owned memory.

#ifndef HALVEX_TOOLS_RELAY_RELAY_PACKET_H_
#define HALVEX_TOOLS_RELAY_RELAY_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Halvex/HostKit/PacketIdentity.h"
#include "Halvex/Stream.h"

namespace Halvex {
namespace Relay {

constexpr uint8_t RelayLayoutVersion = 1;
constexpr int64_t UnknownTimestamp = INT64_MIN;
// frameType of video packets that are not key frames, and of audio packets.
constexpr uint16_t OtherFrameType = 0;

struct RelayTiming {
  uint64_t sequence = 0;
  uint16_t inputIndex = 0;
  bool keyFrame = false;
  int64_t pts = UnknownTimestamp;
  int64_t dts = UnknownTimestamp;
  int64_t duration = 0;
  int32_t timeBaseNumerator = 1;
  int32_t timeBaseDenominator = 1;
};

// A packet block, header and payload, ready for PushStream. frameType is
// KeyFrameType for a video key frame and OtherFrameType otherwise. The
// payload must be shorter than 4 GiB - 109 bytes; the caller checks.
std::vector<unsigned char> BuildRelayPacket(StreamKind kind, const StreamId& id,
                                            const RelayTiming& timing,
                                            const unsigned char* payload,
                                            size_t payloadSize);

// Reads the layout back. False if the packet is not one BuildRelayPacket
// made (no whole header, or another layout version); `timing` is then
// unchanged.
bool ReadRelayTiming(const Stream* packet, RelayTiming& timing);

// The sequence number alone; the packet must carry the layout.
uint64_t RelaySequence(const Stream* packet);

// The sequence number as the host kit's identity. It counts the packets of
// every stream, so one stream's numbers have gaps: they are other streams'.
HostKit::PacketIdentity RelayIdentity();

}  // namespace Relay
}  // namespace Halvex

#endif  // HALVEX_TOOLS_RELAY_RELAY_PACKET_H_
