// Whole-graph statistics on hand-built graphs.

#include "db/query/analytics.h"

#include <gtest/gtest.h>

#include <string>

#include "query/query_graph.h"

namespace tandrel::testing {
namespace {

using namespace db::query;
constexpr auto Out = EdgeDirection::Outgoing;
constexpr auto In = EdgeDirection::Incoming;
constexpr auto Both = EdgeDirection::Both;

// Expected answers for one graph. The spec in graph lists edges as A>B and lone nodes by name; the
// expected node lists are names in sorted order, separated by spaces, to match what sorted_names
// returns.
struct GraphStats {
  const char* name;
  const char* graph;
  const char* isolated;
  // A leaf for Out has no outgoing edge and a leaf for In no incoming one, so an isolated node
  // counts as both.
  const char* leaves_out;
  const char* leaves_in;
  // Both picks nodes with edges in exactly one direction, however many there are: in "A>B A>B C",
  // A and B qualify with two edges each, while the isolated C does not.
  const char* leaves_both;
  // Twice the edge count over the node count, since each edge adds one out and one in: two edges
  // on three nodes give 4/3.
  double average_degree;
  // Edges over the ordered pairs of distinct nodes, n * (n - 1): the diamond has 4 edges on 4
  // nodes, so 4/12. With fewer than two nodes there are no pairs and the expected value is 0.
  double density;
};

const GraphStats kStats[] = {
    {"empty", "", "", "", "", "", 0.0, 0.0},
    {"one node", "A", "A", "A", "A", "", 0.0, 0.0},
    {"one edge", "A>B", "", "B", "A", "A B", 1.0, 0.5},
    {"self-loop", "A>A", "", "", "", "", 2.0, 0.0},
    {"disconnected pair", "A B", "A B", "A B", "A B", "", 0.0, 0.0},
    {"cycle", "A>B B>A", "", "", "", "", 2.0, 1.0},
    {"parallel edges", "A>B A>B C", "C", "B C", "A C", "A B", 4.0 / 3.0, 2.0 / 6.0},
    {"diamond", "A>B A>C B>D C>D", "", "D", "A", "A D", 2.0, 4.0 / 12.0},
};

TEST(Analytics, DegreeQueriesOnHandBuiltGraphs) {
  for (const auto& c : kStats) {
    SCOPED_TRACE(c.name);
    QueryGraph g(c.graph);
    auto& db = g.db();
    EXPECT_EQ(g.sorted_names(*find_isolated_nodes(db)), c.isolated);
    EXPECT_EQ(g.sorted_names(*find_leaf_nodes(db, Out)), c.leaves_out);
    EXPECT_EQ(g.sorted_names(*find_leaf_nodes(db, In)), c.leaves_in);
    EXPECT_EQ(g.sorted_names(*find_leaf_nodes(db, Both)), c.leaves_both);
    EXPECT_DOUBLE_EQ(*get_average_degree(db), c.average_degree);
    EXPECT_DOUBLE_EQ(get_density(db), c.density);
  }
}

TEST(Analytics, DegreeDistributionCoversEveryNode) {
  QueryGraph g("A>A A>B A>B C>B D");
  // Taken before the query so that the check below compares against whatever building the graph
  // already counted.
  const auto before = g.db().metrics().edge_traversals;
  auto distribution = degree_distribution(g.db());
  ASSERT_TRUE(distribution.ok());
  EXPECT_EQ(g.db().metrics().edge_traversals, before) << "degree queries do not count traversals";
  struct Row {
    // The self-loop on A counts once in each direction, giving in 1 and out 3, hence total 4. D
    // has no edges but must still have an entry, with zeros.
    const char* node;
    std::uint64_t in, out;
  } const rows[] = {{"A", 1, 3}, {"B", 3, 0}, {"C", 0, 1}, {"D", 0, 0}};
  ASSERT_EQ(distribution->total_degree.size(), 4u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.node);
    const NodeId id = g.id(r.node);
    EXPECT_EQ(distribution->in_degree.at(id), r.in);
    EXPECT_EQ(distribution->out_degree.at(id), r.out);
    EXPECT_EQ(distribution->total_degree.at(id), r.in + r.out);
  }

  // A deleted edge or node no longer counts.
  ASSERT_TRUE(g.db().delete_edge(g.edge(2)).ok());
  ASSERT_TRUE(g.db().delete_node(g.id("C")).ok());
  distribution = degree_distribution(g.db());
  ASSERT_TRUE(distribution.ok());
  EXPECT_EQ(distribution->total_degree.size(), 3u);
  // B started with three incoming edges: one went with the deleted edge, another with node C,
  // which leaves a single A>B.
  EXPECT_EQ(distribution->in_degree.at(g.id("B")), 1u);
  EXPECT_EQ(distribution->out_degree.at(g.id("A")), 2u);

  // After a reopen the counts come from lists the rebuild filled; a new edge adds to them.
  g.fixture().reopen();
  g.fixture().add_edge(g.id("D"), g.id("A"));
  distribution = degree_distribution(g.db());
  ASSERT_TRUE(distribution.ok());
  EXPECT_EQ(distribution->total_degree.size(), 3u);
  // The self-loop plus the new edge from D.
  EXPECT_EQ(distribution->in_degree.at(g.id("A")), 2u);
  EXPECT_EQ(distribution->out_degree.at(g.id("A")), 2u);
  EXPECT_EQ(distribution->out_degree.at(g.id("D")), 1u);
  EXPECT_EQ(distribution->total_degree.at(g.id("B")), 1u);
}

TEST(Analytics, HubsSortedByDegreeDescending) {
  // Star centre C with three leaves, plus L1 -> L2.
  QueryGraph g("C>L1 C>L2 C>L3 L1>L2");
  // The minimum is inclusive: L1 and L2 have exactly 2 and are kept, L3 has 1 and is dropped.
  auto hubs = find_hubs(g.db(), 2, DegreeType::Total);
  ASSERT_TRUE(hubs.ok());
  ASSERT_EQ(hubs->size(), 3u);
  EXPECT_EQ(hubs->at(0), std::make_pair(g.id("C"), std::uint64_t{3}));
  // L1 and L2 tie at 2: both present, in either order.
  EXPECT_EQ(g.sorted_names({hubs->at(1).first, hubs->at(2).first}), "L1 L2");
  EXPECT_EQ(hubs->at(1).second, 2u);

  // A minimum of 0 admits every node, even C, which has no incoming edge and so sorts last.
  auto in = find_hubs(g.db(), 0, DegreeType::In);
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(in->size(), 4u);
  EXPECT_EQ(in->front(), std::make_pair(g.id("L2"), std::uint64_t{2}));
  EXPECT_EQ(in->back(), std::make_pair(g.id("C"), std::uint64_t{0}));
  // Not strictly greater, because L1 and L3 tie at one incoming edge.
  for (std::size_t i = 1; i < in->size(); ++i) EXPECT_GE((*in)[i - 1].second, (*in)[i].second);

  auto out = find_hubs(g.db(), 3, DegreeType::Out);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().first, g.id("C"));
  EXPECT_TRUE(find_hubs(g.db(), 4, DegreeType::Total)->empty());
}

TEST(Analytics, CountsByLabelAndType) {
  // Labels and types differing only in case are counted apart, and D carries no label, so it shows
  // up only in the node total.
  QueryGraph g("A>B:T1 B>C:T1 C>A:t1 A>A:T2 D", {{"A", {"Person", "Admin"}}, {"B", {"Person"}}, {"C", {"person"}}});
  auto& db = g.db();
  EXPECT_EQ(count_nodes_by_label(db), (CountMap{{"Person", 2}, {"Admin", 1}, {"person", 1}}));
  EXPECT_EQ(count_nodes_with_label(db, "Person"), 2u);
  EXPECT_EQ(count_nodes_with_label(db, "person"), 1u);
  EXPECT_EQ(count_nodes_with_label(db, "Nobody"), 0u);
  EXPECT_EQ(*count_edges_by_type(db), (CountMap{{"T1", 2}, {"t1", 1}, {"T2", 1}}));
  EXPECT_EQ(*count_edges_with_type(db, "T1"), 2u);
  EXPECT_EQ(*count_edges_with_type(db, "t1"), 1u);
  // The type must match in full; a prefix of T1 and T2 finds nothing.
  EXPECT_EQ(*count_edges_with_type(db, "T"), 0u);
  EXPECT_EQ(get_total_node_count(db), 4u);

  ASSERT_TRUE(db.delete_node(g.id("B")).ok());  // takes both T1 edges with it
  EXPECT_EQ(count_nodes_with_label(db, "Person"), 1u);
  // A type whose last edge is gone drops out of the map instead of staying with a count of zero.
  EXPECT_EQ(*count_edges_by_type(db), (CountMap{{"t1", 1}, {"T2", 1}}));
  EXPECT_EQ(get_total_node_count(db), 3u);

  // Counts come from the indexes, so they survive a reopen unchanged.
  g.fixture().reopen();
  EXPECT_EQ(count_nodes_by_label(g.db()), (CountMap{{"Person", 1}, {"Admin", 1}, {"person", 1}}));
  EXPECT_EQ(*count_edges_by_type(g.db()), (CountMap{{"t1", 1}, {"T2", 1}}));
  EXPECT_EQ(get_total_node_count(g.db()), 3u);
  // Two edges remain on three nodes, 2 / (3 * 2); the self-loop on A is one of them and counts in
  // the numerator.
  EXPECT_DOUBLE_EQ(get_density(g.db()), 2.0 / 6.0);
}

TEST(Analytics, EmptyDatabaseAnswersEmpty) {
  GraphFixture fx;
  EXPECT_TRUE(count_nodes_by_label(fx.db()).empty());
  EXPECT_TRUE(count_edges_by_type(fx.db())->empty());
  EXPECT_EQ(get_total_node_count(fx.db()), 0u);
  // With a minimum of 0 any node would qualify, so an empty result means there are none.
  EXPECT_TRUE(find_hubs(fx.db(), 0, DegreeType::Total)->empty());
  EXPECT_TRUE(degree_distribution(fx.db())->total_degree.empty());
}

}  // namespace
}  // namespace tandrel::testing
