#include "TsSplice.h"

#include <gtest/gtest.h>

#include <vector>

namespace Halvex {
namespace Server {
namespace {

using Bytes = std::vector<unsigned char>;

// One packet carrying `section` (without its CRC, which is added) from its
// start, on `pid`, with continuity counter `cc`.
Bytes TablePacket(int pid, int cc, Bytes section) {
  const uint32_t crc = PsiCrc(section.data(), section.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    section.push_back(static_cast<unsigned char>(crc >> shift));
  }
  Bytes packet(TsPacketSize, 0xff);
  packet[0] = 0x47;
  packet[1] = static_cast<unsigned char>(0x40 | (pid >> 8));
  packet[2] = static_cast<unsigned char>(pid & 0xff);
  packet[3] = static_cast<unsigned char>(0x10 | cc);
  packet[4] = 0x00;  // the pointer field
  for (size_t i = 0; i < section.size(); ++i) packet[5 + i] = section[i];
  return packet;
}

// A PAT of program 1 at PMT PID 0x1000, and a PMT with one stream of
// `streamType` at PID 0x100.
Bytes Tables(int version, unsigned char streamType) {
  const unsigned char v = static_cast<unsigned char>(0xc1 | (version << 1));
  Bytes tables = TablePacket(
      0, 0,
      {0x00, 0xb0, 0x0d, 0x00, 0x01, v, 0x00, 0x00, 0x00, 0x01, 0xf0, 0x00});
  const Bytes pmt =
      TablePacket(0x1000, 0,
                  {0x02, 0xb0, 0x12, 0x00, 0x01, v, 0x00, 0x00, 0xe1, 0x00,
                   0xf0, 0x00, streamType, 0xe1, 0x00, 0xf0, 0x00});
  tables.insert(tables.end(), pmt.begin(), pmt.end());
  return tables;
}

Bytes Payload(int pid, int cc) {
  Bytes packet(TsPacketSize, 0xaa);
  packet[0] = 0x47;
  packet[1] = static_cast<unsigned char>(pid >> 8);
  packet[2] = static_cast<unsigned char>(pid & 0xff);
  packet[3] = static_cast<unsigned char>(0x10 | cc);
  return packet;
}

TEST(TsSplice, TheCrcIsMpegsAndAVersionChangeKeepsTheTablesValid) {
  // FFmpeg's muxer writes this PAT, with this CRC, for its one program.
  const Bytes pat = {0x00, 0xb0, 0x0d, 0x00, 0x01, 0xc1,
                     0x00, 0x00, 0x00, 0x01, 0xf0, 0x00};
  EXPECT_EQ(PsiCrc(pat.data(), pat.size()), 0x2ab104b2u);

  const Bytes h264 = Tables(0, 0x1b);
  EXPECT_EQ(TableVersion(h264), 0);
  const Bytes moved = WithTableVersion(h264, 5);
  EXPECT_EQ(TableVersion(moved), 5);
  EXPECT_EQ(moved, Tables(5, 0x1b));  // sections and CRCs as if made so
  EXPECT_TRUE(SameProgram(h264, moved));
  EXPECT_FALSE(SameProgram(h264, Tables(0, 0x24)));  // H.265 instead
  EXPECT_EQ(TableVersion(Bytes(10, 0x47)), -1);
}

TEST(TsSplice, MarksEachPidsFirstPacketOnceAsADiscontinuity) {
  Bytes in;
  for (const Bytes& packet : {Payload(0x100, 7), Payload(0x100, 8),
                              Payload(0x101, 0), Payload(0x100, 9)}) {
    in.insert(in.end(), packet.begin(), packet.end());
  }
  TsSplicer splicer;
  Bytes out;
  splicer.Mark(in, out);
  ASSERT_EQ(out.size(), 6 * TsPacketSize);
  struct Seen {
    int pid;
    bool mark;
    int cc;
  } want[] = {{0x100, true, 6},  {0x100, false, 7}, {0x100, false, 8},
              {0x101, true, 15}, {0x101, false, 0}, {0x100, false, 9}};
  for (size_t i = 0; i < 6; ++i) {
    const unsigned char* packet = out.data() + i * TsPacketSize;
    SCOPED_TRACE(i);
    EXPECT_EQ(packet[0], 0x47);
    EXPECT_EQ(((packet[1] & 0x1f) << 8) | packet[2], want[i].pid);
    EXPECT_EQ(packet[3] & 0x0f, want[i].cc);
    if (want[i].mark) {
      EXPECT_EQ(packet[3] >> 4, 0x2);  // an adaptation field, no payload
      EXPECT_EQ(packet[4], 183);
      EXPECT_EQ(packet[5], 0x80);  // discontinuity_indicator
    } else {
      EXPECT_EQ(packet[3] >> 4, 0x1);
    }
  }
  // The same PIDs later on are not marked again.
  Bytes again;
  splicer.Mark(Payload(0x101, 1), again);
  EXPECT_EQ(again, Payload(0x101, 1));
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
