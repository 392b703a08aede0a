/*
 * Stores a packet's timing in the opaque bytes of its header and reads it back. BuildRelayPacket
 * writes the block before it is pushed; the other functions work on delivered packets through the
 * same offsets, so both directions change together. The version byte tells a block with this
 * layout from others.
 */
#include "RelayPacket.h"

#include "Halvex/HostKit/PacketBuilder.h"

namespace Halvex {
namespace Relay {
namespace {

// Offsets into the header; see RelayPacket.h.
constexpr size_t VersionAt = 2;
constexpr size_t FlagsAt = 3;
// Each offset is the one before plus that field's width, without alignment gaps: 6 + 8 = 14 for
// pts, 38 + 4 = 42 for the denominator, 42 + 4 = 46 for the end.
constexpr size_t InputIndexAt = 4;
constexpr size_t SequenceAt = 6;
constexpr size_t PtsAt = 14;
constexpr size_t DtsAt = 22;
constexpr size_t DurationAt = 30;
constexpr size_t TimeBaseNumeratorAt = 38;
constexpr size_t TimeBaseDenominatorAt = 42;
constexpr size_t LayoutEnd = 46;
constexpr uint8_t KeyFrameFlag = 1;

static_assert(LayoutEnd <= offsetof(Stream, opaque1) + sizeof(Stream::opaque1),
              "the layout fits in the first opaque area");

using HostKit::GetHeaderField;
using HostKit::PutHeaderField;

}  // namespace

std::vector<unsigned char> BuildRelayPacket(StreamKind kind, const StreamId& id,
                                            const RelayTiming& timing,
                                            const unsigned char* payload,
                                            size_t payloadSize) {
  // The host kit fills the header and the payload; the relay's own layout
  // takes the place of the kit's marks.
  std::vector<unsigned char> bytes =
      HostKit::PacketBuilder(kind, id)
          .FrameType(kind == VideoKind && timing.keyFrame ? KeyFrameType
                                                          : OtherFrameType)
          .Payload(payload, static_cast<uint32_t>(payloadSize))
          .Build();
  unsigned char* header = bytes.data();
  PutHeaderField<uint8_t>(header, VersionAt, RelayLayoutVersion);
  // Keeps the demuxer's flag for audio as well: an audio packet with keyFrame set has flag 1 here
  // but OtherFrameType in the header.
  PutHeaderField<uint8_t>(header, FlagsAt, timing.keyFrame ? KeyFrameFlag : 0);
  // The width written follows the type of the RelayTiming member. A 32-bit inputIndex would cover
  // bytes 4..7 and run into the sequence at 6.
  PutHeaderField(header, InputIndexAt, timing.inputIndex);
  PutHeaderField(header, SequenceAt, timing.sequence);
  PutHeaderField(header, PtsAt, timing.pts);
  PutHeaderField(header, DtsAt, timing.dts);
  PutHeaderField(header, DurationAt, timing.duration);
  PutHeaderField(header, TimeBaseNumeratorAt, timing.timeBaseNumerator);
  PutHeaderField(header, TimeBaseDenominatorAt, timing.timeBaseDenominator);
  return bytes;
}

bool ReadRelayTiming(const Stream* packet, RelayTiming& timing) {
  if (PacketSize(packet) < StreamHeaderSize) return false;
  const unsigned char* header = reinterpret_cast<const unsigned char*>(packet);
  // Tested before the first assignment, which is what leaves `timing` untouched on failure.
  if (GetHeaderField<uint8_t>(header, VersionAt) != RelayLayoutVersion)
    return false;
  timing.keyFrame =
      (GetHeaderField<uint8_t>(header, FlagsAt) & KeyFrameFlag) != 0;
  timing.inputIndex = GetHeaderField<uint16_t>(header, InputIndexAt);
  timing.sequence = GetHeaderField<uint64_t>(header, SequenceAt);
  timing.pts = GetHeaderField<int64_t>(header, PtsAt);
  timing.dts = GetHeaderField<int64_t>(header, DtsAt);
  timing.duration = GetHeaderField<int64_t>(header, DurationAt);
  timing.timeBaseNumerator =
      GetHeaderField<int32_t>(header, TimeBaseNumeratorAt);
  timing.timeBaseDenominator =
      GetHeaderField<int32_t>(header, TimeBaseDenominatorAt);
  return true;
}

uint64_t RelaySequence(const Stream* packet) {
  return GetHeaderField<uint64_t>(
      reinterpret_cast<const unsigned char*>(packet), SequenceAt);
}

HostKit::PacketIdentity RelayIdentity() {
  // With pushes video 0, audio 1, audio 2, video 3, the video stream shows 0 then 3, and nothing
  // was lost.
  return HostKit::IdentityAtHeaderOffset(
      SequenceAt, HostKit::IdentityGaps::AreOtherStreams);
}

}  // namespace Relay
}  // namespace Halvex
