/*
 * Exercises the node index through its stored form, its queries and its use from several threads.
 * The codec tests build expected bytes by hand with head and append_entry, so they check the
 * layout independently of serialize, and then feed damaged or unusual copies to deserialize. The
 * query tests share a fixture of six ids with gaps between them. The last test runs writers and a
 * reader at once and relies on disjoint id blocks to know the final size.
 */
#include "index/btree.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>

namespace tandrel::index {
namespace {

using Ids = std::vector<NodeId>;

// Keeps the order of the entries, so comparing the result also checks sorting.
Ids ids_of(const std::vector<BTreeIndex::Entry>& entries) {
  Ids out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// Lays out the 16-byte head: four magic bytes, a two-byte version, two reserved bytes and an
// eight-byte entry count. The count is written as given, which lets a test claim more entries than
// follow.
Bytes head(std::uint16_t version, std::uint64_t count) {
  Bytes b = {'B', 'I', 'D', 'X'};
  append_u16(b, version);
  append_u16(b, 0);
  append_u64(b, count);
  return b;
}

// Appends one 16-byte entry: eight bytes of id, four of page, two of slot and two of offset. The
// overflow cases below depend on this size.
void append_entry(Bytes& b, NodeId id, RecordPointer p) {
  append_u64(b, id);
  append_u32(b, p.page_id);
  append_u16(b, p.slot_index);
  append_u16(b, p.byte_offset);
}

TEST(BTreeIndexCodec, EmptyIndexIsTheBareHead) {
  BTreeIndex index;
  // Spelled out byte by byte to fix the little-endian order: version 1 is stored as 1, 0.
  Bytes expected = {'B', 'I', 'D', 'X', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(index.serialize(), expected);
  auto back = BTreeIndex::deserialize(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->size(), 0u);
  // A zero-length copy also reads as an empty index.
  auto none = BTreeIndex::deserialize({});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->size(), 0u);
}

TEST(BTreeIndexCodec, WritesEntriesInIdOrderAndReadsThemBackUnchanged) {
  BTreeIndex index;
  const NodeId big = std::numeric_limits<NodeId>::max();
  // Inserted out of order on purpose, and with each field at its maximum in the last entry, so
  // that a narrowed field or a missing sort shows up in the bytes.
  index.insert(9, {70000, 3, 4000});
  index.insert(2, {1, 0, 8});
  index.insert(big, {std::numeric_limits<PageId>::max(), 0xFFFF, 0xFFFF});

  Bytes expected = head(1, 3);
  append_entry(expected, 2, {1, 0, 8});
  append_entry(expected, 9, {70000, 3, 4000});
  append_entry(expected, big, {std::numeric_limits<PageId>::max(), 0xFFFF, 0xFFFF});
  Bytes bytes = index.serialize();
  ASSERT_EQ(bytes, expected);

  auto back = BTreeIndex::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->iter(), index.iter());
}

TEST(BTreeIndexCodec, RefusesDamagedCopies) {
  struct Case {
    const char* name;
    std::function<Bytes()> bytes;
    std::string message;
  };
  // The checks run in the order magic, version, entry size, length. With 16-byte entries, a count
  // of 2^60 needs 2^64 bytes, which wraps to 0 in 64 bits, while 2^60-1 needs 2^64-16 and still
  // fits; adding the 16-byte head to that would wrap too. Version 513 is stored as 1, 2, so a
  // reader that looked at the first byte alone would take it for version 1.
  const Case cases[] = {
      {"15 bytes", [] { Bytes b = head(1, 0); b.pop_back(); return b; }, "BTree index missing magic header"},
      {"wrong magic", [] { Bytes b = head(1, 0); b[3] = 'Y'; return b; }, "BTree index missing magic header"},
      // The magic is checked before the version, even on a short copy.
      {"short with bad version", [] { return Bytes{'B', 'I', 'D', 'X', 2, 0}; }, "BTree index missing magic header"},
      {"version 2", [] { return head(2, 0); }, "Unsupported BTree index format version 2"},
      {"version 0", [] { return head(0, 0); }, "Unsupported BTree index format version 0"},
      {"version checked before count", [] { return head(513, std::uint64_t(1) << 62); },
       "Unsupported BTree index format version 513"},
      {"count 2^60", [] { return head(1, std::uint64_t(1) << 60); }, "BTree index entry size overflow"},
      {"count 2^64-1", [] { return head(1, ~std::uint64_t(0)); }, "BTree index entry size overflow"},
      // The largest count that passes the overflow check must fail on length, without any
      // allocation sized by it.
      {"count 2^60-1", [] { return head(1, (std::uint64_t(1) << 60) - 1); }, "BTree index data truncated"},
      {"2 entries, 16 bytes", [] { Bytes b = head(1, 2); append_entry(b, 1, {1, 0, 0}); return b; },
       "BTree index data truncated"},
      {"one byte short", [] { Bytes b = head(1, 1); append_entry(b, 1, {1, 0, 0}); b.pop_back(); return b; },
       "BTree index data truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BTreeIndex::deserialize(c.bytes());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Corruption));
    EXPECT_EQ(r.error().detail(), c.message);
  }
}

TEST(BTreeIndexCodec, LaterDuplicateWinsAndExtraBytesAreIgnored) {
  // The count covers three entries but only two distinct ids, and they are not ascending; the
  // index has to sort them and let the second entry for id 5 replace the first.
  Bytes b = head(1, 3);
  b[6] = 0xAB;  // reserved field is ignored
  append_entry(b, 5, {10, 1, 100});
  append_entry(b, 3, {11, 2, 200});
  append_entry(b, 5, {12, 3, 300});
  b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});  // not covered by the count

  auto r = BTreeIndex::deserialize(b);
  ASSERT_TRUE(r);
  const auto& index = **r;
  EXPECT_EQ(ids_of(index.iter()), (Ids{3, 5}));
  EXPECT_EQ(index.get(5), (RecordPointer{12, 3, 300}));
  EXPECT_EQ(index.get(3), (RecordPointer{11, 2, 200}));
}

class BTreeIndexQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer follows from the id, so id 5 has page 105 and slot 5. The gaps, such as 4 and 6
    // to 7, allow range bounds that are not keys themselves.
    for (NodeId id : {1, 2, 3, 5, 8, 13}) index_.insert(id, {PageId(id + 100), std::uint16_t(id), 0});
  }
  BTreeIndex index_;
};

TEST_F(BTreeIndexQueries, RangesAreInclusiveAndAscending) {
  const NodeId max = std::numeric_limits<NodeId>::max();
  struct Case {
    const char* name;
    std::function<std::vector<BTreeIndex::Entry>(const BTreeIndex&)> query;
    Ids expected;
  };
  // Both ends of a range count, a reversed range is empty rather than an error, and asking for
  // more entries than exist returns what there is. last_n alone runs from the highest id down.
  const Case cases[] = {
      {"range inside", [](auto& i) { return i.range(2, 8); }, {2, 3, 5, 8}},
      {"range between keys", [](auto& i) { return i.range(4, 7); }, {5}},
      {"range single", [](auto& i) { return i.range(3, 3); }, {3}},
      {"range reversed", [](auto& i) { return i.range(5, 3); }, {}},
      {"range whole id space", [max](auto& i) { return i.range(0, max); }, {1, 2, 3, 5, 8, 13}},
      {"range_from key", [](auto& i) { return i.range_from(8); }, {8, 13}},
      {"range_from past end", [](auto& i) { return i.range_from(14); }, {}},
      {"range_to key", [](auto& i) { return i.range_to(3); }, {1, 2, 3}},
      {"range_to max", [max](auto& i) { return i.range_to(max); }, {1, 2, 3, 5, 8, 13}},
      {"range_to before start", [](auto& i) { return i.range_to(0); }, {}},
      {"first_n", [](auto& i) { return i.first_n(2); }, {1, 2}},
      {"first_n zero", [](auto& i) { return i.first_n(0); }, {}},
      {"first_n more than held", [](auto& i) { return i.first_n(100); }, {1, 2, 3, 5, 8, 13}},
      {"last_n descending", [](auto& i) { return i.last_n(2); }, {13, 8}},
      {"last_n more than held", [](auto& i) { return i.last_n(100); }, {13, 8, 5, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(c.query(index_)), c.expected);
  }
  // Pairs carry their pointers, not just ids.
  EXPECT_EQ(index_.range(5, 5).front().second, (RecordPointer{105, 5, 0}));
}

TEST_F(BTreeIndexQueries, ChangesAndCounts) {
  EXPECT_EQ(index_.size(), 6u);
  EXPECT_EQ(index_.first_id(), NodeId(1));
  EXPECT_EQ(index_.last_id(), NodeId(13));

  index_.insert(5, {999, 9, 9});  // replaces, does not add
  EXPECT_EQ(index_.size(), 6u);
  EXPECT_EQ(index_.get(5), (RecordPointer{999, 9, 9}));

  // The first call reports that it removed something, the second that nothing was there. Removing
  // the highest id must also move last_id back to 8.
  EXPECT_TRUE(index_.remove(13));
  EXPECT_FALSE(index_.remove(13));
  EXPECT_FALSE(index_.contains(13));
  EXPECT_FALSE(index_.get(13));
  EXPECT_EQ(index_.last_id(), NodeId(8));

  index_.clear();
  EXPECT_EQ(index_.size(), 0u);
  EXPECT_FALSE(index_.first_id());
  EXPECT_FALSE(index_.last_id());
  EXPECT_TRUE(index_.iter().empty());
  EXPECT_TRUE(index_.last_n(3).empty());
}

TEST(BTreeIndexConcurrency, WritersAndReadersShareTheIndex) {
  BTreeIndex index;
  constexpr int kWriters = 3;
  constexpr NodeId kPerWriter = 400;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&index, w] {
      for (NodeId i = 0; i < kPerWriter; ++i) {
        // Gives each writer its own block, 1 to 400, 401 to 800 and 801 to 1200, so no writer
        // touches another's ids and the final size does not depend on timing.
        NodeId id = NodeId(w) * kPerWriter + i + 1;
        index.insert(id, {PageId(id), 0, 0});
        if (i % 4 == 0) index.remove(id);
      }
    });
  }
  threads.emplace_back([&index] {
    // The reader overlaps the writers without knowing how far they are, so it can check the order
    // of a pass but not its size. The range from 100 to 900 reaches into all three blocks.
    for (int i = 0; i < 200; ++i) {
      // Every copied pass is internally consistent: ascending, no duplicates.
      auto all = index.iter();
      for (std::size_t k = 1; k < all.size(); ++k) ASSERT_LT(all[k - 1].first, all[k].first);
      (void)index.range(100, 900);
      (void)index.serialize();
    }
  });
  for (auto& t : threads) t.join();
  // Each writer removes every fourth of its 400 ids and keeps 300, which leaves 900 of 1200.
  EXPECT_EQ(index.size(), std::size_t(kWriters * kPerWriter * 3 / 4));
}

}  // namespace
}  // namespace tandrel::index
