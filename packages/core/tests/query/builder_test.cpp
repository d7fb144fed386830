// The query builder: building steps and execution on hand-built graphs.

#include "db/query/builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "query/query_graph.h"

namespace tandrel::testing {
namespace {

using db::query::QueryBuilder;
using db::query::QueryResult;
// Runs the query builder against small graphs written as text and compares each answer, flattened
// to one line of names, with an expected string. A table row supplies the graph text, its labels
// and a function that records steps on a fresh builder; get_ids then executes the steps and text
// turns the ids back into names. The expected strings fix order as well as content: neighbours
// reached through newer edges come first, while edges are listed in the order they were added. The
// later tests cover the recorded steps, failures, fetched records and the property start.
constexpr auto Out = EdgeDirection::Outgoing;
constexpr auto In = EdgeDirection::Incoming;
constexpr auto Both = EdgeDirection::Both;

// "ids: A C B / start: A / edges: e1 e2" plus " / limited" when the cap cut the set.
std::string text(const QueryGraph& g, const QueryResult& r) {
  // edge_names works on ids, so the edge records are reduced to ids first. An empty list prints as
  // nothing, which is why the limit 0 row expects two spaces after "ids:".
  std::vector<EdgeId> edges;
  for (const auto& e : r.edges) edges.push_back(e.id);
  return "ids: " + g.names(r.node_ids) + " / start: " + g.names(r.start_nodes) + " / edges: " + g.edge_names(edges) +
         (r.limited ? " / limited" : "");
}

using Build = std::function<void(QueryBuilder&, const QueryGraph&)>;

// In the diamond D has two ways in, e3 from B and e4 from C; both edges are reported although D is
// listed once. With limit(2) on A, C, B the node B falls off and takes e1 with it, because its far
// end is gone. Without a traversal start_nodes is de-duplicated (C A C gives C A), but a
// traversal, even of depth 0, leaves it as given (B A B).
TEST(QueryBuilder, ExecutesHandBuiltQueries) {
  const char* kFan = "A>B A>C";
  const char* kDiamond = "A>B A>C B>D C>D";
  struct Case {
    const char* name;
    const char* graph;
    LabelMap labels;
    // The graph is passed in because a row names its nodes as text, and their ids exist only once
    // the loop has built that row's graph.
    Build build;
    const char* expected;
  } const cases[] = {
      {"ids de-duplicated, first kept", kFan, {}, [](auto& q, auto& g) { q.start_from(g.ids("C A C")); },
       "ids: C A / start: C A / edges: "},
      {"one hop", kFan, {}, [](auto& q, auto& g) { q.start_from(g.ids("A")).traverse({}, Out, 1); },
       "ids: A C B / start: A / edges: e1 e2"},
      {"limit cuts nodes and their edges", kFan, {},
       [](auto& q, auto& g) { q.start_from(g.ids("A")).traverse({}, Out, 1).limit(2); },
       "ids: A C / start: A / edges: e2 / limited"},
      {"limit not reached", kFan, {}, [](auto& q, auto& g) { q.start_from(g.ids("A")).traverse({}, Out, 1).limit(3); },
       "ids: A C B / start: A / edges: e1 e2"},
      {"limit 0", kFan, {}, [](auto& q, auto& g) { q.start_from(g.ids("A")).limit(0); },
       "ids:  / start: A / edges:  / limited"},
      {"edges to visited nodes are kept", kDiamond, {},
       [](auto& q, auto& g) { q.start_from(g.ids("A")).traverse({}, Out, 2); },
       "ids: A C B D / start: A / edges: e1 e2 e3 e4"},
      {"depth stops expansion", kDiamond, {}, [](auto& q, auto& g) { q.start_from(g.ids("B")).traverse({}, In, 5); },
       "ids: B A / start: B / edges: e1"},
      {"typed, both directions", "A>B:T1 C>A:T2 B>D:T1", {},
       [](auto& q, auto& g) { q.start_from(g.ids("A")).traverse({"T1"}, Both, 2); },
       "ids: A B D / start: A / edges: e1 e3"},
      {"depth 0 fixes the start set", kFan, {},
       [](auto& q, auto& g) { q.start_from(g.ids("B A B")).traverse({}, Out, 0); },
       "ids: B A / start: B A B / edges: "},
      {"traversals compose; start is before the first", "A>B:T1 B>C:T2 C>D:T1", {},
       [](auto& q, auto& g) { q.start_from(g.ids("A")).traverse({"T1"}, Out, 1).traverse({"T2"}, Out, 1); },
       "ids: A B C / start: A / edges: e1 e2"},
      {"label start", "A B C", {{"A", {"L"}}, {"C", {"L"}}}, [](auto& q, auto&) { q.start_from_label("L"); },
       "ids: A C / start: A C / edges: "},
      {"unknown label", "A", {}, [](auto& q, auto&) { q.start_from_label("None"); }, "ids:  / start:  / edges: "},
      {"a later start replaces the earlier one", kFan, {{"A", {"L"}}},
       [](auto& q, auto& g) { q.start_from_label("L").start_from(g.ids("B")); }, "ids: B / start: B / edges: "},
      // A start step given after a traversal still runs first.
      {"start after traversal", kFan, {}, [](auto& q, auto& g) { q.traverse({}, Out, 1).start_from(g.ids("A")); },
       "ids: A C B / start: A / edges: e1 e2"},
      {"replaced start keeps its place", "A>B C>D", {},
       [](auto& q, auto& g) { q.start_from(g.ids("A")).traverse({}, Out, 1).start_from(g.ids("C")); },
       "ids: C D / start: C / edges: e2"},
      {"missing id kept without traversal", kFan, {}, [](auto& q, auto& g) { q.start_from(g.ids("A Z")); },
       "ids: A Z / start: A Z / edges: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph and builder for each row keep ids, recorded steps and the limit from carrying
    // over.
    QueryGraph g(c.graph, c.labels);
    QueryBuilder q(g.db());
    c.build(q, g);
    auto result = q.get_ids();
    // ASSERT leaves the test function, so a failed row also stops the rows after it, and the
    // dereference below is reached only with a value.
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(text(g, *result), c.expected);
  }
}

TEST(QueryBuilder, BuildingStepsAndFailures) {
  QueryGraph g("A>B", {{"A", {"L"}}});
  // Repeated limits keep the smallest, whichever order they come in: 5 then 3 and 3 then 5 both
  // give 3.
  EXPECT_EQ(QueryBuilder(g.db()).limit(5).limit(3).limit_value(), 3u);
  EXPECT_EQ(QueryBuilder(g.db()).limit(3).limit(5).limit_value(), 3u);

  QueryBuilder q(g.db());
  // The label start is put in front of the first traversal, the second traversal is appended, and
  // the last start overwrites slot 0. Four calls therefore leave three steps: start, traverse,
  // traverse.
  q.traverse({}, Out, 1).start_from_label("L").traverse({}, In, 1).start_from(g.ids("B"));
  ASSERT_EQ(q.ops().size(), 3u);
  EXPECT_TRUE(q.ops()[0].is_start());
  EXPECT_FALSE(q.ops()[1].is_start());
  EXPECT_FALSE(q.ops()[2].is_start());

  QueryBuilder empty(g.db());
  QueryBuilder traverse_only(g.db());
  traverse_only.traverse({}, Out, 2);
  // A builder without a start can be built freely; the error appears at execution, with or without
  // a traversal.
  for (const QueryBuilder* builder : {&empty, &traverse_only}) {
    auto missing_start = builder->get_ids();
    ASSERT_FALSE(missing_start.ok());
    EXPECT_EQ(missing_start.error(), GraphError::invalid_argument("QueryBuilder requires a starting point"));
  }

  // The missing Z becomes an error as soon as its neighbours are needed. The same start list
  // without a traversal succeeds and keeps Z.
  auto walk_from_missing = QueryBuilder(g.db()).start_from(g.ids("A Z")).traverse({}, Out, 1).get_ids();
  ASSERT_FALSE(walk_from_missing.ok());
  EXPECT_EQ(walk_from_missing.error(), GraphError::not_found("node"));
}

TEST(QueryBuilder, GetNodesReturnsRecordsOfTheResult) {
  QueryGraph g("A>B A>C", {{"B", {"Leaf"}}}, {{"B", props({{"k", PropertyValue::String("v")}})}});
  auto nodes = QueryBuilder(g.db()).start_from(g.ids("Z A")).traverse({}, Out, 1).limit(3).get_nodes();
  ASSERT_FALSE(nodes.ok());  // Z has no neighbour list to walk

  // With no traversal the missing Z does not fail the query, but it has no record, so three start
  // ids give two nodes, still in start order: B, then A.
  nodes = QueryBuilder(g.db()).start_from(g.ids("B Z A")).get_nodes();
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 2u);
  // The first dereference opens the Result, the second the value inside it.
  EXPECT_EQ(nodes->at(0), **g.db().get_node(g.id("B")));
  EXPECT_EQ(nodes->at(0).labels, std::vector<std::string>{"Leaf"});
  EXPECT_EQ(nodes->at(1).id, g.id("A"));

  // Executing twice gives the same answer.
  QueryBuilder q(g.db());
  q.start_from(g.ids("A")).traverse({}, Out, 1);
  EXPECT_EQ(text(g, *q.get_ids()), text(g, *q.get_ids()));

  // Without the records: the same answer, the same reads, no copies.
  QueryBuilder r(g.db());
  // The start set B A already fills the limit of 2, so C is cut and full should carry exactly two
  // records.
  r.start_from(g.ids("B A")).traverse({}, Out, 1).limit(2);
  // The counter is cumulative, so each run is measured as a difference from this reading. Nothing
  // between the two runs may look up a node, or the sum checked below is off.
  const std::uint64_t before = g.db().metrics().node_lookups;
  auto full = r.get_ids();
  const std::uint64_t full_lookups = g.db().metrics().node_lookups - before;
  auto bare = r.get_ids_without_nodes();
  ASSERT_TRUE(full.ok() && bare.ok());
  EXPECT_EQ(text(g, *bare), text(g, *full));
  EXPECT_EQ(full->nodes.size(), 2u);
  EXPECT_TRUE(bare->nodes.empty());
  // This total covers both runs, so it equals twice the first run's count only if the second run
  // made just as many lookups.
  EXPECT_EQ(g.db().metrics().node_lookups - before, 2 * full_lookups);
  EXPECT_FALSE(QueryBuilder(g.db()).start_from(g.ids("Z A")).traverse({}, Out, 1).get_ids_without_nodes().ok());
}

TEST(QueryBuilder, PropertyStartMatchesStoredStringsOnly) {
  // D shares the name "x" with A but lacks label P, and C stores the integer 5 where B stores the
  // string "5". Each query below thus has one near miss that must stay out.
  QueryGraph g("A B C D", {{"A", {"P"}}, {"B", {"P"}}, {"C", {"P"}}, {"D", {}}},
               {{"A", props({{"name", PropertyValue::String("x")}})},
                {"B", props({{"name", PropertyValue::String("5")}})},
                {"C", props({{"name", PropertyValue::Int(5)}})},
                {"D", props({{"name", PropertyValue::String("x")}})}});
  auto x = QueryBuilder(g.db()).start_from_property("P", "name", PropertyValue::String("x")).get_ids();
  ASSERT_TRUE(x.ok()) << x.error().display();
  EXPECT_EQ(g.names(x->node_ids), "A");
  // The string "5" must find B alone; a comparison by printed form would bring in C as well.
  auto five = QueryBuilder(g.db()).start_from_property("P", "name", PropertyValue::String("5")).get_ids();
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(g.names(five->node_ids), "B");
}

}  // namespace
}  // namespace tandrel::testing
