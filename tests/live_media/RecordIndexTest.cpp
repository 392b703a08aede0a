// The shard's record index: lookups by hash, stream id and kind, and
// removal from the middle of a probe run, where a slot left empty would hide
// the records behind it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "live_media/IntakeShard.h"
#include "support/TestPackets.h"

namespace Halvex {
namespace live_media {
namespace {

using TestSupport::MakeId;

struct Record {
  StreamId id;
  uint8_t kind;
};

// Expects exactly the records of `present` to be found.
void ExpectHolds(const RecordIndex<Record>& index,
                 const std::vector<uint64_t>& hashes,
                 const std::vector<Record>& records,
                 const std::vector<bool>& present) {
  for (size_t i = 0; i < records.size(); ++i) {
    const Record* found = index.Find(hashes[i], records[i].id, records[i].kind);
    EXPECT_EQ(found, present[i] ? &records[i] : nullptr) << "record " << i;
  }
}

TEST(RecordIndex, FindsEveryOtherRecordWhateverOrderTheyAreErasedIn) {
  // Six records in a table of 16 slots: three whose run starts at the last
  // slot and wraps to the first, three that start at the first; two share
  // a whole hash and an id and differ only in kind, two share a hash only.
  const uint64_t last = 15, first = 0, high = uint64_t{1} << 32;
  const std::vector<uint64_t> hashes = {last,  last + high, first,
                                        first, last,        first + high};
  const std::vector<Record> records = {
      {MakeId(1), VideoKind}, {MakeId(2), AudioKind}, {MakeId(3), VideoKind},
      {MakeId(3), AudioKind}, {MakeId(4), VideoKind}, {MakeId(5), AudioKind}};
  std::vector<size_t> order = {0, 1, 2, 3, 4, 5};
  do {
    RecordIndex<Record> index;
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_TRUE(index.Reserve());
      index.Insert(hashes[i], const_cast<Record*>(&records[i]));
    }
    std::vector<bool> present(records.size(), true);
    ExpectHolds(index, hashes, records, present);
    for (size_t erased : order) {
      index.Erase(hashes[erased], &records[erased]);
      present[erased] = false;
      ExpectHolds(index, hashes, records, present);
    }
    if (HasFailure()) {
      ADD_FAILURE() << "erase order " << order[0] << order[1] << order[2]
                    << order[3] << order[4] << order[5];
      return;
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(RecordIndex, KeepsEveryRecordAcrossGrowthAndForgetsThemOnClear) {
  const uint32_t count = 3000;
  std::vector<Record> records;
  std::vector<uint64_t> hashes;
  for (uint32_t i = 0; i < count; ++i) {
    const StreamId id =
        MakeId(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8));
    records.push_back({id, i % 2 == 0 ? VideoKind : AudioKind});
    hashes.push_back(StreamHash(records.back().id, records.back().kind));
  }
  RecordIndex<Record> index;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_TRUE(index.Reserve());
    index.Insert(hashes[i], &records[i]);
  }
  ExpectHolds(index, hashes, records, std::vector<bool>(count, true));
  // Every other one gone; the rest still found behind the holes.
  std::vector<bool> present(count, true);
  for (uint32_t i = 0; i < count; i += 2) {
    index.Erase(hashes[i], &records[i]);
    present[i] = false;
  }
  ExpectHolds(index, hashes, records, present);
  index.Clear();
  ExpectHolds(index, hashes, records, std::vector<bool>(count, false));
}

}  // namespace
}  // namespace live_media
}  // namespace Halvex
