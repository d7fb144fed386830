#include "pager/page_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "pager/pager.h"

namespace tandrel::pager {
namespace {

// More frames than one 2 MiB block holds, so that a second block is mapped.
constexpr std::size_t kFrames = 300;

TEST(PageFrames, FramesNeverOverlapAndAGivenFrameIsTakenAgain) {
  PageFrames frames(kPageSize);
  std::vector<std::uint8_t*> taken;
  for (std::size_t i = 0; i < kFrames; ++i) {
    std::uint8_t* frame = frames.take();
    ASSERT_NE(frame, nullptr);
    std::fill(frame, frame + kPageSize, std::uint8_t(i));  // the whole frame is writable
    taken.push_back(frame);
  }
  std::vector<std::uint8_t*> sorted = taken;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_GE(sorted[i] - sorted[i - 1], std::ptrdiff_t(kPageSize));
  for (std::size_t i = 0; i < kFrames; ++i) EXPECT_EQ(taken[i][kPageSize - 1], std::uint8_t(i));

  frames.give(taken[7]);
  frames.give(taken[200]);
  EXPECT_EQ(frames.take(), taken[200]);
  EXPECT_EQ(frames.take(), taken[7]);
}

TEST(PageFrames, PageBuffersReturnTheirFramesWhereverTheyMove) {
  PageFrames frames(kPageSize);
  const FrameAllocator<std::uint8_t> alloc(&frames);
  std::uint8_t* first = nullptr;
  {
    PageBytes a(kPageSize, 1, alloc);
    first = a.data();
    PageBytes copy = a;  // a second frame from the same pool
    EXPECT_NE(copy.data(), first);
    PageBytes moved = std::move(a);
    EXPECT_EQ(moved.data(), first);
    PageBytes other;  // a default allocator: heap memory
    other = std::move(moved);
    EXPECT_EQ(other.data(), first);
    EXPECT_EQ(other.get_allocator(), alloc);
    PageBytes small(16, 0, alloc);  // not a page: heap memory
    EXPECT_EQ(small.size(), 16u);
  }
  // Both frames are back in the pool.
  std::set<std::uint8_t*> again{frames.take(), frames.take()};
  EXPECT_TRUE(again.count(first));
}

}  // namespace
}  // namespace tandrel::pager
