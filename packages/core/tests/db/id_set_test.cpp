/*
 * Applies the same edits to an IdSet and a std::set and requires matching return values, sizes,
 * order and membership. Erasure targets come from the std::set, and the fixed seed makes each case
 * replay the same edits. A second test checks equality between sets filled in opposite orders.
 */
#include "db/core/id_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace tandrel::db {
namespace {

// A size mismatch returns from this helper only, so a caller that must stop wraps the call in
// ASSERT_NO_FATAL_FAILURE.
void expect_same(const IdSet& got, const std::set<NodeId>& want) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.empty(), want.empty());
  EXPECT_EQ(got.to_vector(), std::vector<NodeId>(want.begin(), want.end()));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
}

// Random inserts and erasures against an ordered-set oracle, over id ranges that keep chunks
// splitting and emptying: narrow ranges collide often, wide ones mostly append.
TEST(IdSet, MatchesAnOrderedSetUnderRandomEdits) {
  struct Case {
    const char* name;
    NodeId range;
    int steps;
    int erase_percent;
    bool ascending;
  };
  const Case cases[] = {
      {"dense_collisions", 3000, 40000, 40, false},
      {"wide_random", 1u << 30, 20000, 20, false},
      {"ascending_appends_then_erasures", 0, 10000, 30, true},
      {"mostly_erasing", 2500, 30000, 70, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    IdSet got;
    std::set<NodeId> want;
    NodeId next = 1;
    for (int step = 0; step < c.steps; ++step) {
      // An empty set turns the step into an insert, which keeps the modulo by want.size() below
      // from dividing by zero.
      const bool erase = int(rng() % 100) < c.erase_percent && !want.empty();
      if (erase) {
        // Half the erasures name an id held, half one that may not be.
        NodeId id = rng() % 2 ? *std::next(want.begin(), std::ptrdiff_t(rng() % want.size()))
                              : NodeId(rng() % (c.range ? c.range : next + 1));
        ASSERT_EQ(got.erase(id), want.erase(id));
      } else {
        // Ascending ids are never reused, so each of these inserts must return true.
        const NodeId id = c.ascending ? next++ : NodeId(rng() % c.range);
        ASSERT_EQ(got.insert(id), want.insert(id).second);
      }
      if (step % 997 == 0) ASSERT_NO_FATAL_FAILURE(expect_same(got, want));
    }
    expect_same(got, want);
    for (NodeId probe = 0; probe < 3000; ++probe) ASSERT_EQ(got.contains(probe), want.count(probe) == 1);
    got.clear();
    expect_same(got, {});
  }
}

TEST(IdSet, EqualityFollowsContentsNotChunking) {
  IdSet appended;
  for (NodeId id = 1; id <= 5000; ++id) appended.insert(id);
  IdSet scattered;
  for (NodeId id = 5000; id >= 1; --id) scattered.insert(id);
  EXPECT_EQ(appended, scattered);
  scattered.erase(2500);
  EXPECT_FALSE(appended == scattered);
  // The repeated 3 must collapse and the order given must not matter.
  EXPECT_EQ(IdSet({3, 1, 2, 3}), IdSet({1, 2, 3}));
}

}  // namespace
}  // namespace tandrel::db
