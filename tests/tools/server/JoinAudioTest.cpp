#include "JoinAudio.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ServerTestPackets.h"

namespace Halvex {
namespace Server {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::KeyFrameOf;
using testing::PesStart;

constexpr int64_t Wrap = int64_t{1} << 33;

Bytes Changed(Bytes ts, size_t at, unsigned char value) {
  ts[at] = value;
  return ts;
}

// A key frame's bytes and marks, and the time it is shown.
struct ShownCase {
  std::string name;
  int64_t dts;  // the server's marks
  Bytes ts;
  int64_t shown;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class PresentationTimeOf : public ::testing::TestWithParam<ShownCase> {};

TEST_P(PresentationTimeOf, AddsThePesHeadersReorderToTheDecodingTime) {
  const ShownCase& c = GetParam();
  EXPECT_EQ(PresentationTime(*KeyFrameOf(0, c.dts, c.ts)), c.shown);
}

// The marks' time is the publisher's, unwrapped; the PES header's wraps at
// 33 bits, so only the distance between its two times counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresentationTimeOf,
    ::testing::Values(
        ShownCase{"BFramesPutThePictureAfterTheDecoding", 90000,
                  PesStart(96000, 90000), 96000},
        ShownCase{"AfterAnAdaptationField", 90000, PesStart(93000, 90000, 7),
                  93000},
        ShownCase{"AcrossTheHeadersWrap", 3 * Wrap + 100,
                  PesStart(2900, Wrap - 100), 3 * Wrap + 3100},
        // Flags that say PTS only: shown when decoded.
        ShownCase{"APresentationTimeAlone", 90000,
                  Changed(PesStart(96000, 90000), 11, 0x80), 90000},
        ShownCase{"NoPesStartCode", 90000,
                  Changed(PesStart(96000, 90000), 6, 0x02), 90000},
        ShownCase{"NotAPacketStart", 90000,
                  Changed(PesStart(96000, 90000), 1, 0x01), 90000},
        ShownCase{"AHeaderThatDoesNotFitItsPacket", 90000,
                  PesStart(96000, 90000, 170), 90000},
        ShownCase{"ADelayPastTheLimit", 90000,
                  PesStart(90000 + MaxPresentationDelay90k + 1, 90000), 90000},
        ShownCase{"AnUnknownDecodingTime", UnknownTime, PesStart(96000, 90000),
                  UnknownTime},
        ShownCase{"FewerBytesThanAPacket", 90000, Bytes(100, 0x47), 90000}),
    [](const ::testing::TestParamInfo<ShownCase>& param) {
      return param.param.name;
    });

}  // namespace
}  // namespace Server
}  // namespace Halvex
