#pragma once
// Stable sort of 64-bit words by their high 32 bits (a key) only, keeping words of equal key in
// the order they came. A bulk edge load gathers (node, edge) pairs this way and turns them into
// per-node lists: sorted by node, the lists are then filled one after another instead of at
// random. Least-significant digit first, in passes of at most 11 bits over the keys' range, so
// each pass scatters into a few thousand runs that stay in the cache.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tandrel {

inline void sort_by_high_word(std::vector<std::uint64_t>& words, std::vector<std::uint64_t>& scratch) {
  if (words.size() < 2) return;
  std::uint32_t low = UINT32_MAX;
  std::uint32_t high = 0;
  for (std::uint64_t w : words) {
    const auto key = std::uint32_t(w >> 32);
    low = std::min(low, key);
    high = std::max(high, key);
  }
  const int bits = std::bit_width(high - low);
  if (bits == 0) return;
  const int passes = (bits + 10) / 11;
  const int digit = (bits + passes - 1) / passes;
  const std::uint32_t mask = (std::uint32_t(1) << digit) - 1;
  scratch.resize(words.size());
  std::vector<std::size_t> starts(std::size_t(mask) + 1);
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * digit;
    auto bucket = [&](std::uint64_t w) { return ((std::uint32_t(w >> 32) - low) >> shift) & mask; };
    std::fill(starts.begin(), starts.end(), 0);
    for (std::uint64_t w : words) ++starts[bucket(w)];
    std::size_t at = 0;
    for (std::size_t& s : starts) at += std::exchange(s, at);
    for (std::uint64_t w : words) scratch[starts[bucket(w)]++] = w;
    words.swap(scratch);
  }
}

}  // namespace tandrel
