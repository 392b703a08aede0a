// The relay's packet layout: what the service reads, and what a muxer on the
// far side reads back from the opaque bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "RelayPacket.h"

namespace Halvex {
namespace Relay {
namespace {

StreamId SomeId() {
  StreamId id{};
  for (unsigned char i = 0; i < 16; ++i) id.guid.bytes[i] = i + 1;
  id.subId = 3;
  return id;
}

// Distinct values in every field, so that two fields sharing bytes shows.
RelayTiming SomeTiming() {
  RelayTiming timing;
  timing.sequence = 0x0102030405060708ull;
  timing.inputIndex = 0x0A0B;
  timing.keyFrame = true;
  timing.pts = -1234567890123ll;
  timing.dts = 987654321012ll;
  timing.duration = 3003;
  timing.timeBaseNumerator = 1001;
  timing.timeBaseDenominator = 30000;
  return timing;
}

Stream* AsStream(std::vector<unsigned char>& bytes) {
  return reinterpret_cast<Stream*>(bytes.data());
}

TEST(RelayPacket, CarriesEveryTimingFieldThroughTheOpaqueBytes) {
  const unsigned char payload[] = {0, 0, 0, 1, 0x65, 0x88};
  std::vector<unsigned char> bytes = BuildRelayPacket(
      VideoKind, SomeId(), SomeTiming(), payload, sizeof payload);
  RelayTiming read;
  ASSERT_TRUE(ReadRelayTiming(AsStream(bytes), read));
  const RelayTiming sent = SomeTiming();
  EXPECT_EQ(read.sequence, sent.sequence);
  EXPECT_EQ(read.inputIndex, sent.inputIndex);
  EXPECT_EQ(read.keyFrame, sent.keyFrame);
  EXPECT_EQ(read.pts, sent.pts);
  EXPECT_EQ(read.dts, sent.dts);
  EXPECT_EQ(read.duration, sent.duration);
  EXPECT_EQ(read.timeBaseNumerator, sent.timeBaseNumerator);
  EXPECT_EQ(read.timeBaseDenominator, sent.timeBaseDenominator);
  EXPECT_EQ(RelaySequence(AsStream(bytes)), sent.sequence);
}

TEST(RelayPacket, FillsTheFieldsTheServiceReads) {
  const unsigned char payload[] = {9, 8, 7};
  std::vector<unsigned char> bytes =
      BuildRelayPacket(VideoKind, SomeId(), SomeTiming(), payload, 3);
  const Stream* packet = AsStream(bytes);
  EXPECT_EQ(packet->headerSize, StreamHeaderSize);
  EXPECT_EQ(packet->kind, VideoKind);
  EXPECT_EQ(packet->streamId, SomeId());
  EXPECT_EQ(PacketSize(packet), StreamHeaderSize + 3u);
  EXPECT_EQ(std::memcmp(StreamPayload(packet), payload, 3), 0);
}

// The layout is documented byte by byte for hosts that read it without this
// code; these are the documented offsets.
TEST(RelayPacket, PutsFieldsAtTheDocumentedOffsets) {
  std::vector<unsigned char> bytes =
      BuildRelayPacket(AudioKind, SomeId(), SomeTiming(), nullptr, 0);
  auto at = [&](size_t offset, size_t size) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, size);
    return value;
  };
  const RelayTiming timing = SomeTiming();
  EXPECT_EQ(at(2, 1), RelayLayoutVersion);
  EXPECT_EQ(at(3, 1), 1u);
  EXPECT_EQ(at(4, 2), timing.inputIndex);
  EXPECT_EQ(at(6, 8), timing.sequence);
  EXPECT_EQ(at(14, 8), static_cast<uint64_t>(timing.pts));
  EXPECT_EQ(at(22, 8), static_cast<uint64_t>(timing.dts));
  EXPECT_EQ(at(30, 8), static_cast<uint64_t>(timing.duration));
  EXPECT_EQ(at(38, 4), static_cast<uint64_t>(timing.timeBaseNumerator));
  EXPECT_EQ(at(42, 4), static_cast<uint64_t>(timing.timeBaseDenominator));
  for (size_t zero : {46, 51, 54, 56, 74, 81, 90, 108}) {
    EXPECT_EQ(bytes[zero], 0) << "byte " << zero;
  }
}

struct FrameTypeCase {
  std::string name;
  StreamKind kind;
  bool keyFrame;
  uint16_t frameType;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FrameTypeCase& c, std::ostream* out) { *out << c.name; }

class RelayPacketFrameType : public ::testing::TestWithParam<FrameTypeCase> {};

// Only a video key frame may start a group; an audio packet the demuxer
// calls a key frame (every AAC packet is one) must not.
TEST_P(RelayPacketFrameType, MarksOnlyVideoKeyFramesAsKeyFrames) {
  RelayTiming timing = SomeTiming();
  timing.keyFrame = GetParam().keyFrame;
  std::vector<unsigned char> bytes =
      BuildRelayPacket(GetParam().kind, SomeId(), timing, nullptr, 0);
  EXPECT_EQ(AsStream(bytes)->frameType, GetParam().frameType);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RelayPacketFrameType,
    ::testing::Values(
        FrameTypeCase{"VideoKeyFrame", VideoKind, true, KeyFrameType},
        FrameTypeCase{"VideoOtherFrame", VideoKind, false, OtherFrameType},
        FrameTypeCase{"AudioKeyFrame", AudioKind, true, OtherFrameType},
        FrameTypeCase{"AudioOtherFrame", AudioKind, false, OtherFrameType}),
    [](const ::testing::TestParamInfo<FrameTypeCase>& test) {
      return test.param.name;
    });

TEST(RelayPacket, ReadingRefusesForeignPacketsAndLeavesTheTimingAlone) {
  std::vector<unsigned char> foreign =
      BuildRelayPacket(VideoKind, SomeId(), SomeTiming(), nullptr, 0);
  foreign[2] = RelayLayoutVersion + 1;
  std::vector<unsigned char> headless = foreign;
  AsStream(headless)->headerSize = 0;

  for (std::vector<unsigned char>* bytes : {&foreign, &headless}) {
    RelayTiming timing;
    timing.sequence = 77;
    EXPECT_FALSE(ReadRelayTiming(AsStream(*bytes), timing));
    EXPECT_EQ(timing.sequence, 77u);
  }
}

}  // namespace
}  // namespace Relay
}  // namespace Halvex
