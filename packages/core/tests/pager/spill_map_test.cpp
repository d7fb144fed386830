/*
 * Runs tables of put and erase steps against a SpillMap and checks that it keeps the last frame
 * put for a page, and lists pages by ascending id whatever the order of the puts.
 */
#include "pager/spill_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel::pager {
namespace {

TEST(SpillMap, KeepsTheNewestFramePerPage) {
  struct Step {
    PageId id;
    std::uint32_t frame;  // 0 erases
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<PageId> pages;
    std::vector<std::uint32_t> frames;  // of `pages`
  };
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"newest frame wins", {{7, 1}, {3, 2}, {7, 5}}, {3, 7}, {2, 5}},
      {"erased page", {{7, 1}, {3, 2}, {7, 0}}, {3}, {2}},
      {"erasing a page without a frame", {{2, 1}, {9, 0}, {100000, 0}}, {2}, {1}},
      {"far page ids", {{0, 4}, {200000, 3}}, {0, 200000}, {4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpillMap map;
    for (const Step& s : c.steps) {
      if (s.frame == 0) map.erase(s.id);
      else map.put(s.id, s.frame);
    }
    // Putting 7, 3, then 7 again must list {3, 7} with frames {2, 5}.
    EXPECT_EQ(map.pages(), c.pages);
    EXPECT_EQ(map.size(), c.pages.size());
    for (std::size_t i = 0; i < c.pages.size(); ++i) EXPECT_EQ(map.frame(c.pages[i]), c.frames[i]);
    // No case stores this id; in the last one it falls between the stored 0 and 200000.
    EXPECT_FALSE(map.contains(12345));
    map.clear();
    EXPECT_TRUE(map.empty());
    for (PageId id : c.pages) EXPECT_FALSE(map.contains(id));
  }
}

}  // namespace
}  // namespace tandrel::pager
