// Pattern validation, the property-filter test and matching on hand-built graphs.

#include "db/query/pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "query/query_graph.h"

namespace tandrel::testing {
namespace {

using db::query::EdgePattern;
using db::query::Match;
using db::query::NodePattern;
using db::query::Pattern;
using db::query::PropertyBound;
using db::query::PropertyFilters;
using db::query::PropertyRangeFilter;
using V = PropertyValue;
// Checks pattern matching in three layers: validation of a pattern's shape, the property filter on
// its own, and whole matches on small graphs. The short helpers below build nodes, edges and
// filters so that a table row fits on a line or two. Match results are flattened to text such as
// "x=A y=B [e1]" and compared in order, so the sequence of matches is part of what is tested. The
// last two tests build their input in code, because edge properties and very long patterns do not
// fit the graph text.
constexpr auto Out = EdgeDirection::Outgoing;
constexpr auto In = EdgeDirection::Incoming;
constexpr auto Both = EdgeDirection::Both;

// The braces fill NodePattern by position, so the order of its fields matters here. With no labels
// and no filters the node accepts everything.
NodePattern N(const char* var, std::vector<std::string> labels = {}, PropertyFilters filters = {}) {
  return NodePattern{var, std::move(labels), std::move(filters)};
}
// The direction comes before types and filters here because rows set it most often, while
// EdgePattern takes it last; the call below reorders the arguments.
EdgePattern E(const char* from, const char* to, EdgeDirection direction = Out, std::vector<std::string> types = {},
              PropertyFilters filters = {}) {
  return EdgePattern{from, to, std::move(types), std::move(filters), direction};
}
PropertyFilters equals(const char* key, V value) {
  PropertyFilters f;
  f.equals.emplace(key, std::move(value));
  return f;
}
// This is not the plain opposite of having the key with another value: a node or edge that lacks
// the key passes too.
PropertyFilters not_equals(const char* key, V value) {
  PropertyFilters f;
  f.not_equals.emplace(key, std::move(value));
  return f;
}
// A side given as nullopt is open. With both sides open the filter still demands that the key is
// present.
PropertyFilters range(const char* key, std::optional<PropertyBound> min, std::optional<PropertyBound> max) {
  PropertyFilters f;
  f.ranges.push_back(PropertyRangeFilter{key, std::move(min), std::move(max)});
  return f;
}
// The flag is true when the bound itself counts as inside the range.
PropertyBound incl(V v) { return PropertyBound{std::move(v), true}; }
PropertyBound excl(V v) { return PropertyBound{std::move(v), false}; }

// Rules are checked in a fixed order, and rows that break two of them pin it: emptiness, then the
// node and edge counts, then duplicate variables, then the edges from index 0. For example, nodes
// a, b, a with a first edge from x report the duplicate a, not the wrong origin. An edge must name
// its two nodes in path order even when its direction is incoming, as the valid path of three
// shows.
TEST(PatternValidate, ReportsFirstBrokenRule) {
  struct Case {
    const char* name;
    Pattern pattern;
    const char* message;  // nullptr: valid
  } const cases[] = {
      {"no nodes", Pattern{{}, {}}, "pattern must contain at least one node"},
      {"no nodes but an edge", Pattern{{}, {E("a", "b")}}, "pattern must contain at least one node"},
      {"too few edges", Pattern{{N("a"), N("b"), N("c")}, {E("a", "b")}},
       "pattern edges must form a simple path (nodes.len() = edges.len() + 1)"},
      {"too many edges", Pattern{{N("a")}, {E("a", "a")}},
       "pattern edges must form a simple path (nodes.len() = edges.len() + 1)"},
      {"duplicate variable", Pattern{{N("n"), N("n")}, {E("n", "n")}}, "duplicate node variable `n` in pattern"},
      {"duplicate before edge checks", Pattern{{N("a"), N("b"), N("a")}, {E("x", "b"), E("b", "a")}},
       "duplicate node variable `a` in pattern"},
      {"edge from the wrong node", Pattern{{N("a"), N("b")}, {E("b", "b")}},
       "edge 0 originates from `b` but expected `a`"},
      {"edge to the wrong node", Pattern{{N("a"), N("b"), N("c")}, {E("a", "b"), E("b", "x")}},
       "edge 1 targets `x` but expected `c`"},
      {"one node", Pattern{{N("a")}, {}}, nullptr},
      {"path of three", Pattern{{N("a"), N("b"), N("c")}, {E("a", "b", In), E("b", "c", Both)}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = c.pattern.validate();
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // valid status.
      EXPECT_TRUE(status.ok()) << status.error().detail();
    } else {
      ASSERT_FALSE(status.ok());
      // The whole error is compared, so the wording of a message is part of the contract.
      EXPECT_EQ(status.error(), GraphError::invalid_argument(c.message));
    }
  }
}

// Values of different variants are unequal and have no order: Int 5 neither equals Float 5.0 nor
// lies in an integer range from 0 to 9. Within floats the usual rules hold, so NaN differs even
// from itself and fails a range, while 0.0 equals -0.0. Strings are ordered lexicographically,
// which puts "bz" between "b" and an exclusive "c".
TEST(PropertyFiltersMatch, ComparesWithinOneVariantOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    PropertyFilters filters;
    Properties properties;
    bool expected;
  } const cases[] = {
      {"no filters", {}, props({{"a", V::Int(1)}}), true},
      {"equals int", equals("a", V::Int(5)), props({{"a", V::Int(5)}}), true},
      {"equals int against float", equals("a", V::Int(5)), props({{"a", V::Float(5.0)}}), false},
      {"equals missing key", equals("a", V::Int(5)), props({{"b", V::Int(5)}}), false},
      {"equals NaN", equals("a", V::Float(nan)), props({{"a", V::Float(nan)}}), false},
      {"equals signed zero", equals("a", V::Float(0.0)), props({{"a", V::Float(-0.0)}}), true},
      {"equals string", equals("a", V::String("x")), props({{"a", V::String("x")}}), true},
      {"equals string prefix", equals("a", V::String("x")), props({{"a", V::String("xy")}}), false},
      {"equals bytes", equals("a", V::Bytes({1, 2})), props({{"a", V::Bytes({1, 2})}}), true},
      {"equals bool against int", equals("a", V::Bool(true)), props({{"a", V::Int(1)}}), false},
      {"not equals missing key", not_equals("a", V::Int(5)), props({}), true},
      {"not equals same value", not_equals("a", V::Int(5)), props({{"a", V::Int(5)}}), false},
      {"not equals other value", not_equals("a", V::Int(5)), props({{"a", V::Int(6)}}), true},
      {"not equals other variant", not_equals("a", V::Int(5)), props({{"a", V::Float(5.0)}}), true},
      {"range missing key", range("a", incl(V::Int(0)), std::nullopt), props({}), false},
      {"range exclusive lower at bound", range("a", excl(V::Int(5)), std::nullopt), props({{"a", V::Int(5)}}),
       false},
      {"range inclusive lower at bound", range("a", incl(V::Int(5)), std::nullopt), props({{"a", V::Int(5)}}), true},
      {"range below lower", range("a", incl(V::Int(5)), std::nullopt), props({{"a", V::Int(4)}}), false},
      {"range exclusive upper at bound", range("a", std::nullopt, excl(V::Int(5))), props({{"a", V::Int(5)}}),
       false},
      {"range inclusive upper at bound", range("a", std::nullopt, incl(V::Int(5))), props({{"a", V::Int(5)}}), true},
      {"range above upper", range("a", std::nullopt, incl(V::Int(5))), props({{"a", V::Int(6)}}), false},
      {"range between", range("a", excl(V::Int(1)), excl(V::Int(9))), props({{"a", V::Int(5)}}), true},
      {"range int bounds never match a float", range("a", incl(V::Int(0)), incl(V::Int(9))),
       props({{"a", V::Float(5.0)}}), false},
      {"range NaN stored", range("a", incl(V::Float(0)), std::nullopt), props({{"a", V::Float(nan)}}), false},
      {"range float", range("a", excl(V::Float(0.5)), std::nullopt), props({{"a", V::Float(0.75)}}), true},
      {"range strings", range("a", incl(V::String("b")), excl(V::String("c"))), props({{"a", V::String("bz")}}),
       true},
      {"range without bounds needs the key only", range("a", std::nullopt, std::nullopt),
       props({{"a", V::Bool(false)}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filters.matches(c.properties), c.expected);
  }

  // All kinds of filter must pass together, and every range must pass.
  PropertyFilters all = equals("a", V::Int(1));
  all.not_equals.emplace("b", V::Int(2));
  // The two ranges sit on different keys, so that one can fail while the other still passes.
  all.ranges.push_back({"c", incl(V::Int(0)), std::nullopt});
  all.ranges.push_back({"d", std::nullopt, excl(V::Int(10))});
  // These values pass narrowly: c is 0 on its inclusive lower bound and d is 9 just under its
  // exclusive upper bound of 10.
  Properties p = props({{"a", V::Int(1)}, {"b", V::Int(3)}, {"c", V::Int(0)}, {"d", V::Int(9)}});
  EXPECT_TRUE(all.matches(p));
  // Only the second range breaks now, which catches a matcher that stops after the first range.
  p["d"] = V::Int(10);
  EXPECT_FALSE(all.matches(p));
  // d is put back first, so that the not-equals filter on b is the sole reason for the next
  // failure.
  p["d"] = V::Int(9);
  p["b"] = V::Int(2);
  EXPECT_FALSE(all.matches(p));
}

// Matches are joined with " | " in the order returned, and edge ids are shown as e1, e2 by their
// place in the graph text. No matches at all give an empty string.
std::string matches_text(const QueryGraph& g, const std::vector<Match>& matches) {
  std::string out;
  for (const auto& m : matches) {
    std::string one;
    for (const auto& [var, id] : m.node_bindings) one += var + "=" + g.name(id) + " ";
    one += "[" + g.edge_names(m.edge_ids) + "]";
    out += (out.empty() ? "" : " | ") + one;
  }
  return out;
}

// Several labels on a pattern node are alternatives, and a node carrying both is reported once.
// Matches follow ascending ids, not the newest-first order of a traversal: in "A>C A>B" the node C
// is created before B, so y=C comes first. Different variables may bind the same node, but every
// parallel edge makes its own match. With Both, an edge between two nodes matches once from each
// end, whereas a self-loop, which is outgoing and incoming at the same node, counts once.
TEST(MatchPattern, AnswersHandBuiltGraphs) {
  const Pattern xy{{N("x"), N("y")}, {E("x", "y")}};
  const Pattern xyz{{N("x"), N("y"), N("z")}, {E("x", "y"), E("y", "z")}};
  struct Case {
    const char* name;
    const char* graph;
    LabelMap labels;
    PropertyMap properties;
    Pattern pattern;
    const char* expected;
  } const cases[] = {
      {"single node by labels", "A B C", {{"A", {"L1"}}, {"B", {"L2"}}}, {}, Pattern{{N("n", {"L2", "L1"})}, {}},
       "n=A [] | n=B []"},
      {"node with both labels once", "A B", {{"A", {"L1", "L2"}}}, {}, Pattern{{N("n", {"L1", "L2"})}, {}}, "n=A []"},
      {"unknown label", "A", {{"A", {"L1"}}}, {}, Pattern{{N("n", {"Nope"})}, {}}, ""},
      {"no labels: every node ascending", "A B C", {}, {}, Pattern{{N("n")}, {}}, "n=A [] | n=B [] | n=C []"},
      {"two hops", "A>B A>C B>D", {}, {}, xyz, "x=A y=B z=D [e1 e3]"},
      {"variables may bind one node", "A>B B>A", {}, {}, xyz, "x=A y=B z=A [e1 e2] | x=B y=A z=B [e2 e1]"},
      {"parallel edges give two matches", "A>B A>B", {}, {}, xy, "x=A y=B [e1] | x=A y=B [e2]"},
      {"neighbours by ascending id, not chain order", "A>C A>B", {}, {}, xy, "x=A y=C [e1] | x=A y=B [e2]"},
      {"self-loop with both, once", "A>A", {}, {}, Pattern{{N("x"), N("y")}, {E("x", "y", Both)}}, "x=A y=A [e1]"},
      {"both over one edge", "A>B", {}, {}, Pattern{{N("x"), N("y")}, {E("x", "y", Both)}},
       "x=A y=B [e1] | x=B y=A [e1]"},
      {"incoming", "A>B C>B", {}, {}, Pattern{{N("x"), N("y")}, {E("x", "y", In)}}, "x=B y=A [e1] | x=B y=C [e2]"},
      {"edge types", "A>B:T1 A>C:T2 A>D:t2", {}, {}, Pattern{{N("x"), N("y")}, {E("x", "y", Out, {"T2"})}},
       "x=A y=C [e2]"},
      {"target labels", "A>B A>C", {{"B", {"Keep"}}}, {}, Pattern{{N("x"), N("y", {"Keep"})}, {E("x", "y")}},
       "x=A y=B [e1]"},
      {"target properties, int is not float", "A>B A>C", {},
       {{"B", props({{"age", V::Int(30)}})}, {"C", props({{"age", V::Float(30.0)}})}},
       Pattern{{N("x"), N("y", {}, equals("age", V::Int(30)))}, {E("x", "y")}}, "x=A y=B [e1]"},
      {"first node properties", "A>B C>B", {}, {{"C", props({{"k", V::Bool(true)}})}},
       Pattern{{N("x", {}, equals("k", V::Bool(true))), N("y")}, {E("x", "y")}}, "x=C y=B [e2]"},
      {"no edge to follow", "A B", {}, {}, xy, ""},
      {"disconnected pair both ways", "A>B C>D", {}, {}, Pattern{{N("x"), N("y")}, {E("x", "y", Both)}},
       "x=A y=B [e1] | x=B y=A [e1] | x=C y=D [e2] | x=D y=C [e2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids start afresh with each row's graph, so one row's nodes cannot show up in another's
    // matches.
    QueryGraph g(c.graph, c.labels, c.properties);
    auto result = db::query::match_pattern(g.db(), c.pattern);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(matches_text(g, *result), c.expected);
  }
}

// The graph text has no way to write edge properties, so this test adds its edges directly. Three
// parallel edges differ only in w: 1, 7 and absent.
TEST(MatchPattern, EdgePropertyFiltersAndInvalidPatterns) {
  GraphFixture fx;
  const NodeId a = fx.add_node();
  const NodeId b = fx.add_node();
  const EdgeId light = fx.add_edge(a, b, "W", props({{"w", V::Int(1)}}));
  const EdgeId heavy = fx.add_edge(a, b, "W", props({{"w", V::Int(7)}}));
  fx.add_edge(a, b, "W");

  // The exclusive bound at 1 shuts out the light edge, and the edge without w fails because a
  // range needs its key. Only the edge with 7 is left.
  auto heavy_only = db::query::match_pattern(
      fx.db(), Pattern{{N("x"), N("y")}, {E("x", "y", Out, {}, range("w", excl(V::Int(1)), std::nullopt))}});
  ASSERT_TRUE(heavy_only.ok());
  ASSERT_EQ(heavy_only->size(), 1u);
  EXPECT_EQ(heavy_only->front().edge_ids, std::vector<EdgeId>{heavy});

  auto not_heavy = db::query::match_pattern(
      fx.db(), Pattern{{N("x"), N("y")}, {E("x", "y", Out, {}, not_equals("w", V::Int(7)))}});
  ASSERT_TRUE(not_heavy.ok());
  ASSERT_EQ(not_heavy->size(), 2u);  // the edge without `w` passes a not-equals filter
  // The light edge was added before the one without w, so it comes first among the two matches.
  EXPECT_EQ(not_heavy->front().edge_ids, std::vector<EdgeId>{light});

  // A rejected pattern reads nothing.
  const auto lookups = fx->metrics().node_lookups;
  // The edge runs from y to x although the nodes are listed x, y. Asking for the other direction
  // takes In, not swapped names.
  auto invalid = db::query::match_pattern(fx.db(), Pattern{{N("x"), N("y")}, {E("y", "x")}});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), GraphError::invalid_argument("edge 0 originates from `y` but expected `x`"));
  // An unchanged counter shows that validation comes before any node lookup.
  EXPECT_EQ(fx->metrics().node_lookups, lookups);
}

TEST(MatchPattern, VeryLongPatternUsesNoCallStackPerEdge) {
  // Both directions over one edge A->B walk A, B, A, B, ... for as long as the pattern goes.
  QueryGraph g("A>B");
  // 100,000 nodes need 99,999 edges, deep enough that a matcher recursing once per edge would risk
  // exhausting the call stack.
  constexpr std::size_t kNodes = 100'000;
  Pattern pattern;
  for (std::size_t i = 0; i < kNodes; ++i) {
    pattern.nodes.push_back(N(("n" + std::to_string(i)).c_str()));
    // Edge i-1 joins n(i-1) to n(i). Skipping i = 0 leaves one edge fewer than nodes, as
    // validation demands.
    if (i > 0) pattern.edges.push_back(E(("n" + std::to_string(i - 1)).c_str(), ("n" + std::to_string(i)).c_str(), Both));
  }
  auto result = db::query::match_pattern(g.db(), pattern);
  ASSERT_TRUE(result.ok()) << result.error().display();
  // Each step has a single edge to follow, back to the other node, so the number of matches does
  // not grow with length: one starts at A and one at B.
  ASSERT_EQ(result->size(), 2u);
  for (std::size_t m = 0; m < 2; ++m) {
    const Match& match = (*result)[m];
    ASSERT_EQ(match.node_bindings.size(), kNodes);
    ASSERT_EQ(match.edge_ids.size(), kNodes - 1);
    // The same edge is used at every step, so a match may repeat edges as well as nodes.
    EXPECT_EQ(match.edge_ids.back(), g.edge(1));
    // The match starting at A comes first because A has the lower id. The walk alternates, so even
    // positions, n99998 among them, hold the starting node and odd ones, such as the final n99999,
    // the other.
    const NodeId even = m == 0 ? g.id("A") : g.id("B");
    const NodeId odd = m == 0 ? g.id("B") : g.id("A");
    EXPECT_EQ(match.node_bindings.at("n0"), even);
    EXPECT_EQ(match.node_bindings.at("n99998"), even);
    EXPECT_EQ(match.node_bindings.at("n99999"), odd);
  }
}

}  // namespace
}  // namespace tandrel::testing
