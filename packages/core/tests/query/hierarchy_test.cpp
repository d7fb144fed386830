// Hierarchy queries over containment edges.

#include "db/query/hierarchy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "query/query_graph.h"

namespace tandrel::testing {
namespace {

using db::query::find_ancestor_by_label;
using db::query::get_ancestors;
using db::query::get_containing_file;
using db::query::get_descendants;
using std::nullopt;

// Folder contains two files; File1 holds a class with a method; a REFERENCES edge and a
// nested folder with its own file sit beside the containment tree.
const char* kTree =
    "Folder>File1:CONTAINS File1>Class1:CONTAINS Class1>Method1:CONTAINS Folder>File2:CONTAINS "
    "Method1>X:REFERENCES Folder>Sub:CONTAINS Sub>File3:CONTAINS";
// Method1 has two labels, so a search for "Class" from it can show whether the start node is
// tested. Sub and X are left unlabelled: File3 must pass through Sub to reach Folder.
const LabelMap kTreeLabels = {{"Folder", {"Folder"}}, {"File1", {"File"}},  {"File2", {"File"}},
                              {"File3", {"File"}},    {"Class1", {"Class"}}, {"Method1", {"Method", "Class"}}};

// Children are listed newest edge first within a level, so Folder gives Sub, File2, File1 at depth
// 1, followed by File3 from Sub and Class1 from File1 at depth 2. A node without matching edges
// gives an empty success, not an error. Depth 0 returns before the start node is looked up, so
// even the missing Z succeeds there.
TEST(Hierarchy, AnswersContainmentTree) {
  QueryGraph g(kTree, kTreeLabels);
  using Call = std::function<Result<std::vector<NodeId>>(db::GraphDB&)>;
  // The calls capture the graph by reference for its ids, so it has to be declared before this
  // table and outlive it. One graph serves every row.
  struct Case {
    const char* name;
    Call call;
    const char* expected;
  } const cases[] = {
      {"ancestors, nearest first", [&](auto& db) { return get_ancestors(db, g.id("Method1"), "CONTAINS", nullopt); },
       "Class1 File1 Folder"},
      {"ancestors to depth 1", [&](auto& db) { return get_ancestors(db, g.id("Method1"), "CONTAINS", 1); }, "Class1"},
      {"ancestors to depth 0", [&](auto& db) { return get_ancestors(db, g.id("Method1"), "CONTAINS", 0); }, ""},
      {"ancestors of the root", [&](auto& db) { return get_ancestors(db, g.id("Folder"), "CONTAINS", nullopt); }, ""},
      {"descendants to depth 2, breadth-first",
       [&](auto& db) { return get_descendants(db, g.id("Folder"), "CONTAINS", 2); }, "Sub File2 File1 File3 Class1"},
      {"all descendants", [&](auto& db) { return get_descendants(db, g.id("File1"), "CONTAINS", nullopt); },
       "Class1 Method1"},
      {"other edge types ignored",
       [&](auto& db) { return get_descendants(db, g.id("Method1"), "CONTAINS", nullopt); }, ""},
      {"the chosen type is followed",
       [&](auto& db) { return get_descendants(db, g.id("Method1"), "REFERENCES", nullopt); }, "X"},
      {"type names are case-sensitive",
       [&](auto& db) { return get_descendants(db, g.id("Folder"), "contains", nullopt); }, ""},
      {"depth 0 checks nothing", [&](auto& db) { return get_descendants(db, g.id("Z"), "CONTAINS", 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call(g.db());
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(g.names(*result), c.expected);
  }
}

// The search climbs incoming edges of one type and stops at the first node carrying the label.
// From X, REFERENCES leads to Method1, while CONTAINS leads nowhere because X has no incoming edge
// of that type.
TEST(Hierarchy, FindsNearestLabelledAncestor) {
  QueryGraph g(kTree, kTreeLabels);
  struct Case {
    const char* start;
    const char* label;
    const char* edge_type;
    const char* expected;  // "" when absent
  } const cases[] = {
      {"Method1", "File", "CONTAINS", "File1"},
      // Method1 carries "Class" itself; its own labels are never tested.
      {"Method1", "Class", "CONTAINS", "Class1"},
      {"Method1", "Folder", "CONTAINS", "Folder"},
      {"File3", "Folder", "CONTAINS", "Folder"},
      {"Folder", "File", "CONTAINS", ""},
      {"X", "Method", "REFERENCES", "Method1"},
      {"X", "Method", "CONTAINS", ""},
      {"Method1", "file", "CONTAINS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.label);
    auto result = find_ancestor_by_label(g.db(), g.id(c.start), c.label, c.edge_type);
    ASSERT_TRUE(result.ok()) << result.error().display();
    // Not finding an ancestor is a success holding an empty optional, so the Result and the
    // optional are checked separately before the double dereference.
    EXPECT_EQ(result->has_value() ? g.name(**result) : "", c.expected);
  }

  // Unlike the search above, this call reports absence as an error: Folder exists but has no file
  // above it, which gives "containing file", whereas an id that does not exist gives "node".
  // Callers can tell the two apart.
  auto file = get_containing_file(g.db(), g.id("Method1"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(g.name(*file), "File1");
  auto none = get_containing_file(g.db(), g.id("Folder"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), GraphError::not_found("containing file"));
  auto missing = get_containing_file(g.db(), g.id("Z"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), GraphError::not_found("node"));
}

TEST(Hierarchy, CyclesTerminateWithoutTheStartNode) {
  // A and B form a cycle and C points to itself. Going down from A finds B and then C; the edges
  // back to A and from C to C lead to visited nodes and add nothing. Going up, A's only parent is
  // B, whose only parent is A again, so the walk ends with B.
  QueryGraph g("A>B:P B>A:P B>C:P C>C:P", {{"A", {"L"}}});
  auto down = get_descendants(g.db(), g.id("A"), "P", nullopt);
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(g.names(*down), "B C");
  auto up = get_ancestors(g.db(), g.id("A"), "P", nullopt);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(g.names(*up), "B");
  // The start node is visited from the beginning, so a cycle never returns it.
  auto self = find_ancestor_by_label(g.db(), g.id("A"), "L", "P");
  ASSERT_TRUE(self.ok());
  EXPECT_FALSE(self->has_value());
  // Without a depth of 0 the start node is read, so the missing id fails here.
  auto missing = get_ancestors(g.db(), g.id("Z"), "P", nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), GraphError::not_found("node"));
}

}  // namespace
}  // namespace tandrel::testing
