/*
 * Tests the small building blocks one by one: the checksum, the LRU map, the byte reader, UTF-8
 * validation and file writes under injected faults. The checksum is compared with known values and
 * with its portable version; the others are driven through short sequences in which each step
 * depends on the state left by the one before.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/file.h"
#include "util/lru_map.h"

namespace tandrel {
namespace {

TEST(Crc32Test, KnownValues) {
  const char* text = "123456789";
  EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t*>(text), 9}), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  Bytes zeros(8188, 0);
  // Sliced and byte-wise paths agree on odd lengths.
  Bytes data(1001);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7 + 3);
  // The result of one call is the running value of the next, so 13 bytes followed by the other 988
  // must give the checksum of all 1001.
  std::uint32_t split = crc32_update(crc32_update(0, {data.data(), 13}), {data.data() + 13, data.size() - 13});
  EXPECT_EQ(split, crc32(data));
}

// The folding path must agree with the table at every length (head and tail handling) and
// alignment, from every running value, on patterned and all-ones data.
TEST(Crc32Test, FastPathAgreesWithTheTable) {
  // The 80 spare bytes leave room for the shifted starts: offset 15 with length 8192 ends at 8207,
  // inside the 8272 bytes.
  Bytes data(8192 + 80);
  std::uint32_t seed = 12345;
  for (auto& b : data) b = std::uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  const std::size_t lengths[] = {0, 1, 15, 16, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 4096, 8188, 8192};
  for (std::size_t offset : {0, 1, 3, 8, 15}) {
    for (std::size_t length : lengths) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << " length " << length);
      std::span<const std::uint8_t> part(data.data() + offset, length);
      for (std::uint32_t running : {0u, 0xFFFFFFFFu, 0x1234ABCDu})
        EXPECT_EQ(crc32_update(running, part), crc32_update_portable(running, part));
    }
  }
  Bytes ones(4096, 0xFF);
  EXPECT_EQ(crc32(ones), crc32_update_portable(0, ones));
}

TEST(LruMapTest, InsertHandsBackTheEvictedEntry) {
  LruMap<int, std::string> m(2);
  EXPECT_FALSE(m.insert(1, "a"));
  EXPECT_FALSE(m.insert(2, "b"));
  ASSERT_TRUE(m.get(1));  // 2 is now least recent
  auto evicted = m.insert(3, "c");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 2);
  EXPECT_FALSE(m.contains(2));
  EXPECT_EQ(m.lru()->first, 1);
  m.peek(1);  // peek leaves recency alone
  EXPECT_EQ(m.lru()->first, 1);
  EXPECT_FALSE(m.insert(1, "z"));  // replacing never evicts
  EXPECT_EQ(*m.peek(1), "z");
}

TEST(ByteReaderTest, NeverReadsPastItsSpan) {
  Bytes b;
  append_u32(b, 0xDEADBEEF);
  append_u16(b, 7);
  ByteReader r(b);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  // A refused read must not consume anything: two bytes are left, too few for a u32, and the u16
  // after it still finds its 7.
  EXPECT_FALSE(r.u32());
  EXPECT_EQ(r.u16(), 7u);
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.take(1));
}

TEST(Utf8Test, RejectsMalformedSequences) {
  auto valid = [](std::string_view s) {
    return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_TRUE(valid("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid("\xE2\x82"));          // truncated
}

TEST(FileTest, FaultHookFailsTheChosenCall) {
  testing::TempDir dir;
  auto f = File::open(dir.file("x"), true);
  ASSERT_TRUE(f);
  int writes = 0;
  // The counter lets the first write through and cuts the second one short; other operations get
  // the default action.
  set_fault_hook([&](FileOp op, const std::string&) {
    if (op == FileOp::Write && ++writes == 2) return FaultAction{FaultAction::Kind::ShortWrite};
    return FaultAction{};
  });
  Bytes data(100, 1);
  EXPECT_TRUE(f->write_all_at(0, data));
  auto second = f->write_all_at(100, data);
  // The hook refers to the local counter, so it is removed before the assertion, which could leave
  // the test early.
  set_fault_hook(nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Io);
  // The first write put down 100 bytes and the short one half of its 100, so a failed write can
  // still have lengthened the file.
  EXPECT_EQ(*f->size(), 150u);
}

}  // namespace
}  // namespace tandrel
