// The result bound: every query that builds a result of unbounded size counts the ids it
// gathers and fails once they would pass max_result_entries; at the bound the result is the
// one an unbounded call gives.

#include "db/result_bound.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/query/analytics.h"
#include "db/query/builder.h"
#include "db/query/hierarchy.h"
#include "db/query/pattern.h"
#include "db/query/subgraph.h"
#include "query/query_graph.h"

namespace tandrel::testing {
namespace {

// Two routes from A to D, D on to F, and E alone.
const char* kGraph = "A>B A>C B>D C>D D>F E";

using Render = std::function<Result<std::string>(QueryGraph&)>;

// Turns a query result into text so that one table can hold queries with different result types.
// An error is moved through unchanged, and the text callback runs on a successful value alone, so
// it may read its argument without checking.
template <class T, class F>
Result<std::string> render(Result<T> result, F&& text) {
  if (!result) return std::move(result).error();
  return text(*result);
}

std::string ids_text(QueryGraph& g, const std::vector<NodeId>& ids) { return g.names(ids); }

// Keeps the order of the pairs, so comparing two texts also compares the order in which the query
// reported its nodes.
std::string pairs_text(QueryGraph& g, const std::vector<std::pair<NodeId, std::uint64_t>>& pairs) {
  std::string out;
  for (const auto& [id, n] : pairs) out += g.name(id) + ":" + std::to_string(n) + " ";
  return out;
}

// Shows all three lists that count towards the bound, in the order returned, so a missing or
// reordered entry changes the text.
std::string subgraph_text(QueryGraph& g, const db::query::Subgraph& s) {
  std::vector<NodeId> nodes;
  for (const auto& n : s.nodes) nodes.push_back(n.id);
  std::vector<EdgeId> edges;
  for (const auto& e : s.edges) edges.push_back(e.id);
  return g.names(nodes) + " / " + g.edge_names(edges) + " / " + g.names(s.boundary_nodes);
}

// The ids are gathered from total_degree and sorted, which keeps the map's own iteration order out
// of the comparison.
std::string degrees_text(QueryGraph& g, const db::query::DegreeDistribution& d) {
  std::vector<NodeId> ids;
  for (const auto& [id, degree] : d.total_degree) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (NodeId id : ids) {
    // at() throws when an id is absent, so this also demands that both other maps hold every node
    // found in total_degree.
    out += g.name(id) + ":" + std::to_string(d.in_degree.at(id)) + "/" + std::to_string(d.out_degree.at(id)) + " ";
  }
  return out;
}

// Matches x to y to z along two outgoing edges. On kGraph that gives A B D, A C D, B D F and C D
// F.
db::query::Pattern two_hop_pattern() {
  db::query::Pattern pattern;
  for (const char* name : {"x", "y", "z"}) pattern.nodes.push_back(db::query::NodePattern{name, {}, {}});
  pattern.edges.push_back(db::query::EdgePattern{"x", "y", {}, {}, EdgeDirection::Outgoing});
  pattern.edges.push_back(db::query::EdgePattern{"y", "z", {}, {}, EdgeDirection::Outgoing});
  return pattern;
}

struct BoundCase {
  const char* name;
  // Must be the exact count, since the test runs once with this limit and once with one less. It
  // has to be at least 1, or the subtraction would wrap around.
  std::uint64_t entries;  // the ids the result holds
  Render run;
};

// The counts follow from kGraph, which has six nodes and five edges; changing the graph means
// working out each of them again.
const BoundCase kCases[] = {
    {"find_paths: two paths of three nodes", 6,
     [](QueryGraph& g) {
       return render(g.db().find_paths(g.id("A"), g.id("D"), 1, 5, std::nullopt), [&](const auto& paths) {
         std::string out;
         for (const auto& p : paths) out += g.names(p) + "; ";
         return out;
       });
     }},
    {"bfs_traversal: one per reached node", 5,
     [](QueryGraph& g) { return render(g.db().bfs_traversal(g.id("A"), 5), [&](const auto& r) { return pairs_text(g, r); }); }},
    {"two hops", 1,
     [](QueryGraph& g) { return render(g.db().get_neighbors_two_hops(g.id("A")), [&](const auto& r) { return ids_text(g, r); }); }},
    {"three hops", 1,
     [](QueryGraph& g) { return render(g.db().get_neighbors_three_hops(g.id("A")), [&](const auto& r) { return ids_text(g, r); }); }},
    {"match_pattern: bindings and edge ids of four matches", 20,
     [](QueryGraph& g) {
       // A match holds three bindings and two edge ids, so four matches come to 4 * 5 = 20
       // entries.
       return render(db::query::match_pattern(g.db(), two_hop_pattern()), [&](const auto& matches) {
         std::string out;
         for (const auto& m : matches) {
           for (const auto& [var, id] : m.node_bindings) out += var + "=" + g.name(id) + " ";
           out += g.edge_names(m.edge_ids) + "; ";
         }
         return out;
       });
     }},
    {"extract_subgraph: nodes, edges and boundary", 7,
     [](QueryGraph& g) {
       // One hop from A keeps A, B and C with two edges. B and C both lead on to D, so they are
       // the boundary: 3 + 2 + 2 = 7.
       return render(db::query::extract_subgraph(g.db(), g.ids("A"), 1, std::nullopt),
                     [&](const auto& s) { return subgraph_text(g, s); });
     }},
    {"extract_induced_subgraph: members, edges and boundary", 5,
     [](QueryGraph& g) {
       // A and B share one edge, and each has another edge leaving the set (to C and to D), so
       // both are boundary nodes: 2 + 1 + 2 = 5.
       return render(db::query::extract_induced_subgraph(g.db(), g.ids("A B")), [&](const auto& s) { return subgraph_text(g, s); });
     }},
    {"query builder: start, reached nodes and collected edges", 8,
     [](QueryGraph& g) {
       db::query::QueryBuilder builder(g.db());
       // Two hops from A reach B, C and D over four edges, so with the start the count is 1 + 3 +
       // 4 = 8. The edges count although the text below leaves them out.
       builder.start_from(g.ids("A")).traverse({}, EdgeDirection::Outgoing, 2);
       return render(builder.get_ids(), [&](const auto& r) { return ids_text(g, r.node_ids) + " / " + g.names(r.start_nodes); });
     }},
    {"degree distribution: three entries per node", 18,
     [](QueryGraph& g) { return render(db::query::degree_distribution(g.db()), [&](const auto& d) { return degrees_text(g, d); }); }},
    {"hubs: the distribution and the list", 23,
     [](QueryGraph& g) {
       // The distribution costs 18 entries, and every node but E has a total degree of at least 1,
       // which adds five: 18 + 5 = 23. The list is sorted below so that its order does not matter.
       return render(db::query::find_hubs(g.db(), 1, db::query::DegreeType::Total), [&](const auto& hubs) {
         auto sorted = hubs;
         std::sort(sorted.begin(), sorted.end());
         return pairs_text(g, sorted);
       });
     }},
    {"isolated nodes", 19,
     [](QueryGraph& g) { return render(db::query::find_isolated_nodes(g.db()), [&](const auto& r) { return g.sorted_names(r); }); }},
    {"leaf nodes", 20,
     [](QueryGraph& g) {
       // F and E have no outgoing edge, giving 18 + 2 = 20. The isolated-node case above adds just
       // E to the 18.
       return render(db::query::find_leaf_nodes(g.db(), EdgeDirection::Outgoing), [&](const auto& r) { return g.sorted_names(r); });
     }},
    {"descendants", 4,
     [](QueryGraph& g) {
       return render(db::query::get_descendants(g.db(), g.id("A"), "LINKS", std::nullopt), [&](const auto& r) { return ids_text(g, r); });
     }},
    {"ancestors", 3,
     [](QueryGraph& g) {
       return render(db::query::get_ancestors(g.db(), g.id("D"), "LINKS", std::nullopt), [&](const auto& r) { return ids_text(g, r); });
     }},
};

// Same graph and node names as the unbounded one, so the rendered texts can be compared directly.
QueryGraph bounded_graph(std::uint64_t limit) {
  Config config = small_config();
  config.max_result_entries = limit;
  return QueryGraph(kGraph, {}, {}, config);
}

// Runs each case on three fresh graphs: without a chosen limit for the expected text, at the exact
// count, and one below it.
TEST(ResultBound, ResultsUpToTheLimitAreUnchangedAndOneMoreFails) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QueryGraph unbounded(kGraph);
    auto expected = c.run(unbounded);
    ASSERT_TRUE(expected.ok()) << expected.error().display();

    QueryGraph at_limit = bounded_graph(c.entries);
    auto got = c.run(at_limit);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, *expected);

    // For the cases with one entry this sets the limit to 0, which must refuse the first entry and
    // not mean "no limit".
    QueryGraph below = bounded_graph(c.entries - 1);
    auto refused = c.run(below);
    // The streamed value is evaluated only if the assertion fails, which is when refused does hold
    // a result.
    ASSERT_FALSE(refused.ok()) << *refused;
    EXPECT_EQ(refused.error().display(),
              "invalid argument: result exceeds the limit of " + std::to_string(c.entries - 1) + " entries");
  }
}

// An exploding result stops at the bound instead of growing: paths of a complete graph, and a
// long pattern laid over a self-loop, each far beyond the bound in full.
TEST(ResultBound, StopsExplodingResultsEarly) {
  std::string complete;
  const char* names[] = {"A", "B", "C", "D", "E", "F", "G", "H"};
  for (const char* from : names) {
    for (const char* to : names) {
      if (from != to) complete += std::string(from) + ">" + to + " ";
    }
  }
  Config config = small_config();
  config.max_result_entries = 1000;
  QueryGraph g(complete, {}, {}, config);
  // With six nodes free to stand between A and H there are 1957 simple paths, holding 13700 ids in
  // all.
  auto paths = g.db().find_paths(g.id("A"), g.id("H"), 1, 8, std::nullopt);
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().display(), "invalid argument: result exceeds the limit of 1000 entries");

  QueryGraph loop("A>A A>B", {}, {}, config);
  db::query::Pattern pattern;
  // Forty pattern nodes have just A and B to bind to, so matches must repeat nodes. A full match
  // holds 40 bindings and 39 edge ids, so thirteen matches already come to 1027 entries.
  for (int i = 0; i < 40; ++i) {
    pattern.nodes.push_back(db::query::NodePattern{"n" + std::to_string(i), {}, {}});
    if (i > 0) {
      pattern.edges.push_back(db::query::EdgePattern{"n" + std::to_string(i - 1), "n" + std::to_string(i), {}, {},
                                                     EdgeDirection::Both});
    }
  }
  auto matches = db::query::match_pattern(loop.db(), pattern);
  ASSERT_FALSE(matches.ok());
  EXPECT_EQ(matches.error().display(), "invalid argument: result exceeds the limit of 1000 entries");
}

// A charge that lands exactly on the limit passes, and a refused charge leaves used() as it was,
// here at 10.
TEST(ResultBound, ChargesAddUpToTheLimitAndNoFurther) {
  db::ResultBudget budget(10);
  EXPECT_TRUE(budget.charge(4).ok());
  EXPECT_TRUE(budget.charge(6).ok());
  EXPECT_FALSE(budget.charge(1).ok());
  EXPECT_EQ(budget.used(), 10u);
  // Adding 1 to a full 64-bit count would wrap to 0 and look well under the limit; the charge must
  // be refused all the same.
  db::ResultBudget huge(UINT64_MAX);
  EXPECT_TRUE(huge.charge(UINT64_MAX).ok());
  EXPECT_FALSE(huge.charge(1).ok());
}

}  // namespace
}  // namespace tandrel::testing
