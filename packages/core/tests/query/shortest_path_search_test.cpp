// shortest_path searches from both ends; it must return exactly the path of the plain
// breadth-first search (first discovery in queue order, then neighbour-list order), which
// these tests run beside it on graphs full of equally short paths.

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "query_graph.h"
#include "support/graph_fixture.h"

namespace tandrel::testing {
namespace {

// The plain search, written from its description over the public neighbour lists.
std::optional<std::vector<NodeId>> plain_search(db::GraphDB& db, NodeId start, NodeId end) {
  if (start == end) return std::vector<NodeId>{start};
  std::unordered_set<NodeId> visited{start};
  std::unordered_map<NodeId, NodeId> parent;
  std::deque<NodeId> queue{start};
  while (!queue.empty()) {
    NodeId n = queue.front();
    queue.pop_front();
    auto neighbors = db.get_neighbors(n);
    EXPECT_TRUE(neighbors) << "neighbours of " << n;
    if (!neighbors) return std::nullopt;
    for (NodeId m : *neighbors) {
      if (!visited.insert(m).second) continue;
      parent[m] = n;
      queue.push_back(m);
      if (m != end) continue;
      std::vector<NodeId> path{end};
      for (auto it = parent.find(end); it != parent.end(); it = parent.find(it->second)) path.push_back(it->second);
      return std::vector<NodeId>(path.rbegin(), path.rend());
    }
  }
  return std::nullopt;
}

// An edge added inside the building transaction.
void link(db::GraphDB& db, NodeId from, NodeId to) {
  Edge edge;
  edge.source_node_id = from;
  edge.target_node_id = to;
  edge.type_name = "LINKS";
  auto added = db.add_edge_internal(std::move(edge));
  ASSERT_TRUE(added.ok()) << added.error().display();
}

struct Shape {
  const char* name;
  int nodes;
  // Adds the edges of the shape over node ids 1..nodes.
  void (*build)(db::GraphDB&, std::mt19937&, int nodes);
};

const Shape kShapes[] = {
    // Sparse and random, with parallel edges and self-loops.
    {"random", 80,
     [](db::GraphDB& g, std::mt19937& rng, int n) {
       for (int i = 0; i < 3 * n; ++i) link(g, 1 + rng() % n, 1 + rng() % n);
     }},
    // Layers of six, each node linked to several of the next layer and some beyond: many
    // shortest paths of equal length, so only the tie-breaking decides.
    {"layered", 60,
     [](db::GraphDB& g, std::mt19937& rng, int n) {
       for (int v = 1; v <= n; ++v) {
         const int layer = (v - 1) / 6;
         for (int k = 0; k < 4; ++k) {
           const int target = (layer + 1) * 6 + 1 + static_cast<int>(rng() % 6);
           if (target <= n) link(g, v, target);
         }
         if (rng() % 5 == 0) link(g, v, 1 + static_cast<int>(rng() % n));
       }
     }},
    // A hub fan-out with back edges: a wide forward frontier meets a narrow backward one.
    {"hub", 70,
     [](db::GraphDB& g, std::mt19937& rng, int n) {
       for (int v = 2; v <= n; ++v) link(g, 1, v);
       for (int i = 0; i < n; ++i) link(g, 2 + rng() % (n - 1), 2 + rng() % (n - 1));
     }},
};

void expect_same_paths(GraphFixture& g, int nodes) {
  for (NodeId a = 1; a <= static_cast<NodeId>(nodes); a += 7) {
    for (NodeId b = 1; b <= static_cast<NodeId>(nodes); ++b) {
      auto want = plain_search(g.db(), a, b);
      auto got = g->shortest_path(a, b, std::nullopt);
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_EQ(got->has_value(), want.has_value()) << a << " -> " << b;
      if (want) {
        EXPECT_EQ(**got, *want) << a << " -> " << b;
      }
    }
  }
}

TEST(ShortestPathSearch, ReturnsThePathOfThePlainSearchInChainAndRecordOrder) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    GraphFixture g;
    std::mt19937 rng(7);
    in_transaction(g.db(), [&] {
      for (int i = 0; i < shape.nodes; ++i) ASSERT_TRUE(g->add_node_internal(Node{}).ok());
      shape.build(g.db(), rng, shape.nodes);
    });
    // Neighbour lists in chain order (newest edge first), filled by walks.
    expect_same_paths(g, shape.nodes);
    // After a reopen the rebuild fills them in record order.
    g.reopen();
    expect_same_paths(g, shape.nodes);
  }
}

TEST(ShortestPathSearch, MissingEndsKeepThePlainSearchAnswers) {
  GraphFixture g;
  const NodeId a = g.add_node();
  const NodeId b = g.add_node();
  const NodeId c = g.add_node();
  g.add_edge(a, b);
  g.add_edge(b, c);
  // A missing start fails with the not-found error of its first lookup.
  auto missing_start = g->shortest_path(99, a, std::nullopt);
  ASSERT_FALSE(missing_start);
  EXPECT_EQ(missing_start.error().kind(), ErrorKind::NotFound);
  // A missing end is simply unreachable.
  auto missing_end = g->shortest_path(a, 99, std::nullopt);
  ASSERT_TRUE(missing_end);
  EXPECT_FALSE(missing_end->has_value());
  // An end that nothing leads to, and a start that leads nowhere.
  auto unreachable = g->shortest_path(c, a, std::nullopt);
  ASSERT_TRUE(unreachable);
  EXPECT_FALSE(unreachable->has_value());
  auto direct = g->shortest_path(a, b, std::nullopt);
  ASSERT_TRUE(direct && direct->has_value());
  EXPECT_EQ(**direct, (std::vector<NodeId>{a, b}));
}

}  // namespace
}  // namespace tandrel::testing
