// Read-only opens: committed log work is read in place of the file's older pages, nothing is
// written or recovered, every write is refused, and read-only opens share the file lock.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "db/core/graphdb.h"
#include "support/graph_fixture.h"

namespace tandrel::db {
namespace {

using testing::GraphFixture;
using testing::props;

// Returns the file's contents byte for byte, binary mode keeping newlines untranslated. A path
// that cannot be opened gives an empty string, the same as an empty file.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Drops the value of a Result and keeps its outcome, so that calls returning a Result fit the same
// std::function<Status()> table as those returning a Status.
template <class T>
Status status_of(Result<T> result) {
  if (result) return ok_status();
  return std::move(result).error();
}

// Differs from the writer's small_config() in the read_only flag alone, so a different outcome
// between the two opens comes from that flag.
Config read_only_config() {
  Config config = testing::small_config();
  config.read_only = true;
  return config;
}

// Nodes 1 and 2 with an edge reach the file at a checkpoint; node 3 and a second edge are
// committed only in the log when the writer goes away.
std::string committed_in_log(GraphFixture& g) {
  // The tests rely on ids being handed out from 1 in this order: a is 1, b is 2, c is 3.
  const NodeId a = g.add_node({"A"}, props({{"k", PropertyValue::Int(1)}}));
  const NodeId b = g.add_node({"B"});
  g.add_edge(a, b);
  EXPECT_TRUE(g->checkpoint().ok());
  const NodeId c = g.add_node({"C"}, props({{"k", PropertyValue::Int(3)}}));
  g.add_edge(a, c);
  // The writer has to be closed before a test opens the path, since a read-only open is refused
  // while a writer holds the file.
  g.close();
  return g.path();
}

TEST(ReadOnlyOpen, ReadsCommittedLogWorkAndRefusesEveryWrite) {
  GraphFixture g;
  const std::string path = committed_in_log(g);
  // Both snapshots are taken before the open, so that a write made by the open itself would show
  // in the comparison at the end.
  const std::string file = file_bytes(path);
  const std::string log = file_bytes(path + ".wal");

  auto opened = GraphDB::open_with_config(path, read_only_config());
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  GraphDB& db = **opened;
  EXPECT_EQ(db.get_all_node_ids_ordered(), (std::vector<NodeId>{1, 2, 3}));
  auto third = db.get_node(3);
  ASSERT_TRUE(third.ok() && third->has_value());
  EXPECT_EQ((*third)->labels, std::vector<std::string>{"C"});
  auto neighbors = db.get_neighbors(1);
  ASSERT_TRUE(neighbors.ok());
  // One neighbour comes from each source: 1 to 2 from the checkpointed file, 1 to 3 from the log.
  EXPECT_EQ(neighbors->size(), 2u);
  auto report = db.verify_integrity({});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->total_errors(), 0u);

  // The deletes and property changes aim at node 1, edge 1 and key "k", which all exist, so a
  // refusal cannot be put down to a missing target.
  const std::pair<const char*, std::function<Status()>> writes[] = {
      {"add_node", [&] { return status_of(db.add_node(Node{})); }},
      {"add_edge", [&] { return status_of(db.add_edge(Edge{0, 1, 2, "L", {}, 0, 0})); }},
      {"delete_node", [&] { return db.delete_node(1); }},
      {"delete_edge", [&] { return db.delete_edge(1); }},
      {"set_node_property", [&] { return db.set_node_property(1, "k", PropertyValue::Int(2)); }},
      {"remove_node_property", [&] { return db.remove_node_property(1, "k"); }},
      {"enter_transaction", [&] { return db.enter_transaction(99); }},
      {"flush", [&] { return db.flush(); }},
      {"checkpoint", [&] { return db.checkpoint(); }},
      {"create_property_index", [&] { return db.create_property_index("A", "k"); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    Status status = write();
    ASSERT_FALSE(status.ok());
    // The exact text matters: a write that failed for some other reason would not pass.
    EXPECT_EQ(status.error().display(), "invalid argument: database is open read-only");
  }
  EXPECT_EQ(db.get_all_node_ids_ordered().size(), 3u);
  EXPECT_EQ(file_bytes(path), file);
  EXPECT_EQ(file_bytes(path + ".wal"), log);
}

// The open's index scan may run on several threads; pages that a read-only open takes from the
// log are read as the log holds them there too.
TEST(ReadOnlyOpen, AParallelRebuildReadsTheLogsPages) {
  GraphFixture g;
  const std::string path = committed_in_log(g);
  auto opened = GraphDB::open_with_config(path, read_only_config());
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  GraphDB& db = **opened;
  // Asks for four threads outright, since the open chooses its own path.
  ASSERT_TRUE(db.rebuild_indexes_for_testing(GraphDB::RebuildPath::Parallel, 4).ok());
  EXPECT_EQ(db.get_all_node_ids_ordered(), (std::vector<NodeId>{1, 2, 3}));
  // Label C is only on node 3, which only the log holds; a scan thread reading the file's older
  // page would leave this list empty.
  EXPECT_EQ(db.get_nodes_by_label("C"), std::vector<NodeId>{3});
  auto neighbors = db.get_neighbors(1);
  ASSERT_TRUE(neighbors.ok());
  EXPECT_EQ(neighbors->size(), 2u);
}

TEST(ReadOnlyOpen, ReadersShareTheFileAndKeepWritersOut) {
  GraphFixture g;
  const std::string path = committed_in_log(g);
  auto first = GraphDB::open_with_config(path, read_only_config());
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto second = GraphDB::open_with_config(path, read_only_config());
  ASSERT_TRUE(second.ok()) << second.error().display();
  // Tried while both readers are still open. The lock works between opens within this one process
  // too, although the message speaks of another.
  auto writer = GraphDB::open_with_config(path, testing::small_config());
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().display(), "invalid argument: database file is already open in another process: " + path);
  // Both readers must go before the fixture reopens for writing, because either one alone would
  // keep the writer out.
  first->reset();
  second->reset();

  g.open();
  ASSERT_TRUE(g.is_open());
  // The reverse order: the writer now holds the file, and the reader is refused with a message of
  // its own.
  auto reader = GraphDB::open_with_config(path, read_only_config());
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().display(), "invalid argument: database file is open for writing in another process: " + path);
}

}  // namespace
}  // namespace tandrel::db
