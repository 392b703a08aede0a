/*
 * Builds one well-formed packet, checks that its marks read back as written, then damages fresh
 * copies of it one place at a time and expects PacketIntact to refuse each. The damage cases are
 * functions over the raw bytes, so they can reach payload, marks and header fields alike.
 */
#include "DemoPackets.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Halvex {
namespace Demo {
namespace {

// 1203 leaves 3 bytes over after whole words of either 4 or 8 bytes.
constexpr uint32_t Payload = 1203;  // not a multiple of the pattern's word

std::vector<unsigned char> GoodPacket() {
  std::vector<unsigned char> bytes(sizeof(Stream) + Payload);
  StreamId id{};
  id.guid.bytes[0] = 7;
  WritePacket(bytes.data(), VideoKind, id, KeyFrameType, 12, 345, Payload);
  // Stamped after the packet is complete, and the packet must still count as intact afterwards.
  StampPushTime(bytes.data(), 987654321);
  return bytes;
}

Stream& AsStream(std::vector<unsigned char>& bytes) {
  return *reinterpret_cast<Stream*>(bytes.data());
}

TEST(DemoPackets, WritesTheMarksAConsumerReads) {
  std::vector<unsigned char> bytes = GoodPacket();
  const PacketMarks marks = ReadMarks(AsStream(bytes));
  EXPECT_EQ(marks.sequence, 345u);
  EXPECT_EQ(marks.timestamp, 987654321);
  EXPECT_EQ(marks.tag, 12u);
  EXPECT_EQ(marks.payloadLength, Payload);
  EXPECT_EQ(PacketSize(&AsStream(bytes)), sizeof(Stream) + Payload);
  // The control for the damage tests: a check that refused every packet would pass all of those
  // and fail only here.
  EXPECT_TRUE(PacketIntact(AsStream(bytes)));
}

struct Damage {
  std::string name;
  std::function<void(std::vector<unsigned char>&)> apply;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DemoPacketDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(DemoPacketDamage, IsCaught) {
  std::vector<unsigned char> bytes = GoodPacket();
  GetParam().apply(bytes);
  EXPECT_FALSE(PacketIntact(AsStream(bytes)));
}

// The marks live at fixed header offsets; damage them through the layout.
void Poke(std::vector<unsigned char>& bytes, size_t offset) {
  // Flipping a bit changes the byte whatever it held, where storing a fixed value might write back
  // the same one.
  bytes[offset] ^= 0x01;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, DemoPacketDamage,
    ::testing::Values(
        Damage{"FirstPayloadByte",
               [](std::vector<unsigned char>& b) { Poke(b, sizeof(Stream)); }},
        Damage{"LastPayloadByteInThePartialWord",
               [](std::vector<unsigned char>& b) { Poke(b, b.size() - 1); }},
        Damage{"AnotherPacketsIdentity",
               [](std::vector<unsigned char>& b) { Poke(b, IdentityOffset); }},
        Damage{
            "AnotherStreamsIndex",
            [](std::vector<unsigned char>& b) { Poke(b, StreamIndexOffset); }},
        Damage{"AnotherKind",
               [](std::vector<unsigned char>& b) {
                 reinterpret_cast<Stream*>(b.data())->kind = AudioKind;
               }},
        Damage{"LengthFieldsThatDisagree",
               [](std::vector<unsigned char>& b) {
                 // Lowered rather than raised, so that a reader going by this field stays inside
                 // the buffer.
                 reinterpret_cast<Stream*>(b.data())->size2 -= 1;
               }}),
    [](const ::testing::TestParamInfo<Damage>& param) {
      return param.param.name;
    });

}  // namespace
}  // namespace Demo
}  // namespace Halvex
