#include "util/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/list_pool.h"

namespace tandrel {
namespace {

bool aligned(const void* p, std::size_t align) { return reinterpret_cast<std::uintptr_t>(p) % align == 0; }

// Pieces of every size class the tables ask for, including one larger than any chunk, each
// filled with its own byte: a piece that overlapped another, or memory that was not writable,
// shows as a wrong byte. The same again after a release, which must leave the arena usable.
TEST(HugeArena, HandsOutAlignedPiecesThatDoNotOverlap) {
  struct Case {
    std::size_t bytes;
    std::size_t align;
  };
  const std::vector<Case> cases = {{1, 1}, {24, 8}, {8192, 64}, {40, 16}, {(std::size_t(3) << 20) + 5, 4096},
                                   {10240, 8}, {64, 64}};
  HugeArena arena;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<std::uint8_t*, std::size_t>> pieces;
    for (int repeat = 0; repeat < 40; ++repeat) {
      for (const Case& c : cases) {
        auto* p = static_cast<std::uint8_t*>(arena.take(c.bytes, c.align));
        ASSERT_TRUE(aligned(p, c.align)) << c.bytes;
        std::memset(p, int(pieces.size() % 251), c.bytes);
        pieces.emplace_back(p, c.bytes);
      }
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto [p, n] = pieces[i];
      for (std::size_t at : {std::size_t(0), n / 2, n - 1}) ASSERT_EQ(p[at], i % 251) << "piece " << i;
    }
    arena.release();
  }
}

// A table grows through the size from which it is mapped, and back under it.
TEST(HugePageAllocator, ContentsSurviveGrowthAcrossTheMappedSize) {
  HugeVector<std::uint64_t> v;
  const std::size_t past = 3 * HugePageAllocator<std::uint64_t>::kHugeFrom / sizeof(std::uint64_t);
  for (std::uint64_t i = 0; i < past; ++i) v.push_back(i * 3);
  ASSERT_TRUE(aligned(v.data(), kHugeBlockSize));
  HugeVector<std::uint64_t> copy = v;
  v.resize(10);
  v.shrink_to_fit();
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_EQ(v[i], i * 3);
  for (std::uint64_t i = 0; i < past; ++i) ASSERT_EQ(copy[i], i * 3);
}

TEST(ListPool, AFreedBlockServesTheNextListOfItsSize) {
  ListPool pool;
  void* a = pool.allocate(24);  // the 24-byte class: 17 to 24 bytes
  void* b = pool.allocate(64);  // the 64-byte class: 49 to 64 bytes
  pool.deallocate(a, 24);
  EXPECT_EQ(pool.allocate(17), a);
  EXPECT_NE(pool.allocate(24), a);  // taken again
  pool.deallocate(b, 64);
  EXPECT_NE(pool.allocate(48), b);  // another class
  EXPECT_EQ(pool.allocate(49), b);
  void* big = pool.allocate(100000);  // past the largest class: the heap
  std::memset(big, 1, 100000);
  pool.deallocate(big, 100000);
  pool.clear();
  EXPECT_NE(pool.allocate(24), nullptr);
}

// Lists are copied out of their tables as query results: a copy must not depend on the pool,
// which the table gives back whole when it is cleared. A move keeps it.
TEST(ListAllocator, CopiesGoToTheHeapAndMovesKeepThePool) {
  using List = std::vector<std::uint64_t, ListAllocator<std::uint64_t>>;
  ListPool pool;
  List pooled{ListAllocator<std::uint64_t>(&pool)};
  for (std::uint64_t i = 0; i < 100; ++i) pooled.push_back(i);

  List copy = pooled;
  EXPECT_EQ(copy.get_allocator().pool, nullptr);
  List assigned{ListAllocator<std::uint64_t>(&pool)};
  assigned = copy;  // copy assignment keeps the target's own memory
  EXPECT_EQ(assigned.get_allocator().pool, &pool);
  List moved = std::move(pooled);
  EXPECT_EQ(moved.get_allocator().pool, &pool);
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(assigned, copy);
}

}  // namespace
}  // namespace tandrel
