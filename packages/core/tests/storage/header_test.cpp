/*
 * Checks the header's byte layout in both directions against one hand-written image instead of
 * trusting the writer and reader to agree with each other. One set of field values and its 96
 * expected bytes are the shared fixture. Write tests compare whole pages with it, and read tests
 * start from a copy of it and change a few bytes. Reading has three outcomes that the tests keep
 * apart: an error, success with no header, and success with a header.
 */
#include "storage/header.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace tandrel::storage {
namespace {

// "4B 45 ..." -> bytes.
Bytes hex(const std::string& text) {
  std::istringstream in(text);
  Bytes out;
  // The value is read as unsigned because extracting into an 8-bit type would take a single
  // character, not a hex number.
  unsigned v;
  while (in >> std::hex >> v) out.push_back(std::uint8_t(v));
  return out;
}

// The multi-byte values use differing bytes so that a swapped order shows: 0x0102030405060708 must
// appear as 08 07 06 05 04 03 02 01.
Header sample_header() {
  Header h;
  h.page_size = 8192;
  h.next_node_id = 0x0102030405060708;
  h.next_edge_id = 42;
  h.free_page_head = 7;
  h.last_record_page = 0x11223344;
  h.last_committed_tx_id = 9;
  h.btree_index_page = 3;
  h.btree_index_size = 100;
  h.property_index_root = std::nullopt;
  h.property_index_count = 0;
  h.property_index_version = 1;
  return h;
}

// The first 96 bytes of page 0 for sample_header(): 66 bytes of fields, then 30 reserved zeros.
const Bytes kSampleHeaderBytes = [] {
  Bytes b =
      hex("4B 45 4C 56 41 4E 45 00  01 00  02 00  00 20 00 00 "  // magic, major 1, minor 2, page size
          "08 07 06 05 04 03 02 01  2A 00 00 00 00 00 00 00 "    // next node id, next edge id
          "07 00 00 00  44 33 22 11  09 00 00 00 00 00 00 00 "   // free head, last record page, last tx
          "03 00 00 00  64 00 00 00  00 00 00 00  00 00 00 00 "  // btree page and size, prop root, count
          "01 00");                                              // property index version
  b.resize(kHeaderMinSize, 0);
  return b;
}();

// Everything after the first 96 bytes is zero, so comparing a written page with this one also
// proves that the rest of the page was cleared.
Bytes valid_header_page() {
  Bytes page(8192, 0);
  std::copy(kSampleHeaderBytes.begin(), kSampleHeaderBytes.end(), page.begin());
  return page;
}

TEST(HeaderWrite, ProducesTheExactPageImage) {
  ASSERT_EQ(kSampleHeaderBytes.size(), kHeaderMinSize);
  Bytes page(8192, 0xEE);  // stale bytes everywhere, trailer included, must be cleared
  ASSERT_TRUE(Header::write(sample_header(), page));
  EXPECT_EQ(page, valid_header_page());
}

TEST(HeaderRead, DecodesTheFixtureAndRoundTrips) {
  auto read = Header::read(valid_header_page());
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, sample_header());

  // Absent page ids are written as 0 and read back as none.
  Header all_none = sample_header();
  // The property index root is already absent in the sample, so after this line none of the four
  // optional page ids is set.
  all_none.free_page_head = all_none.last_record_page = all_none.btree_index_page = std::nullopt;
  Bytes page(8192);
  ASSERT_TRUE(Header::write(all_none, page));
  // Byte 32 is where the free page head is stored, after 32 bytes of magic, versions, page size
  // and the two id counters.
  EXPECT_EQ(get_u32(page, 32), 0u);
  EXPECT_EQ(**Header::read(page), all_none);
}

TEST(HeaderRead, ZeroMagicMeansNoHeaderWhateverFollows) {
  Bytes page = valid_header_page();
  // The other fields keep their nonzero values, so the eight magic bytes alone decide that there
  // is no header. That is a success with an empty optional, not corruption.
  std::fill(page.begin(), page.begin() + 8, 0);
  auto read = Header::read(page);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  // Exactly the minimum size is enough to decide.
  EXPECT_FALSE(Header::read(Bytes(kHeaderMinSize, 0))->has_value());
}

TEST(HeaderRead, AcceptsAnyMinorVersionAndRewritesItAsTwo) {
  Bytes page = valid_header_page();
  put_u16(page, 10, 77);
  page[70] = 0x5A;  // reserved bytes are ignored too
  auto read = Header::read(page);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  Bytes rewritten(8192);
  ASSERT_TRUE(Header::write(**read, rewritten));
  EXPECT_EQ(get_u16(rewritten, 10), 2u);
  // Neither the 77 nor the 0x5A survives: the reader does not carry them in the header, and the
  // writer puts out its own minor version and zeros.
  EXPECT_EQ(rewritten, valid_header_page());
}

struct BadHeaderCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  std::string message;
};

// The short page of zeros shows the order of the checks: length is tested before the magic,
// otherwise 95 zero bytes would pass as a page without a header.
TEST(HeaderRead, RefusesDamagedPages) {
  const BadHeaderCase cases[] = {
      {"short page", [](Bytes& p) { p.resize(95); }, "header page shorter than expected"},
      {"short zero page", [](Bytes& p) { p.assign(95, 0); }, "header page shorter than expected"},
      {"wrong magic", [](Bytes& p) { p[0] = 'X'; }, "invalid kelvane header magic"},
      {"magic without its zero byte", [](Bytes& p) { p[7] = 'S'; }, "invalid kelvane header magic"},
      {"major version 3", [](Bytes& p) { put_u16(p, 8, 3); },
       "unsupported header major version 3 (expected 1)"},
      {"major version 0", [](Bytes& p) { put_u16(p, 8, 0); },
       "unsupported header major version 0 (expected 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page = valid_header_page();
    // Each case damages its own new copy, so no damage carries over to the next case.
    c.damage(page);
    auto read = Header::read(page);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::Corruption);
    EXPECT_EQ(read.error().detail(), c.message);
  }
}

TEST(HeaderWrite, RefusesAShortPageWithoutTouchingIt) {
  // 95 bytes is one less than the minimum, and the 0xEE fill would reveal a partial write made
  // before the length check.
  Bytes page(95, 0xEE);
  auto status = Header::write(sample_header(), page);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), GraphError::corruption("header page shorter than expected"));
  EXPECT_EQ(page, Bytes(95, 0xEE));
}

TEST(HeaderCreate, StartsCountersAtOneAndRefusesPageSizesBeyond32Bits) {
  auto h = Header::create(8192);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->page_size, 8192u);
  EXPECT_EQ(h->next_node_id, 1u);
  EXPECT_EQ(h->next_edge_id, 1u);
  EXPECT_EQ(h->last_committed_tx_id, 0u);
  EXPECT_FALSE(h->free_page_head || h->last_record_page || h->btree_index_page ||
               h->property_index_root);
  EXPECT_EQ(h->btree_index_size, 0u);
  EXPECT_EQ(h->property_index_count, 0u);
  EXPECT_EQ(h->property_index_version, 1u);

  // The largest 32-bit value is accepted and the next one refused. The argument must therefore be
  // wider than the stored field, or 0x100000000 would be cut to 0 before the check.
  EXPECT_TRUE(Header::create(0xFFFFFFFFull));
  auto too_big = Header::create(0x100000000ull);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), GraphError::invalid_argument("page size exceeds u32::MAX"));
}

}  // namespace
}  // namespace tandrel::storage
