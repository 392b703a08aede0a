/*
 * Checks that Guid is a plain 16-byte value, that Compare orders it by its bytes from first to
 * last, and that CreateGuid yields distinct, nonzero ids. Fixed cases pin the sign of the
 * comparison; random ids then test sorting and uniqueness.
 */
#include "Halvex/Guid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <type_traits>
#include <vector>

namespace Halvex {
namespace {

static_assert(std::is_trivially_copyable<Guid>::value, "Guid is a plain value");
static_assert(std::is_standard_layout<Guid>::value, "Guid has no hidden parts");

// Bytes not listed stay zero, so {1} is a 1 followed by fifteen zeros. The list must not exceed 16
// entries.
Guid FromBytes(std::initializer_list<int> leading) {
  Guid guid{};
  int i = 0;
  for (int b : leading) guid.bytes[i++] = static_cast<unsigned char>(b);
  return guid;
}

TEST(Guid, CompareOrdersAsTheBytesReadInOrder) {
  struct Case {
    const char* name;
    Guid a, b;
    int sign;
  };
  Guid lastByte = FromBytes({});
  lastByte.bytes[15] = 1;
  Guid highHalf = FromBytes({});
  highHalf.bytes[7] = 1;
  const Case cases[] = {
      {"Zero", FromBytes({}), FromBytes({}), 0},
      {"FirstByteLess", FromBytes({1}), FromBytes({2}), -1},
      {"FirstByteGreater", FromBytes({2}), FromBytes({1}), 1},
      {"EarlierBytesWeighMore", FromBytes({0, 0xFF}), FromBytes({1, 0}), -1},
      {"LastByteCounts", lastByte, FromBytes({}), 1},
      {"HighHalfOverLastByte", highHalf, lastByte, 1},
      {"BytesAreUnsigned", FromBytes({0x80}), FromBytes({0x7F}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int got = c.a.Compare(c.b);
    // Reduces the result to -1, 0 or 1, because only its sign is checked: a difference of 37
    // becomes 1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    const int back = c.b.Compare(c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << "antisymmetric";
    EXPECT_EQ(c.a == c.b, c.sign == 0);
  }
}

TEST(Guid, CompareIsATotalOrderOverRandomIds) {
  std::vector<Guid> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(CreateGuid());
  std::sort(ids.begin(), ids.end(),
            [](const Guid& a, const Guid& b) { return a.Compare(b) < 0; });
  // Strictly rising neighbours prove both the order and the absence of duplicates.
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(ids[i - 1].Compare(ids[i]), 0) << "random ids must differ";
  }
}

TEST(Guid, CreatedIdsAreDistinctAndNeverZero) {
  std::set<std::vector<unsigned char>> seen;
  for (int i = 0; i < 1000; ++i) {
    const Guid guid = CreateGuid();
    EXPECT_NE(guid, Guid{});
    EXPECT_TRUE(seen.emplace(guid.bytes, guid.bytes + 16).second);
  }
}

}  // namespace
}  // namespace Halvex
