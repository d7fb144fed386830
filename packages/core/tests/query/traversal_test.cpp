// Neighbourhood walks, breadth-first traversal, shortest path and path enumeration on small
// hand-built graphs. Chains list the newest edge first; lists filled by the rebuild at open
// are in record order instead.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "query/query_graph.h"

namespace tandrel::testing {
namespace {

using Ids = Result<std::vector<NodeId>>;
using Call = std::function<Ids(db::GraphDB&, const QueryGraph&)>;
using Types = std::vector<std::string>;
// Directions for the typed walks, not to be confused with the lower-case out() and in() below,
// which build calls.
constexpr auto Out = EdgeDirection::Outgoing;
constexpr auto In = EdgeDirection::Incoming;
constexpr auto Both = EdgeDirection::Both;

// One query on one graph. The call is stored and run later because node ids exist only once the
// graph has been built.
struct NeighborCase {
  const char* name;
  const char* graph;
  Call call;
  const char* expected;
  // Set where the test does not fix an order; the result is then compared by sorted names.
  bool unordered = false;
};

// The lambda keeps the name and looks up the id when it runs, so one call can be used on any
// graph. The pointer must stay valid until then, which string literals guarantee.
Call out(const char* n) {
  return [=](db::GraphDB& db, const QueryGraph& g) { return db.get_neighbors(g.id(n)); };
}
Call in(const char* n) {
  return [=](db::GraphDB& db, const QueryGraph& g) { return db.get_incoming_neighbors(g.id(n)); };
}
// The type list is copied into the lambda, since the argument is gone by the time the call runs.
Call typed(const char* n, Types types, EdgeDirection d) {
  return [=](db::GraphDB& db, const QueryGraph& g) { return db.get_neighbors_by_edge_type(g.id(n), types, d); };
}
// Reduces the pairs to neighbour ids so that they fit the same table, after checking that each
// edge really belongs to its neighbour.
Call typed_pairs(const char* n, Types types, EdgeDirection d) {
  return [=](db::GraphDB& db, const QueryGraph& g) -> Ids {
    TRY_ASSIGN(auto pairs, db.get_neighbors_with_edges_by_type(g.id(n), types, d));
    std::vector<NodeId> ids;
    for (const auto& [neighbor, edge] : pairs) {
      // The edge must be the full record joining the start node to the neighbour.
      const bool joins = (edge.source_node_id == g.id(n) && edge.target_node_id == neighbor) ||
                         (edge.target_node_id == g.id(n) && edge.source_node_id == neighbor);
      // A bad pair is reported as an error, so it fails the ok() check of the test that runs the
      // call. Either orientation is accepted above because a Both walk also returns incoming
      // edges.
      if (!joins || edge.id == 0 || edge.type_name.empty()) return GraphError::corruption("pair without its edge");
      ids.push_back(neighbor);
    }
    return ids;
  };
}
Call two(const char* n) {
  return [=](db::GraphDB& db, const QueryGraph& g) { return db.get_neighbors_two_hops(g.id(n)); };
}
Call three(const char* n) {
  return [=](db::GraphDB& db, const QueryGraph& g) { return db.get_neighbors_three_hops(g.id(n)); };
}

// Two equally short routes from A to D. A>C is newer than A>B, so walks from A meet C first.
const char* kDiamond = "A>B A>C B>D C>D";

// Expected texts follow chain order, newest edge first. The last two cases differ only in which
// edge of A is newer. In the final one A>C is newest, so C is taken as a first hop before the
// route A B X reaches it, and it is left out.
const NeighborCase kNeighborCases[] = {
    {"diamond outgoing, newest edge first", kDiamond, out("A"), "C B"},
    {"diamond incoming", kDiamond, in("D"), "C B"},
    {"no outgoing edges", kDiamond, out("D"), ""},
    {"cycle", "A>B B>A", out("A"), "B"},
    {"cycle incoming", "A>B B>A", in("A"), "B"},
    {"self-loop is its own neighbour", "A>A", out("A"), "A"},
    {"self-loop in both chains", "A>A", typed("A", {}, Both), "A A"},
    {"parallel edges listed per edge", "A>B A>B", out("A"), "B B"},
    {"disconnected pair", "A B", out("A"), ""},
    {"typed outgoing", "A>B:T1 A>C:t1 A>D:T2", typed("A", {"T1"}, Out), "B"},
    {"type match is case-sensitive", "A>B:T1 A>C:t1", typed("A", {"t1"}, Out), "C"},
    {"several accepted types", "A>B:T1 A>C:t1 A>D:T2", typed("A", {"T2", "T1"}, Out), "D B"},
    {"empty filter accepts all", "A>B:T1 A>C:t1", typed("A", {}, Out), "C B"},
    {"typed incoming", "A>B:T1 C>B:T2", typed("B", {"T1"}, In), "A"},
    {"both: outgoing walk first", "A>B C>A", typed("A", {}, Both), "B C"},
    {"pairs carry their edge", "A>B:T1 C>A:T1 A>D:T2", typed_pairs("A", {"T1"}, Both), "B C"},
    {"two hops: exactly distance two", kDiamond, two("A"), "D", true},
    {"two hops: no duplicates", "A>B A>B B>C B>C", two("A"), "C", true},
    {"two hops: direct neighbour excluded", "A>B A>C B>C", two("A"), "", true},
    {"two hops: start excluded", "A>B B>A B>C", two("A"), "C", true},
    {"two hops: self-loop", "A>A A>B B>C", two("A"), "C", true},
    {"three hops", "A>B B>C C>D C>E", three("A"), "E D"},
    {"three hops: start never included", "A>B B>C C>A", three("A"), ""},
    // A's chain lists B before C (A>B is newer): C is reached through B first.
    {"three hops: later first-hop node can be found", "A>C B>X X>C A>B", three("A"), "C"},
    {"three hops: expanded first-hop node is excluded", "A>B B>X X>C A>C", three("A"), ""},
};

TEST(NeighborQueries, AnswerHandBuiltGraphs) {
  for (const auto& c : kNeighborCases) {
    SCOPED_TRACE(c.name);
    QueryGraph g(c.graph);
    auto result = c.call(g.db(), g);
    ASSERT_TRUE(result.ok()) << result.error().display();
    // Both forms keep duplicates, so parallel edges must show up once per edge.
    EXPECT_EQ(c.unordered ? g.sorted_names(*result) : g.names(*result), c.expected);
  }
}

TEST(NeighborQueries, MissingStartNodeIsNotFound) {
  // One call of each kind. A missing start must be an error, not the empty list that a node
  // without edges gives.
  const Call calls[] = {out("Z"), in("Z"), typed("Z", {}, Out), typed_pairs("Z", {}, Both), two("Z"), three("Z")};
  QueryGraph g("A>B");
  for (const auto& call : calls) {
    auto result = call(g.db(), g);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), GraphError::not_found("node"));
  }
}

TEST(NeighborQueries, CacheServesRepeatsAndCountsOnlyOutgoingWalks) {
  QueryGraph g("A>B A>C A>D E");
  // A live reference: later reads see the current counters, while before, lookups and the others
  // are copies taken at one moment.
  auto& metrics = g.db().metrics();

  const auto before = metrics.edge_traversals;
  // The first call has to walk A's three outgoing edges, which adds 3 to the counter and fills the
  // cache.
  ASSERT_EQ(g.names(*g.db().get_neighbors(g.id("A"))), "D C B");
  EXPECT_EQ(metrics.edge_traversals, before + 3);

  // Taken after the first walk, so it covers just the two repeats below, one through each lookup
  // function.
  const auto lookups = metrics.node_lookups;
  ASSERT_EQ(g.names(*g.db().get_neighbors(g.id("A"))), "D C B");
  ASSERT_EQ(g.names(*g.db().get_neighbors_fast(g.id("A"))), "D C B");
  EXPECT_EQ(metrics.edge_traversals, before + 3);
  EXPECT_EQ(metrics.node_lookups, lookups) << "a cache hit reads nothing";

  // A node without edges caches its empty list too.
  ASSERT_TRUE(g.db().get_neighbors(g.id("E"))->empty());
  // Without a cached empty list the second call for E would look the node up again and move this
  // counter.
  const auto lookups_after_e = metrics.node_lookups;
  ASSERT_TRUE(g.db().get_neighbors(g.id("E"))->empty());
  EXPECT_EQ(metrics.node_lookups, lookups_after_e);

  // The walk into B passes one edge, yet the counter must stay put because incoming edges are not
  // counted.
  const auto traversals = metrics.edge_traversals;
  ASSERT_EQ(g.names(*g.db().get_incoming_neighbors(g.id("B"))), "A");
  EXPECT_EQ(metrics.edge_traversals, traversals);

  // Typed walks always walk, and count outgoing edges whether or not they pass the filter.
  ASSERT_EQ(g.names(*g.db().get_neighbors_by_edge_type(g.id("A"), {"NONE"}, Both)), "");
  EXPECT_EQ(metrics.edge_traversals, traversals + 3);
}

// Follows one cached list through an insert and two deletes; a list that was not dropped or
// updated would show the old neighbours.
TEST(NeighborQueries, CachedListFollowsEdgeChanges) {
  QueryGraph g("A>B");
  // These two reads fill the cache first. Without them there would be no older entry to go stale
  // and the checks below would prove less.
  ASSERT_EQ(g.names(*g.db().get_neighbors(g.id("A"))), "B");
  ASSERT_EQ(g.names(*g.db().get_incoming_neighbors(g.id("B"))), "A");
  // A self-loop makes A its own neighbour, listed first as the newest edge.
  const EdgeId added = g.fixture().add_edge(g.id("A"), g.id("A"));
  EXPECT_EQ(g.names(*g.db().get_neighbors(g.id("A"))), "A B");
  // Deleting A>B must reach the cached lists at both ends: A's outgoing list and B's incoming one.
  ASSERT_TRUE(g.db().delete_edge(g.edge(1)).ok());
  EXPECT_EQ(g.names(*g.db().get_neighbors(g.id("A"))), "A");
  EXPECT_EQ(g.names(*g.db().get_incoming_neighbors(g.id("B"))), "");
  ASSERT_TRUE(g.db().delete_edge(added).ok());
  EXPECT_EQ(g.names(*g.db().get_neighbors(g.id("A"))), "");
}

// Writes each node with its depth attached, so "A0 C1" means A at distance 0 and C at distance 1,
// in the order reported.
std::string bfs_text(const QueryGraph& g, const std::vector<std::pair<NodeId, std::uint64_t>>& records) {
  std::string out;
  for (const auto& [id, depth] : records) out += (out.empty() ? "" : " ") + g.name(id) + std::to_string(depth);
  return out;
}

// In the full diamond D can be reached through C and through B but is reported once, at depth 2.
// The self-loop and parallel-edge cases hold the same rule for repeated edges.
TEST(BfsTraversal, VisitsEachNodeOnceAtItsDistance) {
  struct Case {
    const char* graph;
    const char* start;
    std::uint64_t max_depth;
    const char* expected;
  } const cases[] = {
      {kDiamond, "A", 0, "A0"},
      {kDiamond, "Z", 0, "Z0"},  // depth 0 reports the start without any lookup
      {kDiamond, "A", 5, "A0 C1 B1 D2"},
      {kDiamond, "A", 1, "A0 C1 B1"},
      {"A>B B>A", "A", 10, "A0 B1"},
      {"A>A A>B", "A", 3, "A0 B1"},
      {"A>B A>B B>C", "A", 3, "A0 B1 C2"},
      {"A B", "A", 4, "A0"},
      // Discovery order: frontier order, then each node's list order.
      {"A>B A>C C>E B>D", "A", 2, "A0 C1 B1 E2 D2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.graph) + " from " + c.start);
    QueryGraph g(c.graph);
    auto result = g.db().bfs_traversal(g.id(c.start), c.max_depth);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(bfs_text(g, *result), c.expected);
  }
  // The same missing start as in the depth 0 case, but one level of expansion needs its edges, so
  // the call now fails.
  QueryGraph g(kDiamond);
  auto missing = g.db().bfs_traversal(g.id("Z"), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), GraphError::not_found("node"));
}

// A missing start is an error unless it is also the end, while a missing end just gives no path.
// Among equally short routes the list order decides: C precedes B in A's list, so the diamond
// gives A C D.
TEST(ShortestPath, FindsFirstDiscoveredShortestRoute) {
  using Filter = std::optional<Types>;
  struct Case {
    const char* name;
    const char* graph;
    const char* from;
    const char* to;
    Filter filter;
    const char* expected;  // nullptr: no path
  } const cases[] = {
      {"start is end, no lookup", "A", "Z", "Z", std::nullopt, "Z"},
      {"unreachable", "A>B C", "A", "C", std::nullopt, nullptr},
      {"missing end explores and gives up", "A>B B>A", "A", "Z", std::nullopt, nullptr},
      {"direct edge wins", "A>B B>C A>C", "A", "C", std::nullopt, "A C"},
      {"ties follow list order", kDiamond, "A", "D", std::nullopt, "A C D"},
      {"against edge direction", "A>B", "B", "A", std::nullopt, nullptr},
      {"filter blocks a hop", "A>B:T1 B>C:T2", "A", "C", Types{"T1"}, nullptr},
      {"empty filter accepts all", "A>B:T1 B>C:T2", "A", "C", Types{}, "A B C"},
      {"filter picks the longer route", "A>C:T2 A>B:T1 B>C:T1", "A", "C", Types{"T1"}, "A B C"},
      {"through a cycle", "A>B B>A B>C", "A", "C", std::nullopt, "A B C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryGraph g(c.graph);
    auto result = g.db().shortest_path(g.id(c.from), g.id(c.to), c.filter);
    ASSERT_TRUE(result.ok()) << result.error().display();
    // No path is a successful call with an empty optional. The streamed names are read only when
    // the expectation fails, that is when a path does exist.
    if (c.expected == nullptr) {
      EXPECT_FALSE(result->has_value()) << g.names(**result);
    } else {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ(g.names(**result), c.expected);
    }
  }
  QueryGraph g("A>B");
  // Both forms accept every edge but take different ways through the search, so the missing start
  // is checked on each.
  for (const Filter& filter : {Filter(), Filter(Types{})}) {
    auto missing = g.db().shortest_path(g.id("Z"), g.id("A"), filter);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), GraphError::not_found("node"));
  }
}

// Joins the paths in the order found and keeps repeats; no paths at all gives an empty string.
std::string paths_text(const QueryGraph& g, const std::vector<std::vector<NodeId>>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : " | ") + g.names(p);
  return out;
}

// A path ends as soon as it reaches the end node and does not visit a node twice. A start that is
// also the end therefore yields the single path A, which a minimum of 2 rules out.
TEST(FindPaths, EnumeratesSimplePathsWithinNodeCountBounds) {
  using Filter = std::optional<Types>;
  struct Case {
    const char* name;
    const char* graph;
    const char* from;
    const char* to;
    // Both bounds are inclusive and count nodes, not edges: A X B counts as 3. A minimum above the
    // maximum gives an empty list, not an error.
    std::uint64_t min, max;
    Filter filter;
    const char* expected;
  } const cases[] = {
      {"bounds count nodes", "A>B A>X X>B", "A", "B", 1, 2, std::nullopt, "A B"},
      {"list order: newest edge first", "A>B A>X X>B", "A", "B", 1, 3, std::nullopt, "A X B | A B"},
      {"minimum drops short paths", "A>B A>X X>B", "A", "B", 3, 3, std::nullopt, "A X B"},
      {"max depth 0", "A>B", "A", "B", 0, 0, std::nullopt, ""},
      {"max depth 0, start is end", "A", "A", "A", 0, 0, std::nullopt, ""},
      {"start is end, min 0", "A>B B>A", "A", "A", 0, 5, std::nullopt, "A"},
      {"start is end, min 1", "A>B B>A", "A", "A", 1, 5, std::nullopt, "A"},
      {"start never re-entered", "A>B B>A", "A", "A", 2, 5, std::nullopt, ""},
      {"parallel edges repeat a path", "A>B A>B", "A", "B", 1, 5, std::nullopt, "A B | A B"},
      {"no path past the end node", "A>B B>C C>B", "A", "B", 1, 5, std::nullopt, "A B"},
      {"diamond", kDiamond, "A", "D", 1, 5, std::nullopt, "A C D | A B D"},
      {"filter", "A>B:T1 A>C:T2 B>D:T1 C>D:T2", "A", "D", 1, 5, Types{"T1"}, "A B D"},
      {"empty filter accepts all", "A>B:T1 A>C:T2 B>D:T1 C>D:T2", "A", "D", 1, 5, Types{}, "A C D | A B D"},
      {"unreachable", "A>B C", "A", "C", 1, 5, std::nullopt, ""},
      {"min above max", "A>B", "A", "B", 3, 2, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryGraph g(c.graph);
    auto result = g.db().find_paths(g.id(c.from), g.id(c.to), c.min, c.max, c.filter);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(paths_text(g, *result), c.expected);
  }
}

TEST(FindPaths, EveryRouteOfDenseGraphInDepthFirstOrder) {
  // Complete graph on four nodes, edges created in ascending pairs, so each list runs from
  // the highest id down. All simple paths A..D, in the order of the plain recursion.
  QueryGraph g("A>B A>C A>D B>A B>C B>D C>A C>B C>D D>A D>B D>C");
  // A's list is D C B, so the direct path comes first. Next come the two through C, whose list is
  // D B A, then the two through B, whose list is D C A. The bound of 10 cuts nothing, as no simple
  // path has more than four nodes.
  auto result = g.db().find_paths(g.id("A"), g.id("D"), 0, 10, std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(paths_text(g, *result), "A D | A C D | A C B D | A B D | A B C D");
}

// Whether a missing start is noticed depends on whether the search needs its neighbours.
TEST(FindPaths, MissingStartFailsUnlessAnsweredEarly) {
  QueryGraph g("A>B");
  auto missing = g.db().find_paths(g.id("Z"), g.id("A"), 1, 5, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), GraphError::not_found("node"));
  // Start and end are equal and the minimum is 0, so the one-node path is the answer before any
  // lookup.
  auto early = g.db().find_paths(g.id("Z"), g.id("Z"), 0, 5, std::nullopt);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(paths_text(g, *early), "Z");
}

// Equally good answers can change after a reopen because list order breaks ties. This pins which
// calls change and which do not.
TEST(TraversalOrder, ListsFromTheRebuildAreInRecordOrder) {
  QueryGraph g("A>B A>C A>D B>E C>E D>E");
  ASSERT_EQ(g.names(*g.db().get_neighbors(g.id("A"))), "D C B");
  // Three routes of equal length lead to E; D heads A's list, so the one through D wins.
  ASSERT_EQ(g.names(**g.db().shortest_path(g.id("A"), g.id("E"), std::nullopt)), "A D E");

  // Reopening replaces the lists gathered by walks with those of the rebuild, so the same calls
  // below see the opposite order.
  g.fixture().reopen();
  ASSERT_TRUE(g.fixture().is_open());
  auto& db = g.db();
  EXPECT_EQ(g.names(*db.get_neighbors(g.id("A"))), "B C D");
  EXPECT_EQ(g.names(*db.get_incoming_neighbors(g.id("E"))), "B C D");
  EXPECT_EQ(bfs_text(g, *db.bfs_traversal(g.id("A"), 2)), "A0 B1 C1 D1 E2");
  // B now heads A's list, so the tie goes to the route through B.
  EXPECT_EQ(g.names(**db.shortest_path(g.id("A"), g.id("E"), std::nullopt)), "A B E");
  EXPECT_EQ(paths_text(g, *db.find_paths(g.id("A"), g.id("E"), 1, 3, std::nullopt)), "A B E | A C E | A D E");
  // Typed walks and filtered searches read the chains, which keep newest-first order.
  EXPECT_EQ(g.names(*db.get_neighbors_by_edge_type(g.id("A"), {}, Out)), "D C B");
  // An empty filter accepts the same edges as no filter, yet the answer is A D E and not A B E,
  // because the order comes from the chain.
  EXPECT_EQ(g.names(**db.shortest_path(g.id("A"), g.id("E"), Types{})), "A D E");

  // An edge change drops the rebuilt entry; the next walk refills it in chain order.
  g.fixture().add_edge(g.id("A"), g.id("E"));
  // The whole list is back in chain order, not just the new edge placed in front of the rebuilt
  // one.
  EXPECT_EQ(g.names(*db.get_neighbors(g.id("A"))), "E D C B");
}

// A search that called itself for each node would need about 50,000 nested calls here and could
// run out of stack. Each search below has to reach the far end of the chain.
TEST(DeepSearches, LongChainUsesNoCallStackPerNode) {
  // A transaction keeps every page it changed in the cache until it commits.
  Config config = small_config();
  // Must be large enough for all pages changed while the chain is built in one transaction; a
  // longer chain may need a larger value.
  config.cache_size = 8192;
  GraphFixture fx(config);
  constexpr std::size_t kLength = 50'000;
  const auto ids = build_chain(fx.db(), kLength);
  ASSERT_EQ(ids.size(), kLength);

  // The upper bound counts nodes, so kLength is exactly enough for the one path through the whole
  // chain.
  auto paths = fx->find_paths(ids.front(), ids.back(), 0, kLength, std::nullopt);
  ASSERT_TRUE(paths.ok()) << paths.error().display();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(paths->front(), ids);

  // Filtered searches read the chains instead of the cached lists, so their depth is tested
  // separately.
  auto filtered = fx->find_paths(ids.front(), ids.back(), 0, kLength, Types{"NEXT"});
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(filtered->size(), 1u);

  // One node short of the full chain: the search goes almost all the way down and must come back
  // with nothing.
  auto too_short = fx->find_paths(ids.front(), ids.back(), 0, kLength - 1, std::nullopt);
  ASSERT_TRUE(too_short.ok());
  EXPECT_TRUE(too_short->empty());

  auto bfs = fx->bfs_traversal(ids.front(), kLength);
  ASSERT_TRUE(bfs.ok());
  ASSERT_EQ(bfs->size(), kLength);
  // The last node is kLength - 1 = 49,999 edges from the start, one less than the number of nodes.
  EXPECT_EQ(bfs->back(), std::make_pair(ids.back(), std::uint64_t{kLength - 1}));

  // The whole path is compared, so following the parents back over 50,000 nodes must give every id
  // in chain order.
  auto path = fx->shortest_path(ids.front(), ids.back(), std::nullopt);
  ASSERT_TRUE(path.ok() && path->has_value());
  EXPECT_EQ(**path, ids);
}

}  // namespace
}  // namespace tandrel::testing
