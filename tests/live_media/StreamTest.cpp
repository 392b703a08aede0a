/*
 * Pins down the ordering of stream ids, the size computed from a packet header, the byte layout of
 * that header, and who owns a copied packet. The size matters beyond its own test, because the
 * copy test relies on PacketSize to bound its byte comparison.
 */
#include "Halvex/Stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "support/TestPackets.h"

namespace Halvex {
namespace {

using TestSupport::MakeId;

TEST(StreamId, OrdersByGuidThenBySubId) {
  struct Case {
    const char* name;
    StreamId a, b;
    bool less, equal;
  };
  // SubIdsAreUnsigned guards against a signed byte compare, where 255 would read as -1 and sort
  // before 1.
  const Case cases[] = {
      {"SameId", MakeId(1, 0), MakeId(1, 0), false, true},
      {"SmallerSubId", MakeId(1, 0), MakeId(1, 1), true, false},
      {"SubIdsAreUnsigned", MakeId(1, 1), MakeId(1, 255), true, false},
      {"LargerSubId", MakeId(1, 255), MakeId(1, 0), false, false},
      {"GuidFirst", MakeId(1, 255), MakeId(2, 0), true, false},
      {"GuidFirstReversed", MakeId(2, 0), MakeId(1, 255), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a < c.b, c.less);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(StreamId, IdsDifferingOnlyInSubIdAreTwoMapKeys) {
  std::map<StreamId, int> map;
  map[MakeId(7, 0)] = 1;
  map[MakeId(7, 1)] = 2;
  map[MakeId(7, 0)] = 3;
  ASSERT_EQ(map.size(), 2u);
  // The smaller sub id sorts first, so begin() is MakeId(7, 0), whose value 1 was overwritten by
  // 3.
  EXPECT_EQ(map.begin()->second, 3);
}

TEST(PacketSize, IsTheHeaderPlusBothSizesWithUnsignedWrap) {
  struct Case {
    const char* name;
    uint8_t headerSize;
    uint32_t size1, size2, expected;
  };
  // Sums wrap at 32 bits: 109 + 0xFFFFFFFF gives 108, a nonzero result smaller than the header,
  // and two sizes of 0x80000000 cancel to leave 109. A header size of 108 yields 0, not 138.
  const Case cases[] = {
      {"NoPayload", 109, 0, 0, 109},
      {"BothSizes", 109, 10, 20, 139},
      {"WrapsBelowAHeader", 109, 0xFFFFFFFFu, 0, 108},
      {"WrapsToExactlyAHeader", 109, 0x80000000u, 0x80000000u, 109},
      {"NotAHeaderWeKnow", 108, 10, 20, 0},
      {"ZeroHeaderSize", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream header{};
    header.headerSize = c.headerSize;
    header.size1 = c.size1;
    header.size2 = c.size2;
    EXPECT_EQ(PacketSize(&header), c.expected);
  }
  EXPECT_EQ(PacketSize(nullptr), 0u);
}

TEST(Stream, FieldsAreLittleEndianAtTheirOffsets) {
  TestSupport::PacketBytes packet(VideoKind, MakeId(9, 3), KeyFrameType, 0x0102,
                                  0);
  const std::vector<unsigned char>& b = packet.bytes();
  EXPECT_EQ(b[0], 109);
  EXPECT_EQ(b[1], VideoKind);
  EXPECT_EQ(b[52], 2);
  EXPECT_EQ(b[53], 0);
  EXPECT_EQ(b[57], 9);
  EXPECT_EQ(b[73], 3);
  // The top byte is cast before the shift because it would otherwise promote to int, where 128 or
  // more shifted by 24 exceeds the signed range.
  const uint32_t size1 =
      b[82] | b[83] << 8 | b[84] << 16 | uint32_t(b[85]) << 24;
  const uint32_t size2 =
      b[86] | b[87] << 8 | b[88] << 16 | uint32_t(b[89]) << 24;
  // Only the sum is checked, so the test does not depend on how the 258 payload bytes are split
  // between the two sizes.
  EXPECT_EQ(size1 + size2, 0x0102u);
  EXPECT_EQ(PacketSize(packet.get()), 109u + 0x0102u);
}

TEST(StreamCopy, CopyIsByteForByteAndOwnsItsMemory) {
  TestSupport::PacketBytes packet(VideoKind, MakeId(4, 1), KeyFrameType, 5, 0);
  const StreamCopy copy = CopyStream(packet.get());
  ASSERT_TRUE(copy);
  EXPECT_NE(static_cast<const void*>(copy.get()),
            static_cast<const void*>(packet.get()));
  // Must stop the test on a mismatch, since memcmp below reads that many bytes from the copy.
  ASSERT_EQ(PacketSize(copy.get()), packet.bytes().size());
  EXPECT_EQ(
      std::memcmp(copy.get(), packet.bytes().data(), packet.bytes().size()), 0);
}

// The sanitizer and valgrind runs see a copy this leaves behind.
TEST(StreamCopy, ReleasingAListReleasesEveryCopyAndEmptiesIt) {
  TestSupport::PacketBytes packet(AudioKind, MakeId(4, 2), 0, 3, 0);
  StreamList list;
  // release() passes ownership to the raw pointer in the list; with get() the temporary would free
  // the packet at the end of the statement and leave a dangling entry.
  for (int i = 0; i < 3; ++i)
    list.push_back(CopyStream(packet.get()).release());
  ReleaseStreamList(list);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace Halvex
