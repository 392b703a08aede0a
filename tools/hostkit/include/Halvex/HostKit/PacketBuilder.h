// PacketBuilder and PacketMarks: how a host fills a packet's header and
// marks it, in one place, for the tools, the benchmarks and the tests.
//
// The service reads only headerSize, kind, frameType, streamId and the two
// sizes; the opaque areas are the host's. PacketMarks is the usual set of
// marks a host keeps there, little-endian, in the first opaque area:
//
//   bytes  2..9   sequence: the packet's identity (PacketIdentity.h reads it
//                 with SequenceIdentity)
//   bytes 10..17  timestamp, in whatever unit the host chooses
//   bytes 18..21  tag: a small number of the host's (a stream's index, a
//                 test's label)
//   bytes 22..25  the payload's length, so that a copy that lost its tail
//                 is caught
//
// The rest of the header is zero. A host with a layout of its own (the
// relay's, RelayPacket.h) builds without marks and writes its layout over
// the zeroed opaque bytes.
//
// Thread-safety: plain values and functions over caller-owned bytes.

#ifndef HALVEX_HOSTKIT_PACKET_BUILDER_H_
#define HALVEX_HOSTKIT_PACKET_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Halvex/HostKit/PacketIdentity.h"
#include "Halvex/Stream.h"

namespace Halvex {
namespace HostKit {

struct PacketMarks {
  uint64_t sequence = 0;
  int64_t timestamp = 0;
  uint32_t tag = 0;
  uint32_t payloadLength = 0;

  static constexpr size_t SequenceOffset = 2;
  static constexpr size_t TimestampOffset = 10;
  static constexpr size_t TagOffset = 18;
  static constexpr size_t PayloadLengthOffset = 22;
};

static_assert(PacketMarks::PayloadLengthOffset + 4 <=
                  offsetof(Stream, opaque1) + sizeof(Stream::opaque1),
              "the marks fit in the first opaque area");

// A field of a host's own layout in the opaque header bytes, `offset` bytes
// from the packet's start, in the machine's byte order (little-endian on
// every platform the tools build for). For a layout that must differ from
// PacketMarks (the relay's, the server's), written after Build.
template <typename T>
inline void PutHeaderField(unsigned char* header, size_t offset, T value) {
  std::memcpy(header + offset, &value, sizeof value);
}
template <typename T>
inline T GetHeaderField(const unsigned char* header, size_t offset) {
  T value;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}

// The marks of a packet a PacketBuilder marked.
inline PacketMarks ReadPacketMarks(const Stream& packet) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&packet);
  PacketMarks marks;
  std::memcpy(&marks.sequence, bytes + PacketMarks::SequenceOffset, 8);
  std::memcpy(&marks.timestamp, bytes + PacketMarks::TimestampOffset, 8);
  std::memcpy(&marks.tag, bytes + PacketMarks::TagOffset, 4);
  std::memcpy(&marks.payloadLength, bytes + PacketMarks::PayloadLengthOffset,
              4);
  return marks;
}

// Sets the timestamp of a built packet: for a push time taken at the last
// moment, after the rest was built.
inline void StampTimestamp(Stream& packet, int64_t timestamp) {
  std::memcpy(
      reinterpret_cast<unsigned char*>(&packet) + PacketMarks::TimestampOffset,
      &timestamp, sizeof timestamp);
}

// The sequence mark as the identity the host kit's helpers follow.
inline PacketIdentity SequenceIdentity(
    IdentityGaps gaps = IdentityGaps::AreMissingPackets) {
  return IdentityAtHeaderOffset(PacketMarks::SequenceOffset, gaps);
}

class PacketBuilder {
 public:
  // `kind` is the raw header value, so that a test may build a packet of a
  // kind the service refuses.
  PacketBuilder(uint8_t kind, const StreamId& id) : kind_(kind), id_(id) {}

  PacketBuilder& FrameType(uint16_t frameType) {
    frameType_ = frameType;
    return *this;
  }
  // The payload's length; its bytes are the caller's to fill (WriteTo
  // leaves them, Build zeroes them) unless Payload gives them.
  PacketBuilder& PayloadLength(uint32_t length) {
    payload_ = nullptr;
    payloadLength_ = length;
    return *this;
  }
  // Bytes copied as the payload; they must outlive the builder's use.
  PacketBuilder& Payload(const unsigned char* bytes, uint32_t length) {
    payload_ = bytes;
    payloadLength_ = length;
    return *this;
  }
  // How much of the payload length goes in size1; the rest goes in size2.
  // By default all of it is in size1.
  PacketBuilder& Size1(uint32_t size1) {
    size1_ = size1;
    hasSize1_ = true;
    return *this;
  }
  // Writes the marks; without this call the opaque bytes stay zero.
  PacketBuilder& Marks(const PacketMarks& marks) {
    marks_ = marks;
    marked_ = true;
    return *this;
  }

  // Header plus payload.
  size_t Size() const { return sizeof(Stream) + payloadLength_; }

  // Writes the packet into `buffer`, which holds at least Size() bytes: the
  // header, the marks (their payload length is the packet's) and the
  // payload if one was given.
  void WriteTo(unsigned char* buffer) const {
    std::memset(buffer, 0, sizeof(Stream));
    Stream* header = reinterpret_cast<Stream*>(buffer);
    header->headerSize = StreamHeaderSize;
    header->kind = kind_;
    header->frameType = frameType_;
    header->streamId = id_;
    const uint32_t size1 =
        hasSize1_ && size1_ <= payloadLength_ ? size1_ : payloadLength_;
    header->size1 = size1;
    header->size2 = payloadLength_ - size1;
    if (marked_) {
      PacketMarks marks = marks_;
      marks.payloadLength = payloadLength_;
      std::memcpy(buffer + PacketMarks::SequenceOffset, &marks.sequence, 8);
      std::memcpy(buffer + PacketMarks::TimestampOffset, &marks.timestamp, 8);
      std::memcpy(buffer + PacketMarks::TagOffset, &marks.tag, 4);
      std::memcpy(buffer + PacketMarks::PayloadLengthOffset,
                  &marks.payloadLength, 4);
    }
    if (payload_ != nullptr && payloadLength_ != 0) {
      std::memcpy(buffer + sizeof(Stream), payload_, payloadLength_);
    }
  }

  // The packet in a block of its own; an unfilled payload is zero.
  std::vector<unsigned char> Build() const {
    std::vector<unsigned char> bytes(Size(), 0);
    WriteTo(bytes.data());
    return bytes;
  }

 private:
  uint8_t kind_;
  StreamId id_;
  uint16_t frameType_ = 0;
  const unsigned char* payload_ = nullptr;
  uint32_t payloadLength_ = 0;
  uint32_t size1_ = 0;
  bool hasSize1_ = false;
  PacketMarks marks_;
  bool marked_ = false;
};

}  // namespace HostKit
}  // namespace Halvex

#endif  // HALVEX_HOSTKIT_PACKET_BUILDER_H_
