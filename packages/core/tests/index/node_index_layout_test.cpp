// The node index keeps nearly dense ids in a table and far ids in an ordered map; these tests
// drive both halves and the moves between them against a plain ordered map.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "index/btree.h"

namespace tandrel::index {
namespace {

using Model = std::map<NodeId, RecordPointer>;

RecordPointer pointer_for(NodeId id, std::uint32_t salt) {
  return RecordPointer{static_cast<PageId>(id * 7 + salt), static_cast<std::uint16_t>(id % 97),
                       static_cast<std::uint16_t>(salt)};
}

std::vector<BTreeIndex::Entry> model_range(const Model& m, NodeId start, NodeId end) {
  std::vector<BTreeIndex::Entry> out;
  if (end < start) return out;
  for (auto it = m.lower_bound(start); it != m.end() && it->first <= end; ++it) out.push_back(*it);
  return out;
}

bool same_entries(const std::vector<BTreeIndex::Entry>& a, const std::vector<BTreeIndex::Entry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || a[i].second.page_id != b[i].second.page_id ||
        a[i].second.slot_index != b[i].second.slot_index || a[i].second.byte_offset != b[i].second.byte_offset) {
      return false;
    }
  }
  return true;
}

void expect_matches(const BTreeIndex& index, const Model& model, const std::vector<NodeId>& probes) {
  ASSERT_EQ(index.size(), model.size());
  const auto all = model_range(model, 0, UINT64_MAX);
  EXPECT_TRUE(same_entries(index.iter(), all));
  if (model.empty()) {
    EXPECT_FALSE(index.first_id().has_value());
    EXPECT_FALSE(index.last_id().has_value());
  } else {
    EXPECT_EQ(index.first_id(), model.begin()->first);
    EXPECT_EQ(index.last_id(), model.rbegin()->first);
  }
  for (NodeId id : probes) {
    SCOPED_TRACE(id);
    auto found = model.find(id);
    auto got = index.get(id);
    ASSERT_EQ(got.has_value(), found != model.end());
    EXPECT_EQ(index.contains(id), found != model.end());
    if (got) {
      EXPECT_EQ(got->page_id, found->second.page_id);
    }
    // The unlocked peek sees the table half only, and there the same entries.
    if (auto peeked = index.peek_dense(id)) {
      ASSERT_TRUE(got);
      EXPECT_EQ(peeked->page_id, got->page_id);
    } else if (id < index.dense_limit()) {
      EXPECT_FALSE(got);
    }
    EXPECT_TRUE(same_entries(index.range(id / 2, id + 3), model_range(model, id / 2, id + 3)));
    EXPECT_TRUE(same_entries(index.range_from(id), model_range(model, id, UINT64_MAX)));
    EXPECT_TRUE(same_entries(index.range_to(id), model_range(model, 0, id)));
  }
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(5), model.size() + 2}) {
    std::vector<BTreeIndex::Entry> first(all.begin(), all.begin() + std::min(n, all.size()));
    std::vector<BTreeIndex::Entry> last(all.rbegin(), all.rbegin() + std::min(n, all.size()));
    EXPECT_TRUE(same_entries(index.first_n(n), first));
    EXPECT_TRUE(same_entries(index.last_n(n), last));
  }
}

struct IdSource {
  const char* name;
  NodeId (*draw)(std::mt19937_64&, NodeId step);
};

const IdSource kSources[] = {
    // What a file holds: ascending ids from 1, with some deletions.
    {"ascending", [](std::mt19937_64&, NodeId step) { return step + 1; }},
    // Ids scattered over the whole range: all of them stay in the ordered map.
    {"scattered", [](std::mt19937_64& rng, NodeId) { return NodeId(rng()); }},
    // Mostly dense with a few far ids that the table must grow over later or never.
    {"mixed",
     [](std::mt19937_64& rng, NodeId step) {
       switch (rng() % 8) {
         case 0: return NodeId(rng() % 4'000'000);
         case 1: return UINT64_MAX - rng() % 3;
         default: return NodeId(step * 3 + rng() % 5);
       }
     }},
    // Ids just past the table: each one grows it a little.
    {"stride", [](std::mt19937_64&, NodeId step) { return NodeId(70'000 + step * 5); }},
};

TEST(NodeIndexLayout, AgreesWithAnOrderedMapUnderInsertsRemovesAndReplacements) {
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    std::mt19937_64 rng(1234);
    BTreeIndex index;
    Model model;
    std::vector<NodeId> seen;
    for (NodeId step = 0; step < 3000; ++step) {
      const NodeId id = source.draw(rng, step);
      const auto p = pointer_for(id, static_cast<std::uint32_t>(step));
      index.insert(id, p);
      model.insert_or_assign(id, p);
      seen.push_back(id);
      if (rng() % 4 == 0) {
        const NodeId victim = seen[rng() % seen.size()];
        EXPECT_EQ(index.remove(victim), model.erase(victim) == 1);
      }
    }
    std::vector<NodeId> probes = {0, 1, 2, 65'535, 65'536, 69'999, 70'000, UINT64_MAX, UINT64_MAX - 1};
    for (int i = 0; i < 12; ++i) probes.push_back(seen[rng() % seen.size()]);
    expect_matches(index, model, probes);

    // The persisted form lists every entry once, ascending, whichever half holds it.
    auto back = BTreeIndex::deserialize(index.serialize());
    ASSERT_TRUE(back);
    expect_matches(*back.value(), model, probes);

    index.clear();
    model.clear();
    expect_matches(index, model, {0, 1, 5});
    index.insert(3, pointer_for(3, 1));
    model.insert_or_assign(3, pointer_for(3, 1));
    expect_matches(index, model, {2, 3, 4});
  }
}

TEST(NodeIndexLayout, FarIdsMoveIntoTheTableWhenTheIdsBelowFillIn) {
  BTreeIndex index;
  Model model;
  // A far id first: the table must not grow to it for a single entry.
  index.insert(80'000, pointer_for(80'000, 1));
  model.insert_or_assign(80'000, pointer_for(80'000, 1));
  for (NodeId id = 1; id <= 10'000; ++id) {
    index.insert(id, pointer_for(id, 2));
    model.insert_or_assign(id, pointer_for(id, 2));
  }
  // Ascending inserts now reach past the far id; it must be found once, in order.
  for (NodeId id = 10'001; id <= 81'000; id += 1) {
    index.insert(id, pointer_for(id, 3));
    model.insert_or_assign(id, pointer_for(id, 3));
  }
  expect_matches(index, model, {80'000, 81'001});
  EXPECT_TRUE(index.remove(80'000));
  EXPECT_FALSE(index.remove(80'000));
  model.erase(80'000);
  expect_matches(index, model, {80'000});
}

}  // namespace
}  // namespace tandrel::index
