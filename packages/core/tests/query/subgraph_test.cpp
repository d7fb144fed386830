// Subgraph extraction: bounded expansion and induced subgraphs on hand-built graphs.

#include "db/query/subgraph.h"

#include <gtest/gtest.h>

#include <string>

#include "query/query_graph.h"

namespace tandrel::testing {
namespace {

using db::query::EdgeTypeFilter;
using db::query::Subgraph;
using Filter = std::optional<EdgeTypeFilter>;

// "nodes: A B / edges: e1 / boundary: B"
std::string text(const QueryGraph& g, const Subgraph& s) {
  // Lists are shown in the order returned, so the expected texts also fix that order. An empty
  // list leaves nothing after its colon, hence the double spaces in some of them.
  std::vector<NodeId> nodes;
  for (const auto& n : s.nodes) nodes.push_back(n.id);
  std::vector<EdgeId> edges;
  for (const auto& e : s.edges) edges.push_back(e.id);
  return "nodes: " + g.names(nodes) + " / edges: " + g.edge_names(edges) + " / boundary: " + g.names(s.boundary_nodes);
}

// Edges are named by creation order: e1 is A>B, e2 is B>C and e3 is C>D.
const char* kChain = "A>B B>C C>D";

// A boundary node is a kept node with an accepted edge to a node left out. From A at depth 1, B is
// kept but e2 leads on to C, so B is marked. An edge the filter rejects marks nothing, as the
// typed cases show.
TEST(ExtractSubgraph, ExpandsToDepthAndMarksCuts) {
  struct Case {
    const char* name;
    const char* graph;
    const char* starts;
    // Counts hops from the nearest start; 0 keeps the starts alone, together with the edges among
    // them.
    std::uint64_t depth;
    Filter filter;
    const char* expected;
  } const cases[] = {
      {"no starts", "", "", 3, std::nullopt, "nodes:  / edges:  / boundary: "},
      {"depth 1", kChain, "A", 1, std::nullopt, "nodes: A B / edges: e1 / boundary: B"},
      {"depth 0", kChain, "A", 0, std::nullopt, "nodes: A / edges:  / boundary: A"},
      {"two starts at depth 0", kChain, "A C", 0, std::nullopt, "nodes: A C / edges:  / boundary: A C"},
      {"edges among starts at depth 0", kChain, "B A", 0, std::nullopt, "nodes: A B / edges: e1 / boundary: B"},
      {"duplicate starts", kChain, "A A", 1, std::nullopt, "nodes: A B / edges: e1 / boundary: B"},
      {"whole chain", kChain, "A", 9, std::nullopt, "nodes: A B C D / edges: e1 e2 e3 / boundary: "},
      {"incoming from the end", kChain, "D", 5, EdgeTypeFilter{{}, EdgeDirection::Incoming},
       "nodes: A B C D / edges: e1 e2 e3 / boundary: "},
      {"both directions from the middle", kChain, "B", 1, EdgeTypeFilter{{}, EdgeDirection::Both},
       "nodes: A B C / edges: e1 e2 / boundary: C"},
      {"filter excluding every edge", kChain, "A", 5, EdgeTypeFilter{{"NONE"}, EdgeDirection::Outgoing},
       "nodes: A / edges:  / boundary: "},
      {"typed edges", "A>B:T1 A>C:T2 C>D:T2", "A", 5, EdgeTypeFilter{{"T2"}, EdgeDirection::Outgoing},
       "nodes: A C D / edges: e2 e3 / boundary: "},
      // The node at the depth limit is still expanded: its edge back to a visited node counts.
      {"edge back from the last level", "A>B B>A B>C", "A", 1, std::nullopt,
       "nodes: A B / edges: e1 e2 / boundary: B"},
      {"cycle", "A>B B>A", "A", 5, std::nullopt, "nodes: A B / edges: e1 e2 / boundary: "},
      {"self-loop", "A>A A>B", "A", 0, std::nullopt, "nodes: A / edges: e1 / boundary: A"},
      {"parallel edges", "A>B A>B", "A", 1, std::nullopt, "nodes: A B / edges: e1 e2 / boundary: "},
      {"diamond", "A>B A>C B>D C>D", "A", 1, std::nullopt, "nodes: A B C / edges: e1 e2 / boundary: B C"},
  };
  // Each case builds its own graph, so the edge names start again at e1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryGraph g(c.graph);
    auto result = db::query::extract_subgraph(g.db(), g.ids(c.starts), c.depth, c.filter);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(text(g, *result), c.expected);
  }
}

// Checks what the text form cannot show: that whole records are copied, and how many edge visits
// the expansion costs.
TEST(ExtractSubgraph, CopiesFullRecordsAndCountsWalkedEdges) {
  // B gets a label and a property so that a copy carrying just the id would fail the comparison
  // below.
  QueryGraph g(kChain, {{"B", {"Mid"}}}, {{"B", props({{"k", PropertyValue::Int(3)}})}});
  // Taken as a difference because building the graph may already have moved the counter.
  const auto before = g.db().metrics().edge_traversals;
  auto result = db::query::extract_subgraph(g.db(), g.ids("B"), 1, EdgeTypeFilter{{}, EdgeDirection::Both});
  ASSERT_TRUE(result.ok());
  // B walks e2 out and e1 in; A walks e1 out; C walks e3 out and e2 in.
  EXPECT_EQ(g.db().metrics().edge_traversals, before + 5);
  // Although e1 and e2 are each walked from both ends they appear once, and e3 is walked but
  // dropped because D lies outside.
  ASSERT_EQ(result->nodes.size(), 3u);
  // B is second because nodes come in id order, A B C, even though the expansion started from B.
  EXPECT_EQ(result->nodes[1], **g.db().get_node(g.id("B")));
  ASSERT_EQ(result->edges.size(), 2u);
  // The edges come in id order as well, so the first is e1.
  EXPECT_EQ(result->edges[0], *g.db().load_edge(g.edge(1)));
}

// Keeps the edges whose two ends are both members. Duplicate ids collapse, so "C B A B" gives
// three nodes in id order, and a member with an edge to or from an outsider is on the boundary.
TEST(ExtractInducedSubgraph, KeepsEdgesAmongMembers) {
  struct Case {
    const char* graph;
    const char* ids;
    const char* expected;
  } const cases[] = {
      {"A>B B>C", "", "nodes:  / edges:  / boundary: "},
      {"A>B B>C", "A C", "nodes: A C / edges:  / boundary: A C"},
      {"A>B B>C", "A B", "nodes: A B / edges: e1 / boundary: B"},
      {"A>B B>C", "C B A B", "nodes: A B C / edges: e1 e2 / boundary: "},
      {"A>B B>A A>A C", "A B C", "nodes: A B C / edges: e1 e2 e3 / boundary: "},
      {"A>B A>B B>C", "A B", "nodes: A B / edges: e1 e2 / boundary: B"},
      // Incoming edges from outside make a boundary too.
      {"C>A", "A", "nodes: A / edges:  / boundary: A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.graph) + " on " + c.ids);
    QueryGraph g(c.graph);
    auto result = db::query::extract_induced_subgraph(g.db(), g.ids(c.ids));
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(text(g, *result), c.expected);
  }
}

// Z is not in the graph. One missing id fails the call even though A is present, so a caller gets
// no partial subgraph.
TEST(SubgraphErrors, MissingNodeFailsWholeCall) {
  QueryGraph g(kChain);
  auto expansion = db::query::extract_subgraph(g.db(), g.ids("A Z"), 2, std::nullopt);
  ASSERT_FALSE(expansion.ok());
  EXPECT_EQ(expansion.error(), GraphError::not_found("node"));
  auto induced = db::query::extract_induced_subgraph(g.db(), g.ids("A Z"));
  ASSERT_FALSE(induced.ok());
  EXPECT_EQ(induced.error(), GraphError::not_found("node"));
  // A present but empty type set accepts nothing.
  auto none = db::query::collect_neighbor_edges(g.db(), g.id("B"), EdgeDirection::Both,
                                                std::unordered_set<std::string>{});
  // This differs from the {} in the EdgeTypeFilter cases above, which lets every type through.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // No type set at all accepts both edges of B: e2 out to C and e1 in from A. Each pair holds the
  // neighbour first.
  auto all = db::query::collect_neighbor_edges(g.db(), g.id("B"), EdgeDirection::Both, std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(g.name(all->at(0).first), "C");  // outgoing pairs first
  EXPECT_EQ(g.name(all->at(1).first), "A");
}

}  // namespace
}  // namespace tandrel::testing
