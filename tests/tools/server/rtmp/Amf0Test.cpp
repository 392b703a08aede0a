/*
 * Checks the AMF0 writer and reader against each other and against bytes laid out by hand. Encode
 * turns a value tree into bytes, an AmfReader over those bytes builds it again, and ExpectSame
 * walks both trees together. Connect supplies the nested sample that the round trip, the cut test
 * and the array count test share, so its layout matters to all three. The other tests feed damaged
 * or oversized input and compare the exact error text, so rewording a message in the reader breaks
 * them.
 */
#include "Amf0.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Halvex {
namespace Server {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Encode(const AmfValue& value) {
  Bytes out;
  WriteAmf(out, value);
  return out;
}

// Compares every member whatever the type is, so a value left over in a member the type does not
// use also shows up. The two size checks are ASSERTs because the loops below index both sides; a
// failed ASSERT leaves just this call, and the callers further up go on comparing.
void ExpectSame(const AmfValue& a, const AmfValue& b) {
  ASSERT_EQ(a.type, b.type);
  EXPECT_EQ(a.number, b.number);
  EXPECT_EQ(a.boolean, b.boolean);
  EXPECT_EQ(a.string, b.string);
  ASSERT_EQ(a.properties.size(), b.properties.size());
  for (size_t i = 0; i < a.properties.size(); ++i) {
    EXPECT_EQ(a.properties[i].first, b.properties[i].first);
    ExpectSame(a.properties[i].second, b.properties[i].second);
  }
  ASSERT_EQ(a.items.size(), b.items.size());
  for (size_t i = 0; i < a.items.size(); ++i)
    ExpectSame(a.items[i], b.items[i]);
}

// The order of the properties is part of the contract: the array count test takes "nested" by its
// index 3, and inside it expects "meta" to come first.
AmfValue Connect() {
  AmfValue ecma;
  ecma.type = AmfValue::Type::EcmaArray;
  ecma.properties = {{"duration", AmfValue::Number(0)},
                     {"encoder", AmfValue::String("x")}};
  AmfValue array;
  array.type = AmfValue::Type::StrictArray;
  array.items = {AmfValue::Number(1), AmfValue::Null(),
                 AmfValue::Boolean(true)};
  AmfValue date;
  date.type = AmfValue::Type::Date;
  date.number = 1.6e12;
  return AmfValue::Object(
      {{"app", AmfValue::String("live")},
       {"tcUrl", AmfValue::String("rtmp://127.0.0.1/live")},
       {"fpad", AmfValue::Boolean(false)},
       {"nested", AmfValue::Object({{"meta", ecma}, {"list", array}})},
       {"when", date},
       {"nothing", AmfValue()}});
}

TEST(Amf0, ValuesOfEveryTypeReadBackAsWritten) {
  // The 70,000 character string exceeds 65,535, the most a two-byte length can state, so it has to
  // be written with a four-byte length.
  const AmfValue cases[] = {
      AmfValue::Number(-2.5),
      AmfValue::Boolean(true),
      AmfValue::String(""),
      AmfValue::String("publish"),
      AmfValue::String(std::string(70000, 'k')),  // the long form
      AmfValue::Null(),
      AmfValue(),
      Connect(),
  };
  for (const AmfValue& value : cases) {
    const Bytes bytes = Encode(value);
    AmfReader reader(bytes.data(), bytes.size());
    AmfValue read;
    ASSERT_TRUE(reader.Read(read)) << reader.Error();
    ExpectSame(read, value);
    // Without this check, a reader that left trailing bytes of the value unread would still pass.
    EXPECT_TRUE(reader.AtEnd());
  }
}

TEST(Amf0, EveryCutOfAValueFailsWithoutReadingPastIt) {
  const Bytes whole = Encode(Connect());
  // The last size tried is one byte short of the whole, which takes away just the final end
  // marker.
  for (size_t size = 1; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    // A copy of exactly the cut, so that ASan sees any read past it.
    const Bytes cut(whole.begin(),
                    whole.begin() + static_cast<std::ptrdiff_t>(size));
    AmfReader reader(cut.data(), cut.size());
    AmfValue value;
    EXPECT_FALSE(reader.Read(value));
    // Two errors are right, depending on where the cut falls. Just behind the count of "list",
    // which says 3, fewer than three bytes may remain, and the count is refused before an item is
    // read.
    EXPECT_TRUE(reader.Error() == "AMF value cut off" ||
                reader.Error() == "AMF array count over what was sent")
        << reader.Error();
  }
}

TEST(Amf0, AnArrayCountIsAHintButItsEndMarkerIsNot) {
  Bytes bytes = Encode(Connect().properties[3].second);  // holds an ECMA array
  // Its count field said 2; any count reads the same properties.
  const size_t marker = 1 + 2 + 4;  // after 03 and the key "meta"
  ASSERT_EQ(bytes[marker], 0x08);
  // The count is big-endian in the four bytes after the marker, so marker + 4 is its lowest byte:
  // the count goes from 2 to 0x77, which is 119, while the array still holds two properties.
  bytes[marker + 4] = 0x77;
  AmfReader reader(bytes.data(), bytes.size());
  AmfValue value;
  ASSERT_TRUE(reader.Read(value)) << reader.Error();
  EXPECT_EQ(value.Find("meta")->properties.size(), 2u);

  // An object whose "a" is null, then the empty key that announces the end, but followed by 05
  // where the end marker 09 belongs.
  const Bytes noEnd = {0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x00, 0x05};
  AmfReader broken(noEnd.data(), noEnd.size());
  EXPECT_FALSE(broken.Read(value));
  EXPECT_EQ(broken.Error(), "AMF object without its end");
}

struct Refusal {
  const char* what;
  Bytes bytes;
  const char* error;
};

TEST(Amf0, RefusesWhatPassesALimitBeforeAllocatingForIt) {
  Bytes deep;
  // None of these objects is ever closed, so the reader has to stop on the depth before it reaches
  // the end of the bytes.
  for (int i = 0; i < 10000; ++i) {
    deep.insert(deep.end(), {0x03, 0x00, 0x01, 'a'});
  }
  Bytes deepArrays;
  for (int i = 0; i < 10000; ++i)
    deepArrays.insert(deepArrays.end(), {0x0A, 0, 0, 0, 1});
  // All the claimed items are really there, as are more bytes than the string below claims, so
  // that the limits are what refuses them and not a lack of data.
  Bytes manyNulls = {0x0A, 0x00, 0x00, 0x13, 0x88};  // 5,000 items
  manyNulls.resize(manyNulls.size() + 5000, 0x05);
  Bytes longString = {0x0C, 0x00, 0x20, 0x00, 0x00};  // 2 MiB claimed
  longString.resize(longString.size() + 3 * 1024 * 1024, 'x');
  // The array of 4 billion also claims more than was sent, yet the expected error is the one about
  // the limit: the count is held against the limit before it is held against the bytes left.
  const Refusal cases[] = {
      {"objects nested 10,000 deep", deep, "AMF nested too deep"},
      {"arrays nested 10,000 deep", deepArrays, "AMF nested too deep"},
      {"an array of 4 billion",
       {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05},
       "too many AMF values"},
      {"an array longer than the bytes",
       {0x0A, 0x00, 0x00, 0x00, 0x03, 0x05},
       "AMF array count over what was sent"},
      {"more values than the limit", manyNulls, "too many AMF values"},
      {"a string over the limit", longString, "AMF string over the limit"},
      {"a string longer than the bytes",
       {0x02, 0xFF, 0xFF, 'a'},
       "AMF value cut off"},
      {"a reference", {0x07, 0x00, 0x01}, "AMF references are not accepted"},
      {"AMF3", {0x11, 0x01}, "AMF3 values are not accepted"},
      {"an unknown marker", {0x42}, "unknown AMF type 66"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    AmfReader reader(c.bytes.data(), c.bytes.size());
    AmfValue value;
    EXPECT_FALSE(reader.Read(value));
    EXPECT_EQ(reader.Error(), c.error);
    EXPECT_FALSE(reader.Read(value));  // and stays failed
  }
}

TEST(Amf0, AllValuesOfOneMessageCountTowardsTheLimit) {
  // 4,000 items pass; two such arrays in one message do not.
  Bytes one = {0x0A, 0x00, 0x00, 0x0F, 0xA0};
  one.resize(one.size() + 4000, 0x05);
  // Both arrays go through one reader, whose count has to carry over from the first Read to the
  // second; a count started afresh for each Read would let 8,000 items through.
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  AmfReader reader(two.data(), two.size());
  AmfValue value;
  EXPECT_TRUE(reader.Read(value)) << reader.Error();
  EXPECT_FALSE(reader.Read(value));
  EXPECT_EQ(reader.Error(), "too many AMF values");
}

}  // namespace
}  // namespace Server
}  // namespace Halvex
