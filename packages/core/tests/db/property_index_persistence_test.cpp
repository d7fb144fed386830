/*
 * Tests the byte format of property indexes and the chain of pages that carries it. The codec
 * tests encode index maps, compare them with byte strings assembled by Builder, and feed the
 * decoder short, damaged or repetitive input. The chain tests write an encoded string through a
 * pager, check how it is split over linked pages, then alter those pages and read them back.
 * Damaged input has to end in a Corruption error with a precise reason. The full decoder and the
 * pairs-only decoder have to agree on what they accept.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "db/core/property_index_persistence.h"
#include "support/temp_dir.h"

namespace tandrel::db {
namespace {

// Hand-built byte strings for the decoder, field by field.
struct Builder {
  // Each append returns the builder itself, so a byte string reads as one chain that ends by
  // taking out.
  Bytes out;
  Builder& raw(std::string_view text) { append_bytes(out, text); return *this; }
  Builder& u8(std::uint8_t v) { append_u8(out, v); return *this; }
  Builder& u16(std::uint16_t v) { append_u16(out, v); return *this; }
  Builder& u32(std::uint32_t v) { append_u32(out, v); return *this; }
  Builder& u64(std::uint64_t v) { append_u64(out, v); return *this; }
  // Texts carry a u32 byte length and no terminator, so "ab" takes 4 + 2 = 6 bytes.
  Builder& text(std::string_view t) { return u32(std::uint32_t(t.size())).raw(t); }
  // The head is 10 bytes: the 4-byte magic, a u16 version and a u32 number of indexes.
  Builder& head(std::uint32_t count) { return raw("PIDX").u16(1).u32(count); }
};

// Covers the three indexable kinds, an empty string, a non-ASCII string, and sets of one and of
// several ids.
PropertyIndexes sample_indexes() {
  PropertyIndexes indexes;
  auto& people = indexes[{"Person", "age"}];
  people[IndexableValue::Int(-5)] = {9};
  people[IndexableValue::Int(30)] = {1, 4, 7};
  people[IndexableValue::Bool(true)] = {2};
  auto& names = indexes[{"Person", "name"}];
  names[IndexableValue::String("")] = {3};
  names[IndexableValue::String("Zoë")] = {5, 6};
  indexes[{"Empty", "nothing"}];  // an index with no values survives the trip
  return indexes;
}

TEST(PropertyIndexCodec, RoundTripsEveryValueKind) {
  const PropertyIndexes indexes = sample_indexes();
  const Bytes bytes = PropertyIndexSerializer::encode(indexes);
  auto decoded = PropertyIndexSerializer::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  EXPECT_EQ(*decoded, indexes);
  // The pairs are written in a fixed order, so equal maps give equal bytes.
  PropertyIndexes copy;
  // Fills a second map by separate insertions, so equal bytes cannot come from encoding the same
  // object twice.
  for (const auto& [key, index] : indexes) copy.emplace(key, index);
  EXPECT_EQ(PropertyIndexSerializer::encode(copy), bytes);
}

// Pins the format byte for byte, which a round trip cannot do: an encoder and a decoder changed
// together would still agree with each other. Each value entry is a type byte, the value, a u32 id
// count and the u64 ids. Int(-1) is stored as its 64-bit two's complement pattern, all ones.
TEST(PropertyIndexCodec, WritesTheDocumentedLayout) {
  PropertyIndexes indexes;
  indexes[{"P", "k"}][IndexableValue::Bool(true)] = {2, 1};
  indexes[{"P", "k"}][IndexableValue::Int(-1)] = {3};
  indexes[{"P", "k"}][IndexableValue::String("ab")] = {4};
  const Bytes expected = Builder{}
                             .head(1)
                             .text("P")
                             .text("k")
                             .u32(3)
                             .u8(1).u8(1).u32(2).u64(1).u64(2)  // Bool sorts first, ids ascending
                             .u8(2).u64(~std::uint64_t(0)).u32(1).u64(3)
                             .u8(3).text("ab").u32(1).u64(4)
                             .out;
  EXPECT_EQ(PropertyIndexSerializer::encode(indexes), expected);
  EXPECT_EQ(PropertyIndexSerializer::encode({}), Builder{}.head(0).out);
}

// One malformed input and the exact error detail it has to give.
struct BadBytesCase {
  const char* name;
  Bytes bytes;
  std::string message;
};

TEST(PropertyIndexCodec, RefusesDamagedBytesWithTheirReason) {
  // block ends just before the value count of index L.k, and entry adds a count of 1, so it ends
  // just before the first type byte. Each case then appends a single faulty field, and the message
  // shows how far the decoder got.
  const auto block = [] { return Builder{}.head(1).text("L").text("k"); };
  const auto entry = [&] { return block().u32(1); };
  const BadBytesCase cases[] = {
      {"nine bytes", Builder{}.raw("PIDX").u16(1).raw("abc").out, "property index data too short"},
      {"wrong magic", Builder{}.raw("XIDX").u16(1).u32(0).out, "invalid property index magic"},
      {"version 2", Builder{}.raw("PIDX").u16(2).u32(0).out, "unsupported property index version 2"},
      {"no label length", Builder{}.head(1).out, "truncated property index label"},
      {"short label", Builder{}.head(1).u32(5).raw("ab").out, "truncated property index label data"},
      {"label not UTF-8", Builder{}.head(1).u32(1).u8(0xFF).out, "invalid UTF-8 in label"},
      {"no key length", Builder{}.head(1).text("L").u8(0).out, "truncated property key"},
      {"short key", Builder{}.head(1).text("L").u32(3).out, "truncated property key data"},
      {"key not UTF-8", Builder{}.head(1).text("L").u32(2).u8(0xC0).u8(0x80).out, "invalid UTF-8 in property key"},
      {"no value count", block().u16(0).out, "truncated entry count"},
      {"no value type", entry().out, "truncated indexable value type"},
      {"type 4", entry().u8(4).out, "invalid indexable value type 4"},
      {"type 0", entry().u8(0).out, "invalid indexable value type 0"},
      {"no bool", entry().u8(1).out, "truncated bool value"},
      {"short int", entry().u8(2).u32(7).out, "truncated int value"},
      {"no string length", entry().u8(3).u16(1).out, "truncated string length"},
      {"short string", entry().u8(3).u32(4).raw("abc").out, "truncated string data"},
      {"string not UTF-8", entry().u8(3).u32(1).u8(0x80).out, "invalid UTF-8 in string value"},
      {"no node count", entry().u8(1).u8(1).u8(0).out, "truncated node count"},
      {"short node id", entry().u8(1).u8(1).u32(2).u64(1).u32(0).out, "truncated node id"},
      // Stored counts are never trusted for allocation: a huge count fails at the first shortfall.
      {"huge id count", entry().u8(1).u8(1).u32(0xFFFFFFFF).out, "truncated node id"},
      {"huge value count", block().u32(0xFFFFFFFF).out, "truncated indexable value type"},
      {"huge index count", Builder{}.head(0xFFFFFFFF).out, "truncated property index label"},
      {"huge label length", Builder{}.head(1).u32(0xFFFFFFFF).out, "truncated property index label data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both decoders have the same signature and must give the same reason, so the pairs-only one
    // has to validate the values it does not return.
    for (auto decode : {PropertyIndexSerializer::decode, PropertyIndexSerializer::decode_pairs}) {
      auto decoded = decode(c.bytes);
      ASSERT_FALSE(decoded);
      EXPECT_TRUE(decoded.error().is(ErrorKind::Corruption));
      EXPECT_EQ(decoded.error().detail(), c.message);
    }
  }
}

// Counts and lengths stored up front say how much must follow, so no proper prefix is a complete
// string. The loop stops before the full length, which is valid.
TEST(PropertyIndexCodec, EveryCutShortStringIsRefused) {
  const Bytes bytes = PropertyIndexSerializer::encode(sample_indexes());
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    auto decoded = PropertyIndexSerializer::decode(ByteSpan(bytes).first(length));
    ASSERT_FALSE(decoded) << "prefix of " << length << " bytes was accepted";
    EXPECT_TRUE(decoded.error().is(ErrorKind::Corruption));
  }
}

// Traces the rules for repeats. Int 1 first maps to 10, then to 11 and 12, with the doubled 12
// kept once. In L.j the second entry for Int 5 has no ids and removes the first, yet the index
// itself stays, empty. The last L.k block replaces the whole earlier index instead of merging with
// it, leaving just "x" with id 30.
TEST(PropertyIndexCodec, LaterRepeatsReplaceEarlierOnes) {
  const Bytes bytes = Builder{}
                          .head(3)
                          .text("L").text("k").u32(3)
                          .u8(2).u64(1).u32(1).u64(10)
                          .u8(2).u64(1).u32(3).u64(12).u64(11).u64(12)  // replaces the entry above
                          .u8(1).u8(7).u32(1).u64(13)                   // any non-zero byte is true
                          .text("L").text("j").u32(2)
                          .u8(2).u64(5).u32(1).u64(20)
                          .u8(2).u64(5).u32(0)                          // an empty set is no entry
                          .text("L").text("k").u32(1)                   // replaces the first index
                          .u8(3).text("x").u32(1).u64(30)
                          .raw("trailing bytes are ignored")
                          .out;
  auto decoded = PropertyIndexSerializer::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  PropertyIndexes expected;
  expected[{"L", "k"}][IndexableValue::String("x")] = {30};
  expected[{"L", "j"}];
  EXPECT_EQ(*decoded, expected);

  // The same first L.k block on its own, because in the full string the later block hides what it
  // decoded to.
  const Bytes first_block = Builder{}
                                .head(1)
                                .text("L").text("k").u32(3)
                                .u8(2).u64(1).u32(1).u64(10)
                                .u8(2).u64(1).u32(3).u64(12).u64(11).u64(12)
                                .u8(1).u8(7).u32(1).u64(13)
                                .out;
  auto first = PropertyIndexSerializer::decode(first_block);
  ASSERT_TRUE(first);
  PropertyIndex index;
  index[IndexableValue::Int(1)] = {11, 12};
  index[IndexableValue::Bool(true)] = {13};
  EXPECT_EQ(first->at({"L", "k"}), index);
}

// Arbitrary damage to a valid string is either decoded or refused as Corruption; it never
// crashes or reads out of bounds (the sanitizer builds run this too).
TEST(PropertyIndexCodec, SurvivesRandomDamage) {
  const Bytes original = PropertyIndexSerializer::encode(sample_indexes());
  // A fixed seed gives the same sequence on every run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = original;
    const int flips = 1 + int(rng() % 4);
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = std::uint8_t(rng());
    // About one round in four is also cut to a random shorter length, possibly zero, which mixes
    // truncation with altered bytes.
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    auto decoded = PropertyIndexSerializer::decode(bytes);
    if (!decoded) {
      EXPECT_TRUE(decoded.error().is(ErrorKind::Corruption));
    }
    // The pairs-only decoder refuses exactly what the full one refuses, and finds the same pairs.
    auto pairs = PropertyIndexSerializer::decode_pairs(bytes);
    // Has to stop the test on a mismatch, since the lines below use the error or the value of both
    // results on the strength of their agreeing.
    ASSERT_EQ(bool(pairs), bool(decoded)) << "round " << round;
    if (!decoded) {
      EXPECT_EQ(pairs.error().detail(), decoded.error().detail());
      continue;
    }
    EXPECT_EQ(pairs->size(), decoded->size());
    for (const auto& [key, index] : *pairs) {
      // The pairs-only form keeps each label and key but leaves the value map empty.
      EXPECT_TRUE(index.empty());
      EXPECT_EQ(decoded->count(key), 1u);
    }
  }
}

// A pager over a fresh file whose page 0 stands in for the header, as in a database.
class PropertyIndexChain : public ::testing::Test {
 protected:
  void SetUp() override { open("chain.db"); }

  void open(const std::string& name) {
    // Drops the previous pager before another file is opened, so a test can call this once per
    // case.
    pager_.reset();
    auto opened = pager::Pager::open_with_all_config(dir_.file(name), false, false, 64, true, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().debug();
    pager_ = std::move(*opened);
    // Takes page 0, so that chain pages start at 1 and a next link of 0 can mean the end of the
    // chain.
    ASSERT_TRUE(pager_->allocate_page());
  }

  // One index whose byte string is exactly `length` bytes long (41 bytes around the string).
  static PropertyIndexes indexes_of_length(std::size_t length) {
    PropertyIndexes indexes;
    // The 41 bytes are the head (10), two one-letter texts (5 each), the value count (4), the type
    // byte (1), the string length (4), the id count (4) and one id (8). The length must be at
    // least 41, or the unsigned subtraction wraps round.
    indexes[{"L", "k"}][IndexableValue::String(std::string(length - 41, 's'))] = {7};
    EXPECT_EQ(PropertyIndexSerializer::encode(indexes).size(), length);
    return indexes;
  }

  // Gives access to the pager's own copy of the page, so a change made through the reference is
  // what the next fetch sees. The page is marked dirty even when the caller merely reads, because
  // this function cannot tell which it will be.
  pager::PageBytes& page_bytes(PageId id) {
    auto page = pager_->fetch_page(id);
    EXPECT_TRUE(page);
    (*page)->dirty = true;
    return (*page)->data;
  }

  testing::TempDir dir_;
  std::unique_ptr<pager::Pager> pager_;
};

// A chain page starts with a u32 chunk length and, at offset 4, a u32 link to the next page. A
// chunk holds at most 8180 bytes, so 8200 bytes split into 8180 and 20, and the second page links
// to 0.
TEST_F(PropertyIndexChain, SplitsTheBytesIntoLinkedChunks) {
  const PropertyIndexes indexes = indexes_of_length(8200);
  auto written = PropertyIndexSerializer::serialize_indexes(*pager_, indexes);
  ASSERT_TRUE(written) << written.error().debug();
  ASSERT_EQ(written->pages.size(), 2u);
  EXPECT_EQ(written->first_page, written->pages[0]);
  EXPECT_EQ(written->count, 1u);
  EXPECT_EQ(get_u32(page_bytes(written->pages[0]), 0), 8180u);
  EXPECT_EQ(get_u32(page_bytes(written->pages[0]), 4), written->pages[1]);
  EXPECT_EQ(get_u32(page_bytes(written->pages[1]), 0), 20u);
  EXPECT_EQ(get_u32(page_bytes(written->pages[1]), 4), 0u);

  auto pages = PropertyIndexSerializer::collect_old_pages(*pager_, written->first_page);
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, written->pages);
  auto read = PropertyIndexSerializer::deserialize_indexes(*pager_, written->first_page);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, indexes);

  // No index: no page is taken.
  const auto count = pager_->page_count();
  // An empty map is not written as a bare head: first_page 0 says there is no chain, and the file
  // does not grow.
  auto none = PropertyIndexSerializer::serialize_indexes(*pager_, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first_page, 0u);
  EXPECT_TRUE(none->pages.empty());
  EXPECT_EQ(pager_->page_count(), count);
}

// Expected results are separate for the two readers, since collect_old_pages follows links alone
// while deserialize_indexes also checks chunk lengths and decodes the bytes.
struct BadChainCase {
  const char* name;
  std::function<void(pager::PageBytes& first, pager::PageBytes& second, PageId first_id)> damage;
  std::string collect_error;  // empty: the links still walk
  std::string read_error;
};

// In the cut chain the walk ends normally after one page, but the string starts at byte 29 and is
// 8200 - 41 = 8159 bytes long, so it needs 8188 bytes and finds 8180. The two looping cases must
// end with an error instead of running forever, and a link beyond the file is refused by page
// number.
TEST_F(PropertyIndexChain, DamagedChainsAreRefusedAndWalksEnd) {
  const BadChainCase cases[] = {
      {"chunk longer than a page holds", [](pager::PageBytes& a, pager::PageBytes&, PageId) { put_u32(a, 0, 8181); }, "",
       "invalid chunk length in property index page"},
      {"chain cut after one page", [](pager::PageBytes& a, pager::PageBytes&, PageId) { put_u32(a, 4, 0); }, "",
       "truncated string data"},
      {"second page links back", [](pager::PageBytes&, pager::PageBytes& b, PageId first) { put_u32(b, 4, first); },
       "property index chain repeats page 1", "property index chain repeats page 1"},
      {"page links to itself", [](pager::PageBytes& a, pager::PageBytes&, PageId first) { put_u32(a, 4, first); },
       "property index chain repeats page 1", "property index chain repeats page 1"},
      {"link past the file end", [](pager::PageBytes&, pager::PageBytes& b, PageId) { put_u32(b, 4, 500); },
       "property index chain leaves the file at page 500", "property index chain leaves the file at page 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file per case puts the chain at page 1 each time, which the expected messages name
    // and the assertion below confirms.
    open(std::string(c.name) + ".db");
    auto written = PropertyIndexSerializer::serialize_indexes(*pager_, indexes_of_length(8200));
    ASSERT_TRUE(written);
    ASSERT_EQ(written->first_page, 1u);
    pager::PageBytes& first = page_bytes(written->pages[0]);
    // Both pages are damaged in the pager's memory, where the two reads below find them without a
    // reopen.
    c.damage(first, page_bytes(written->pages[1]), written->first_page);

    auto pages = PropertyIndexSerializer::collect_old_pages(*pager_, written->first_page);
    if (c.collect_error.empty()) {
      EXPECT_TRUE(pages);
    } else {
      ASSERT_FALSE(pages);
      EXPECT_EQ(pages.error().detail(), c.collect_error);
    }
    auto read = PropertyIndexSerializer::deserialize_indexes(*pager_, written->first_page);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(ErrorKind::Corruption));
    EXPECT_EQ(read.error().detail(), c.read_error);
  }
}

}  // namespace
}  // namespace tandrel::db
