#include "db/core/node_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace tandrel::db {
namespace {

using IdList = std::vector<std::uint64_t>;
using Lists = NodeTable<IdList>;

std::map<NodeId, IdList> contents(const Lists& t) {
  std::map<NodeId, IdList> out;
  t.for_each([&](NodeId id, const IdList& v) { EXPECT_TRUE(out.emplace(id, v).second); });
  return out;
}

// Random changes against an ordered map while the dense limit rises in steps, so ids land in
// blocks, in the map, and in the map first and under the limit later. Includes ids near the
// top of the id space and empty lists, which are present all the same.
TEST(NodeTable, AnswersAsAMapWhereverItsIdsLive) {
  Lists t;
  std::map<NodeId, IdList> model;
  std::mt19937_64 rng(3);
  auto pick = [&]() -> NodeId {
    switch (rng() % 4) {
      case 0: return UINT64_MAX - rng() % 4;
      case 1: return (NodeId(1) << 41) + rng() % 600;
      default: return rng() % 3000;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    if (step % 2000 == 0) t.set_dense_limit(NodeId(step / 2000) * 300);
    const NodeId id = pick();
    switch (rng() % 4) {
      case 0:
      case 1:
        t[id].push_back(std::uint64_t(step));
        model[id].push_back(std::uint64_t(step));
        break;
      case 2: {
        const bool had = model.erase(id) != 0;
        ASSERT_EQ(t.erase(id), had) << "id " << id;
        break;
      }
      case 3: {
        auto it = model.find(id);
        const auto* found = t.find(id);
        ASSERT_EQ(found != nullptr, it != model.end()) << "id " << id;
        if (found) {
          ASSERT_EQ(*found, it->second);
        }
        if (it == model.end() && rng() % 2) {
          t[id];
          model[id];
        }
        break;
      }
    }
    ASSERT_EQ(t.size(), model.size());
  }
  EXPECT_EQ(contents(t), model);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.find(5), nullptr);
}

// The traversal keeps pointers to neighbour lists while it adds others.
TEST(NodeTable, ValuesStayPutAsTheTableGrows) {
  Lists t;
  t.set_dense_limit(100000);
  t[3].push_back(30);
  t[NodeId(1) << 50].push_back(50);
  const auto* low = t.find(3);
  const auto* far = t.find(NodeId(1) << 50);
  for (NodeId id = 4; id < 100000; id += 7) t[id].push_back(id);
  EXPECT_EQ(t.find(3), low);
  EXPECT_EQ(t.find(NodeId(1) << 50), far);
  EXPECT_EQ(*low, IdList{30});
}

}  // namespace
}  // namespace tandrel::db
