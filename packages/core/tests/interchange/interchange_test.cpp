// Export and import through the engine: what the JavaScript interface cannot write (non-finite
// floats, 64-bit integers) survives a JSON-lines round trip, an import refused halfway leaves
// nothing, and a backup taken inside a transaction copies the state before it.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "db/core/shared_graph.h"
#include "db/interchange/backup.h"
#include "db/interchange/exporter.h"
#include "db/interchange/importer.h"
#include "support/graph_fixture.h"

namespace tandrel::db::interchange {
namespace {

using testing::GraphFixture;
using testing::props;

// Runs an import with default options apart from format and path. The separate failure record is
// dropped, so callers judge a refusal by the error in the result.
Result<ImportSummary> import_into(GraphDB& db, Format format, const std::string& path) {
  ImportOptions options;
  options.format = format;
  options.path = path;
  ImportFailure failure;
  return import_graph(db, options, failure);
}

TEST(Interchange, ExtremeValuesSurviveEveryLosslessFormat) {
  const double inf = std::numeric_limits<double>::infinity();
  GraphFixture source;
  // Values that a careless round trip would change: the largest 64-bit integer has no exact
  // double, and the sign of -0.0 is easily lost. The string is given its length, 10, because a
  // plain literal would end at the embedded zero byte.
  NodeId a = source.add_node({"A"}, props({{"min", PropertyValue::Int(std::numeric_limits<std::int64_t>::min())},
                                           {"max", PropertyValue::Int(std::numeric_limits<std::int64_t>::max())},
                                           {"inf", PropertyValue::Float(-inf)},
                                           {"nan", PropertyValue::Float(std::nan(""))},
                                           {"neg0", PropertyValue::Float(-0.0)},
                                           {"ctl", PropertyValue::String(std::string("nul\0 and \x01", 10))}}));
  source.add_edge(a, a, "SELF", props({{"big", PropertyValue::Int(1LL << 60)}}));
  for (Format format : {Format::Jsonl, Format::Csv}) {
    SCOPED_TRACE(int(format));
    ExportOptions options;
    options.format = format;
    // CSV is stored as a directory of files, JSON lines as a single file, so the two paths name
    // different kinds of things.
    options.path = source.dir().file(format == Format::Csv ? "csv" : "g.jsonl");
    ASSERT_TRUE(export_graph(source.db(), options));
    GraphFixture copy;
    auto summary = import_into(copy.db(), format, options.path);
    ASSERT_TRUE(summary) << summary.error().display();
    // node_ids pairs each id from the file with the node made for it; the source has a single
    // node, so entry 0 is the one to compare.
    auto node = copy->get_node(summary->node_ids.at(0).second);
    ASSERT_TRUE(node && *node);
    auto original = source->get_node(a);
    for (const auto& [key, value] : (*original)->properties) {
      SCOPED_TRACE(key);
      const PropertyValue& got = (*node)->properties.at(key);
      // Must hold before the values are read, since as_float is called on both sides according to
      // the kind of the original.
      ASSERT_EQ(got.kind(), value.kind());
      if (value.kind() == PropertyKind::Float) {
        double x = value.as_float(), y = got.as_float();
        // Comparing bytes tells -0.0 from 0.0, which == would not. NaN is accepted with any bit
        // pattern, as long as both sides are NaN.
        EXPECT_EQ(std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y)), true);
      } else {
        EXPECT_EQ(got, value);
      }
    }
    auto edge = copy->load_edge(1);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->properties.at("big"), PropertyValue::Int(1LL << 60));
  }
}

TEST(Interchange, ARefusedImportLeavesTheDatabaseAsItWas) {
  GraphFixture db;
  db.add_node({"Before"});
  std::string file = db.dir().file("g.jsonl");
  std::ofstream(file) << "{\"id\":1,\"labels\":[\"A\"]}\n{\"id\":2}\n{\"id\":2}\n";
  auto result = import_into(db.db(), Format::Jsonl, file);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail(), file + ": line 3, column 1: duplicate node id `2` (nothing was imported)");
  EXPECT_EQ(db->get_all_node_ids_ordered(), std::vector<NodeId>{1});
  EXPECT_FALSE(db->active_transaction());
  // Repeats the check after a reopen, so that it covers what was stored and not just the state in
  // memory.
  db.reopen();
  EXPECT_EQ(db->get_all_node_ids_ordered(), std::vector<NodeId>{1});
}

// A file's node ids map to the nodes made for them, and edges find those nodes, however the ids
// run: counting up by one (held as one run), or breaking that run part way.
TEST(Interchange, FileIdsFindTheirNodesHoweverTheyRun) {
  struct Case {
    const char* name;
    // Held as text, because ids need not be numbers: 007 and 7 are two different nodes.
    std::vector<std::string> ids;
    const char* refusal;  // nullptr: the import succeeds
  };
  const Case cases[] = {
      {"counting up from one", {"1", "2", "3", "4"}, nullptr},
      {"counting up from zero", {"0", "1", "2"}, nullptr},
      {"counting up from far away", {"1000000000000000", "1000000000000001", "7"}, nullptr},
      {"a step breaks the run", {"1", "2", "3", "9", "4", "5"}, nullptr},
      {"counting down", {"3", "2", "1"}, nullptr},
      {"text amid numbers", {"1", "2", "x", "3", "007", "7"}, nullptr},
      {"a duplicate inside the run", {"1", "2", "3", "2"}, "duplicate node id `2`"},
      {"a duplicate after the run", {"1", "2", "9", "1"}, "duplicate node id `1`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture db;
    std::string dir = db.dir().file("csv");
    std::filesystem::create_directory(dir);
    {
      // Both streams belong to the inner block, so they are closed and flushed before the import
      // reads the files.
      std::ofstream nodes(dir + "/nodes.csv");
      nodes << ":ID\n";
      for (const std::string& id : c.ids) nodes << id << "\n";
      // Edge k goes from the k-th node of the file to the next one.
      std::ofstream edges(dir + "/relationships.csv");
      edges << ":START_ID,:END_ID,:TYPE\n";
      // The modulo closes the edges into a ring: with four ids, the last edge runs from the fourth
      // node back to the first.
      for (std::size_t k = 0; k < c.ids.size(); ++k) edges << c.ids[k] << "," << c.ids[(k + 1) % c.ids.size()] << ",E\n";
    }
    auto result = import_into(db.db(), Format::Csv, dir);
    if (c.refusal) {
      ASSERT_FALSE(result);
      // Searches for the refusal inside the message, since the full text also carries more than
      // the reason.
      EXPECT_NE(result.error().detail().find(c.refusal), std::string::npos) << result.error().detail();
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->node_ids.size(), c.ids.size());
    for (std::size_t k = 0; k < c.ids.size(); ++k) {
      // New ids follow the order of the rows, not the value of the file's ids: for the rows 3, 2,
      // 1 the file's id 3 becomes node 1.
      EXPECT_EQ(result->node_ids[k], std::make_pair(c.ids[k], NodeId(k + 1)));
      auto edge = db->load_edge(EdgeId(k + 1));
      ASSERT_TRUE(edge);
      EXPECT_EQ(edge->source_node_id, NodeId(k + 1));
      // The same ring in new ids: with three nodes, edge 1 ends at node 2 and edge 3 at node 1.
      EXPECT_EQ(edge->target_node_id, NodeId((k + 1) % c.ids.size() + 1));
    }
  }
}

// Many thousand records cross the hand-over between the reading thread and the inserting one
// several times; a refusal in a late batch still leaves nothing.
TEST(Interchange, CsvImportsAcrossManyBatchesAndRefusesLateRecordsWhole) {
  Config config = testing::small_config();
  config.cache_size = 4096;
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    GraphFixture db(config);
    std::string dir = db.dir().file("csv");
    std::filesystem::create_directory(dir);
    constexpr int kNodes = 9000;
    {
      std::ofstream nodes(dir + "/nodes.csv");
      nodes << ":ID,:LABEL,n:int\n";
      for (int i = 1; i <= kNodes; ++i) nodes << i << ",N," << i * 3 << "\n";
      std::ofstream edges(dir + "/relationships.csv");
      edges << ":START_ID,:END_ID,:TYPE\n";
      // Two rounds over the 9000 nodes, so each node is the source of exactly two edges.
      for (int i = 1; i <= 2 * kNodes; ++i) edges << (i % kNodes) + 1 << "," << (i * 7 % kNodes) + 1 << ",E\n";
      if (damaged) edges << "1,\n";
    }
    auto result = import_into(db.db(), Format::Csv, dir);
    if (damaged) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().detail(),
                dir + "/relationships.csv: line " + std::to_string(2 * kNodes + 2) +
                    ", column 3: the row has 2 fields, the header 3 (nothing was imported)");
      // The node file was valid throughout, yet its nodes must go as well, because the import is
      // one unit.
      EXPECT_TRUE(db->get_all_node_ids_ordered().empty());
      EXPECT_EQ(db->edge_index().size(), 0u);
    } else {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(result->nodes, std::uint64_t(kNodes));
      EXPECT_EQ(result->edges, std::uint64_t(2 * kNodes));
      // The first node is the source at i = 9000 and i = 18000, where i % 9000 is 0.
      auto count = db->count_outgoing_edges(result->node_ids.at(0).second);
      ASSERT_TRUE(count);
      EXPECT_EQ(*count, 2u);
    }
  }
}

TEST(Interchange, BackupInsideATransactionCopiesTheCommittedState) {
  Config config = testing::small_config();
  testing::TempDir dir;
  auto shared = open_shared_graph(dir.file("g.db"), config);
  ASSERT_TRUE(shared);
  GraphDB& db = (*shared)->db();
  Node node;
  node.labels = {"Committed"};
  ASSERT_TRUE(db.add_node(node));
  auto tx = db.allocate_tx_id();
  // The transaction is entered and recording started before the first internal write, so that the
  // pages changed from here on can be handed to the rollback at the end.
  ASSERT_TRUE(tx && db.enter_transaction(*tx));
  db.start_recording();
  node.labels = {"Uncommitted"};
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(db.add_node_internal(node));
  // Changes the committed node as well: the backup has to give its earlier content, not merely
  // leave out the new nodes.
  ASSERT_TRUE(db.set_node_property_internal(1, "k", PropertyValue::Int(1)));
  BackupOptions options;
  options.target = dir.file("copy.db");
  // Taken while the transaction is still open, with its 501 changes in place and not yet rolled
  // back.
  auto summary = backup_database(**shared, options);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->restarts, 0u);
  // Opens the copy as a database of its own, so the checks below read the backup and not the live
  // graph.
  auto copy = GraphDB::open_with_config(options.target, config);
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)->get_all_node_ids_ordered(), std::vector<NodeId>{1});
  auto first = (*copy)->get_node(1);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->properties.empty());
  // Looks for damage that reading one node would not reveal.
  auto report = (*copy)->verify_integrity(IntegrityOptions());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->total_errors(), 0u);
  // The rollback needs the recorded pages, so they are taken before recording stops; the active
  // transaction is cleared last.
  ASSERT_TRUE(db.rollback_transaction(db.take_recent_dirty_pages()));
  db.stop_recording();
  db.clear_active_transaction();
}

}  // namespace
}  // namespace tandrel::db::interchange
