/*
 * Exercises the graph engine from outside, through its calls, its log events and the sizes and
 * bytes of its files. A fixture owns a database in a temporary place and can close and reopen it,
 * so a test can write, drop the engine and compare what the next one reads back. The tests go from
 * opening through checkpoints, metrics and reopening to the gate around explicit transactions.
 * That gate keeps two families of calls apart: self-committing writes need no transaction open,
 * while the internal operations need one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "pager/pager.h"
#include "storage/header.h"
#include "support/graph_fixture.h"
#include "util/log.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

TEST(GraphDbOpen, NewFileGetsHeaderLogAndOpenEvents) {
  // The capture has to exist before the fixture, because the fixture's constructor opens the
  // database and the events checked below are logged during that open.
  log::ScopedCapture cap;
  GraphFixture fx;
  // A log without any frames is 32 bytes long; the checkpoint tests expect to come back to this
  // same size.
  EXPECT_EQ(log_size(fx.path() + ".wal"), 32u);
  EXPECT_EQ(fx->header().next_node_id, 1u);
  EXPECT_EQ(fx->header().next_edge_id, 1u);
  EXPECT_TRUE(fx->get_all_node_ids_ordered().empty());

  auto opening = cap.sink().find("Opening database");
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*opening[0].field("sync_mode")), "Off");
  EXPECT_EQ(std::get<std::uint64_t>(*opening[0].field("cache_size")), 64u);
  EXPECT_EQ(std::get<std::string>(*opening[0].field("path")), fx.path());
  EXPECT_EQ(cap.sink().find("Rebuilding indexes from scratch").size(), 1u);
  EXPECT_EQ(cap.sink().find("Database opened successfully").size(), 1u);
}

TEST(GraphDbOpen, RefusesHeaderWithAnotherPageSize) {
  TempDir dir;
  const std::string path = dir.file("g.db");
  {
    // The page is complete and carries a valid checksum, so the declared size of 4096 is what has
    // to trigger the refusal, not damage found earlier.
    Bytes page(pager::kPageSize, 0);
    auto header = storage::Header::create(4096);
    ASSERT_TRUE(header.ok());
    ASSERT_TRUE(storage::Header::write(*header, page).ok());
    ASSERT_TRUE(pager::Pager::apply_page_checksum(true, page.size(), 0, page).ok());
    // The enclosing block closes the stream, which gets the bytes into the file before the engine
    // opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
  }
  auto opened = db::GraphDB::open_with_config(path, small_config());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), GraphError::corruption("page size mismatch between header and pager"));
}

TEST(GraphDbCheckpoint, EmptyDatabaseFlushesHeaderAndEmptiesLog) {
  GraphFixture fx;
  log::ScopedCapture cap;
  ASSERT_TRUE(fx->checkpoint().ok());
  auto done = cap.sink().find("Checkpoint completed");
  ASSERT_EQ(done.size(), 1u);
  // With no records in the database the header is the one page left to flush.
  EXPECT_EQ(std::get<std::uint64_t>(*done[0].field("pages_flushed")), 1u);
  EXPECT_EQ(cap.sink().find("Starting checkpoint").size(), 1u);
  EXPECT_EQ(log_size(fx.path() + ".wal"), 32u);
  // Reading the header through a new engine shows that it names an index page although no node was
  // ever added.
  fx.reopen();
  EXPECT_TRUE(fx->header().btree_index_page.has_value());
}

TEST(GraphDbMetrics, StartAtZeroAndCountCommitsSyncsRollbacksAndCheckpoints) {
  GraphFixture fx(small_config(SyncMode::Full));
  // A reference, not a copy: the expectations below watch the same counters move, so the engine
  // must not be reopened while it is in use.
  const db::PerformanceMetrics& m = fx->metrics();
  EXPECT_EQ(m.node_lookups + m.cache_hits + m.cache_misses + m.transactions_committed + m.wal_syncs +
                m.wal_bytes_written + m.checkpoints_performed + m.transactions_rolled_back,
            0u);
  fx.add_node();  // a record page and the header: two page frames and the commit frame
  EXPECT_EQ(m.transactions_committed, 1u);
  EXPECT_EQ(m.wal_syncs, 1u);
  // Each of the three frames counts 24 + 8192 = 8216 bytes, which makes 24648 in all.
  EXPECT_EQ(m.wal_bytes_written, 3u * (24 + 8192));
  begin_tx(fx.db());
  ASSERT_TRUE(rollback_tx(fx.db()).ok());
  EXPECT_EQ(m.transactions_rolled_back, 1u);
  ASSERT_TRUE(fx->checkpoint().ok());
  EXPECT_EQ(m.checkpoints_performed, 1u);
  // Still one: neither the rollback nor the checkpoint may be counted as a commit.
  EXPECT_EQ(m.transactions_committed, 1u);
}

// Each scenario changes the sample graph its own way before the engine is dropped; the reopened
// engine must answer exactly as the dropped one did.
struct ReopenCase {
  const char* name;
  std::function<void(GraphFixture&, const SampleGraph&)> before_drop;
};

// An ASSERT inside these lambdas returns from the lambda alone. The test body then still runs its
// comparison, but the case is already marked as failed.
const ReopenCase kReopenCases[] = {
    {"log only, full rebuild", [](GraphFixture&, const SampleGraph&) {}},
    {"after a checkpoint, index-loaded rebuild",
     [](GraphFixture& fx, const SampleGraph&) { ASSERT_TRUE(fx->checkpoint().ok()); }},
    {"changes since the checkpoint: created, deleted and moved nodes",
     [](GraphFixture& fx, const SampleGraph& g) {
       ASSERT_TRUE(fx->checkpoint().ok());
       NodeId late = fx.add_node({"Late"}, props({{"k", PropertyValue::Bool(true)}}));
       fx.add_edge(late, g.ada, "LATE");
       ASSERT_TRUE(fx->delete_node(g.plain).ok());
       // The 5000-character value makes the record grow far beyond its earlier size; this is the
       // change meant to move a node.
       ASSERT_TRUE(fx->set_node_property(g.oslo, "story", PropertyValue::String(std::string(5000, 's'))).ok());
       ASSERT_TRUE(fx->delete_edge(g.back).ok());
     }},
    {"flush, then more commits", [](GraphFixture& fx, const SampleGraph& g) {
       // The edge is added after the flush, so the reopened engine has to combine flushed pages
       // with a later commit.
       ASSERT_TRUE(fx->flush().ok());
       fx.add_edge(g.plain, g.plain, "LOOP");
     }},
};

TEST(GraphDbReopen, AnswersExactlyAsBeforeTheDrop) {
  for (const auto& c : kReopenCases) {
    SCOPED_TRACE(c.name);
    GraphFixture fx;
    SampleGraph g = build_sample(fx);
    c.before_drop(fx, g);
    // Taken after the scenario has made its changes, so those changes are part of what must
    // survive the drop.
    EngineSnapshot before = snapshot(fx.db());
    fx.reopen();
    EngineSnapshot after = snapshot(fx.db());
    EXPECT_TRUE(before == after) << describe_difference(before, after);
    // Ids are never handed out twice, across the restart too.
    NodeId next = fx.add_node();
    // Greater or equal, because skipping ids is allowed while reusing one is not.
    EXPECT_GE(next, before.next_node_id);
    // Asked after the new node was added: if the deleted node's id had been handed out again, this
    // lookup would find something.
    EXPECT_EQ(fx->get_node(g.gone)->has_value(), false);
  }
}

TEST(GraphDbReopen, BinaryIdenticalAfterReopenWithoutChanges) {
  GraphFixture fx;
  build_sample(fx);
  ASSERT_TRUE(fx->checkpoint().ok());
  // The file is read only while no engine has it open, so both reads see what a finished close
  // leaves behind.
  fx.close();
  Bytes file = read_file(fx.path());
  fx.open();
  fx.close();
  EXPECT_EQ(read_file(fx.path()), file);
  EXPECT_EQ(log_size(fx.path() + ".wal"), 32u);
}

// While an explicit transaction is open, nothing may end its recording or make its pages
// durable; reads stay allowed.
TEST(GraphDbTransactionGate, RefusesSelfCommittingWritesFlushAndCheckpoint) {
  GraphFixture fx;
  NodeId a = fx.add_node({"A"});
  NodeId b = fx.add_node({"B"});
  EdgeId e = fx.add_edge(a, b);
  // Measured before the transaction begins, so the comparison further down also covers the
  // internal add: its changes may not reach the log before the commit.
  const auto wal_size = log_size(fx.path() + ".wal");

  TxId tx = begin_tx(fx.db());
  ASSERT_TRUE(fx->add_node_internal(make_node({"Inside"})).ok());
  // The two add calls return an id or an error; they are reduced to a Status so that one table and
  // one loop can serve all eight calls.
  const std::pair<const char*, std::function<Status()>> refused[] = {
      {"add_node", [&] { auto r = fx->add_node(make_node({})); return r.ok() ? Status() : Status(r.error()); }},
      {"add_edge", [&] { auto r = fx->add_edge(make_edge(a, b)); return r.ok() ? Status() : Status(r.error()); }},
      {"delete_node", [&] { return fx->delete_node(a); }},
      {"delete_edge", [&] { return fx->delete_edge(e); }},
      {"set_node_property", [&] { return fx->set_node_property(a, "k", PropertyValue::Int(1)); }},
      {"remove_node_property", [&] { return fx->remove_node_property(a, "k"); }},
      {"flush", [&] { return fx->flush(); }},
      {"checkpoint", [&] { return fx->checkpoint(); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    Status s = call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
  }
  EXPECT_EQ(log_size(fx.path() + ".wal"), wal_size);
  EXPECT_TRUE(fx->recording());
  EXPECT_TRUE(fx->get_node(a)->has_value());
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 1u);

  // The commit has to succeed after eight refusals, which shows that none of them ended or damaged
  // the transaction. The last line then checks that self-committing writes work again.
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  EXPECT_EQ(fx->get_nodes_by_label("Inside").size(), 1u);
  EXPECT_TRUE(fx->add_node(make_node({})).ok());
}

TEST(GraphDbTransactionGate, InternalOperationsNeedTheCallersTransaction) {
  GraphFixture fx;
  NodeId a = fx.add_node();
  auto outside = fx->set_node_property_internal(a, "k", PropertyValue::Int(1));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), GraphError::invalid_argument("set_node_property_internal must be called within a transaction"));
  auto remove = fx->remove_node_property_internal(a, "k");
  EXPECT_EQ(remove.error(), GraphError::invalid_argument("remove_node_property_internal must be called within a transaction"));
  EXPECT_FALSE(fx->add_node_internal(make_node({})).ok());
  EXPECT_FALSE(fx->add_edge_internal(make_edge(a, a)).ok());
  EXPECT_FALSE(fx->delete_node_internal(a).ok());
  // The refused calls must leave nothing behind, so the node still has no properties.
  EXPECT_EQ(fx->get_node(a)->value().properties.size(), 0u);

  // With no transaction open any id is refused. With one open the id must match exactly, so tx + 1
  // fails, and after the rollback the old id is no longer accepted.
  EXPECT_FALSE(fx->require_transaction(7).ok());
  TxId tx = begin_tx(fx.db());
  EXPECT_TRUE(fx->require_transaction(tx).ok());
  EXPECT_FALSE(fx->require_transaction(tx + 1).ok());
  ASSERT_TRUE(rollback_tx(fx.db()).ok());
  EXPECT_FALSE(fx->require_transaction(tx).ok());
}

}  // namespace
}  // namespace tandrel::testing
