#include "util/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tandrel {
namespace {

struct SortCase {
  const char* name;
  std::size_t count;
  std::uint64_t key_low;
  std::uint64_t key_span;  // keys drawn from [key_low, key_low + key_span]
};

// Spans of one, two and three digits, keys far from zero, and all keys equal.
const SortCase kSortCases[] = {
    {"nothing", 0, 0, 10},
    {"one word", 1, 5, 0},
    {"one key", 500, 77, 0},
    {"keys in one digit", 3000, 0, 1000},
    {"keys in two digits", 5000, 1000000, 3000000},
    {"keys in three digits", 5000, 0, UINT32_MAX},
    {"keys near the top", 2000, UINT32_MAX - 40, 40},
};

TEST(RadixSort, OrdersByKeyAndKeepsTheOrderOfEqualKeys) {
  std::mt19937_64 rng(11);
  for (const SortCase& c : kSortCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> words;
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::uint64_t key = c.key_low + (c.key_span == 0 ? 0 : rng() % (c.key_span + 1));
      // The low word counts up, so a stable order is the one that keeps it ascending per key.
      words.push_back(key << 32 | (i & UINT32_MAX));
    }
    std::vector<std::uint64_t> expected = words;
    std::stable_sort(expected.begin(), expected.end(), [](std::uint64_t a, std::uint64_t b) { return a >> 32 < b >> 32; });
    std::vector<std::uint64_t> scratch;
    sort_by_high_word(words, scratch);
    EXPECT_EQ(words, expected);
  }
}

}  // namespace
}  // namespace tandrel
