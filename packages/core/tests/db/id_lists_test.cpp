#include "db/core/id_lists.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace tandrel::db {
namespace {

using Model = std::map<NodeId, std::vector<std::uint64_t>>;

Model contents(const IdLists& lists) {
  Model out;
  lists.for_each([&](NodeId id, IdListView list) { EXPECT_TRUE(out.emplace(id, list.to_vector()).second); });
  return out;
}

// Lists a rebuild laid out in one buffer, then random changes against a map of vectors: lists
// grow out of the buffer into pooled blocks, widen when an id passes 32 bits, shrink, empty and
// go. Far ids put some lists in the table's map rather than its blocks.
TEST(IdLists, AnswersAsAMapOfVectors) {
  for (bool wide_build : {false, true}) {
    SCOPED_TRACE(wide_build ? "built wide" : "built narrow");
    IdLists lists;
    lists.set_dense_limit(2000);
    Model model;
    std::mt19937_64 rng(5);
    auto value = [&]() -> std::uint64_t {
      return rng() % 8 == 0 ? (std::uint64_t(1) << 32) + rng() % 5 : rng() % 50;
    };

    HugeVector<std::uint32_t> counts(300, 0);
    for (auto& n : counts) n = std::uint32_t(rng() % 4 == 0 ? 0 : rng() % 9);
    std::uint64_t* wide = wide_build ? lists.build_wide(counts) : nullptr;
    std::uint32_t* narrow = wide_build ? nullptr : lists.build_narrow(counts);
    std::size_t at = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
      for (std::uint32_t i = 0; i < counts[k]; ++i, ++at) {
        const std::uint64_t v = wide_build ? value() : rng() % 50;
        if (wide) wide[at] = v;
        else narrow[at] = std::uint32_t(v);
        model[k].push_back(v);
      }
    }
    ASSERT_EQ(contents(lists), model);

    auto pick = [&]() -> NodeId { return rng() % 5 == 0 ? (NodeId(1) << 45) + rng() % 40 : rng() % 400; };
    for (int step = 0; step < 20000; ++step) {
      const NodeId id = pick();
      switch (rng() % 7) {
        case 0:
        case 1: {
          const std::uint64_t v = value();
          lists.append(id, v);
          model[id].push_back(v);
          break;
        }
        case 2: {
          const std::uint64_t v = value();
          const bool had = model.count(id) != 0;
          ASSERT_EQ(lists.append_if_present(id, v), had);
          if (had) model[id].push_back(v);
          break;
        }
        case 3: {
          std::vector<std::uint64_t> ids(rng() % 12);
          for (auto& v : ids) v = value();
          lists.assign(id, ids);
          model[id] = ids;
          break;
        }
        case 4: {
          const std::uint64_t v = value();
          lists.remove_value(id, v);
          if (auto it = model.find(id); it != model.end()) std::erase(it->second, v);
          break;
        }
        case 5:
          ASSERT_EQ(lists.erase(id), model.erase(id) != 0);
          break;
        case 6: {
          std::vector<std::uint64_t> ids(rng() % 20);
          for (auto& v : ids) v = value();
          lists.extend(id, ids);
          model[id].insert(model[id].end(), ids.begin(), ids.end());
          break;
        }
      }
      const auto found = lists.find(id);
      auto it = model.find(id);
      ASSERT_EQ(found.has_value(), it != model.end()) << "id " << id;
      if (found) {
        ASSERT_EQ(found->to_vector(), it->second) << "id " << id;
      }
      ASSERT_EQ(lists.size(), model.size());
    }
    EXPECT_EQ(contents(lists), model);
    lists.clear();
    EXPECT_TRUE(lists.empty());
    EXPECT_FALSE(lists.find(3).has_value());
  }
}

// The traversal keeps views of lists while it adds and grows others.
TEST(IdLists, ViewsStayValidWhileOtherListsChange) {
  IdLists lists;
  lists.set_dense_limit(100000);
  HugeVector<std::uint32_t> counts{0, 2};
  std::uint32_t* built = lists.build_narrow(counts);
  built[0] = 7;
  built[1] = 8;
  lists.assign(2, std::vector<std::uint64_t>{(std::uint64_t(1) << 40), 3});
  const IdListView in_buffer = *lists.find(1);
  const IdListView pooled = *lists.find(2);
  for (NodeId id = 3; id < 100000; id += 7) {
    for (int i = 0; i < 5; ++i) lists.append(id, id + std::uint64_t(i));
  }
  // A hub's list outgrows the pool's blocks and lives on the heap until the table clears.
  for (std::uint64_t i = 0; i < 5000; ++i) lists.append(5, i);
  EXPECT_EQ(lists.find(5)->size(), 5000u);
  EXPECT_EQ(in_buffer.to_vector(), (std::vector<std::uint64_t>{7, 8}));
  EXPECT_EQ(pooled.to_vector(), (std::vector<std::uint64_t>{std::uint64_t(1) << 40, 3}));
}

}  // namespace
}  // namespace tandrel::db
