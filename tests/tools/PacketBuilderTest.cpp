/*
 * Builds packets with PacketBuilder, through Build into a new vector and through WriteTo into a
 * caller's buffer, then views the bytes as a Stream and reads them back. The checks cover header
 * fields, marks, the payload split and which bytes WriteTo leaves alone.
 */
#include "Halvex/HostKit/PacketBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace Halvex {
namespace HostKit {
namespace {

StreamId SomeId() {
  StreamId id{};
  id.guid.bytes[0] = 0x5A;
  id.subId = 3;
  return id;
}

TEST(PacketBuilder, WritesTheHeaderTheMarksAndThePayload) {
  const unsigned char payload[] = {9, 8, 7, 6, 5};
  PacketMarks marks;
  marks.sequence = 0x0102030405060708ull;
  marks.timestamp = -42;
  marks.tag = 77;
  marks.payloadLength = 1;  // the builder writes the packet's own
  const std::vector<unsigned char> bytes = PacketBuilder(AudioKind, SomeId())
                                               .FrameType(KeyFrameType)
                                               .Payload(payload, 5)
                                               .Size1(2)
                                               .Marks(marks)
                                               .Build();
  // An ASSERT, because the checks below read the header and five payload bytes straight from this
  // buffer.
  ASSERT_EQ(bytes.size(), sizeof(Stream) + 5);
  const Stream& packet = *reinterpret_cast<const Stream*>(bytes.data());
  EXPECT_EQ(packet.headerSize, StreamHeaderSize);
  EXPECT_EQ(packet.kind, AudioKind);
  // EXPECT_EQ takes its arguments by reference; the braces hand it a temporary copy instead of the
  // field itself.
  EXPECT_EQ(uint16_t{packet.frameType}, KeyFrameType);
  EXPECT_EQ(packet.streamId, SomeId());
  EXPECT_EQ(uint32_t{packet.size1}, 2u);
  // Size1 was set to 2, so the rest of the 5 payload bytes falls to size2.
  EXPECT_EQ(uint32_t{packet.size2}, 3u);
  EXPECT_EQ(std::memcmp(StreamPayload(&packet), payload, 5), 0);
  EXPECT_EQ(bytes[2], 0x08);  // little-endian, at the documented offset

  const PacketMarks read = ReadPacketMarks(packet);
  EXPECT_EQ(read.sequence, marks.sequence);
  EXPECT_EQ(read.timestamp, -42);
  EXPECT_EQ(read.tag, 77u);
  EXPECT_EQ(read.payloadLength, 5u);
  EXPECT_EQ(SequenceIdentity()(packet), marks.sequence);
}

TEST(PacketBuilder, LeavesTheOpaqueBytesZeroWithoutMarks) {
  // Filled with a nonzero pattern, so that zeros in opaque1 prove WriteTo cleared them and a
  // surviving 0xEE proves it left the payload alone.
  std::vector<unsigned char> buffer(sizeof(Stream) + 4, 0xEE);
  PacketBuilder(VideoKind, SomeId()).PayloadLength(4).WriteTo(buffer.data());
  const Stream& packet = *reinterpret_cast<const Stream*>(buffer.data());
  for (unsigned char byte : packet.opaque1) EXPECT_EQ(byte, 0);
  EXPECT_EQ(uint32_t{packet.size1}, 4u);  // all of it in size1 unless told
  EXPECT_EQ(uint32_t{packet.size2}, 0u);
  // WriteTo leaves an unfilled payload as it was.
  EXPECT_EQ(buffer.back(), 0xEE);

  // Writes to the same buffer that packet refers to, so the new value is visible through it.
  StampTimestamp(*reinterpret_cast<Stream*>(buffer.data()), 1234);
  EXPECT_EQ(ReadPacketMarks(packet).timestamp, 1234);
}

}  // namespace
}  // namespace HostKit
}  // namespace Halvex
