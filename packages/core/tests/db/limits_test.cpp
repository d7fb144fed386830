// Resource limits: a database that reaches its configured size limit, and records that no page
// can hold. Each refused write fails with its error and leaves nothing behind: not in the
// graph, not in the file, not in the log; the database goes on working and reopens sound.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "pager/pager.h"
#include "storage/heap.h"
#include "storage/record.h"
#include "support/graph_fixture.h"
#include "util/log.h"

namespace tandrel::testing {
namespace {

// One mebibyte is 128 pages. The cache holds them all, so that a transaction can fill the file
// without having to evict a page it changed.
Config limited_config() {
  Config config = small_config();
  config.max_database_size_mb = 1;
  config.cache_size = 256;
  // Keeps the log short, so that reopening and verifying stay quick.
  config.checkpoint_threshold = 64;
  return config;
}

// Two of these fill a page: a mebibyte holds fewer than 256.
Node filler_node(int i) {
  return make_node({"Filler"}, props({{"i", PropertyValue::Int(i)}, {"pad", PropertyValue::String(std::string(3000, 'p'))}}));
}

void expect_sound(db::GraphDB& db) {
  auto report = db.verify_integrity({});
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->total_errors(), 0u);
  for (const auto& error : report->errors) ADD_FAILURE() << error;
}

// Fills the database with self-committing writes until the pager refuses a page; returns the
// ids that were committed.
std::vector<NodeId> fill_to_limit(GraphFixture& fx) {
  std::vector<NodeId> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t committed = fx->header().last_committed_tx_id;
    auto id = fx->add_node(filler_node(i));
    if (!id) {
      EXPECT_EQ(id.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(id.error().detail(), "Database size limit exceeded");
      EXPECT_EQ(fx->header().last_committed_tx_id, committed) << "the refused write was committed";
      return ids;
    }
    ids.push_back(*id);
  }
  ADD_FAILURE() << "1000 nodes of 3 KB fit under a one-mebibyte limit";
  return ids;
}

TEST(DatabaseSizeLimit, TheWritePastTheLimitFailsWholeAndEarlierWritesStay) {
  GraphFixture fx(limited_config());
  log::ScopedCapture capture;
  const std::vector<NodeId> ids = fill_to_limit(fx);
  ASSERT_GT(ids.size(), 200u);
  EXPECT_FALSE(capture.sink().find("Database size limit exceeded").empty());
  EXPECT_LE(fx->pager().file_len(), 1024u * 1024u);

  const EngineSnapshot at_limit = snapshot(fx.db());
  EXPECT_EQ(at_limit.ids, ids);
  EXPECT_EQ(at_limit.labels.at("Filler"), ids);
  const std::uint64_t wal_length = fx->pager().wal().length();
  // Refused again and again: nothing accumulates.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fx->add_node(filler_node(-1)).ok());
  EXPECT_FALSE(fx->add_edge(make_edge(ids[0], ids[1], "LINKS", props({{"pad", PropertyValue::String(std::string(5000, 'e'))}}))).ok());
  EXPECT_EQ(fx->pager().wal().length(), wal_length);
  EngineSnapshot again = snapshot(fx.db());
  // The refused creations consumed ids; nothing else changed.
  again.next_node_id = at_limit.next_node_id;
  again.next_edge_id = at_limit.next_edge_id;
  EXPECT_EQ(again, at_limit) << describe_difference(again, at_limit);
  expect_sound(fx.db());

  fx.reopen();
  const EngineSnapshot reopened = snapshot(fx.db());
  EXPECT_EQ(reopened.ids, ids);
  EXPECT_EQ(reopened.nodes, at_limit.nodes);
  expect_sound(fx.db());
}

TEST(DatabaseSizeLimit, WritesThatNeedNoNewPageGoOnAndFreedPagesAreReused) {
  GraphFixture fx(limited_config());
  const std::vector<NodeId> ids = fill_to_limit(fx);
  ASSERT_GT(ids.size(), 200u);

  // A change in place needs no page.
  ASSERT_TRUE(fx->set_node_property(ids[50], "i", PropertyValue::Int(-50)).ok());
  // Deleting frees whole pages, which the next creations take instead of growing the file.
  for (std::size_t i = 0; i < 40; ++i) ASSERT_TRUE(fx->delete_node(ids[i]).ok());
  std::vector<NodeId> added;
  for (int i = 0; i < 30; ++i) {
    auto id = fx->add_node(filler_node(1000 + i));
    ASSERT_TRUE(id.ok()) << id.error().display();
    added.push_back(*id);
  }
  EXPECT_LE(fx->pager().file_len(), 1024u * 1024u);
  expect_sound(fx.db());

  fx.reopen();
  auto node = fx->get_node(ids[50]);
  ASSERT_TRUE(node.ok() && node->has_value());
  EXPECT_EQ((*node)->properties.at("i"), PropertyValue::Int(-50));
  for (std::size_t i = 0; i < 40; ++i) EXPECT_FALSE(fx->get_node(ids[i])->has_value());
  for (NodeId id : added) EXPECT_TRUE(fx->get_node(id)->has_value());
  expect_sound(fx.db());
}

TEST(DatabaseSizeLimit, ATransactionThatRunsIntoTheLimitRollsBackToWhereItStarted) {
  GraphFixture fx(limited_config());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fx->add_node(filler_node(i)).ok());
  const EngineSnapshot before = snapshot(fx.db());
  const std::uint64_t file_len = fx->pager().file_len();

  const TxId tx = begin_tx(fx.db());
  Status failure;
  for (int i = 0; i < 1000 && failure.ok(); ++i) {
    auto id = fx->add_node_internal(filler_node(i));
    if (!id) failure = id.error();
  }
  ASSERT_FALSE(failure.ok()) << "the transaction never reached the limit";
  EXPECT_EQ(failure.error().detail(), "Database size limit exceeded");
  ASSERT_TRUE(rollback_tx(fx.db()).ok());
  (void)tx;

  EngineSnapshot after = snapshot(fx.db());
  after.next_node_id = before.next_node_id;
  EXPECT_EQ(after, before) << describe_difference(after, before);
  EXPECT_EQ(fx->pager().file_len(), file_len);
  expect_sound(fx.db());
  // The room the rolled-back transaction took is free again.
  EXPECT_TRUE(fx->add_node(filler_node(-1)).ok());
}

TEST(DatabaseSizeLimit, ACheckpointAtTheLimitLosesNothing) {
  GraphFixture fx(limited_config());
  const std::vector<NodeId> ids = fill_to_limit(fx);
  ASSERT_GT(ids.size(), 200u);
  const EngineSnapshot at_limit = snapshot(fx.db());
  // Persisting the node index needs pages the limit may not allow; either way the committed
  // graph stays whole.
  Status checkpoint = fx->checkpoint();
  if (!checkpoint) {
    EXPECT_EQ(checkpoint.error().detail(), "Database size limit exceeded");
  }
  EXPECT_LE(fx->pager().file_len(), 1024u * 1024u);
  EXPECT_EQ(snapshot(fx.db()).nodes, at_limit.nodes);
  expect_sound(fx.db());
  fx.reopen();
  EXPECT_EQ(snapshot(fx.db()).nodes, at_limit.nodes);
  expect_sound(fx.db());
}

// Records that no page can hold, whatever part of them is large.
struct OversizedWrite {
  const char* name;
  std::function<Status(db::GraphDB&, NodeId existing)> write;
};

const std::string kHuge(3 * 8192, 'h');

Status add_node_status(db::GraphDB& db, Node node) {
  auto id = db.add_node(std::move(node));
  return id ? ok_status() : Status(id.error());
}

const OversizedWrite kOversizedWrites[] = {
    {"label", [](db::GraphDB& db, NodeId) { return add_node_status(db, make_node({kHuge})); }},
    {"property key", [](db::GraphDB& db, NodeId) { return add_node_status(db, make_node({"A"}, props({{kHuge, PropertyValue::Int(1)}}))); }},
    {"string value", [](db::GraphDB& db, NodeId) { return add_node_status(db, make_node({"A"}, props({{"k", PropertyValue::String(kHuge)}}))); }},
    {"bytes value", [](db::GraphDB& db, NodeId) {
       return add_node_status(db, make_node({"A"}, props({{"k", PropertyValue::Bytes(Bytes(kHuge.size(), 7))}})));
     }},
    {"property set on a stored node", [](db::GraphDB& db, NodeId n) { return db.set_node_property(n, "k", PropertyValue::String(kHuge)); }},
    {"edge type", [](db::GraphDB& db, NodeId n) {
       auto id = db.add_edge(make_edge(n, n, kHuge));
       return id ? ok_status() : Status(id.error());
     }},
    {"edge property", [](db::GraphDB& db, NodeId n) {
       auto id = db.add_edge(make_edge(n, n, "LINKS", props({{"k", PropertyValue::String(kHuge)}})));
       return id ? ok_status() : Status(id.error());
     }},
};

TEST(OversizedRecords, AreRefusedAndLeaveNothingInTheGraphTheFileOrTheLog) {
  GraphFixture fx;
  const NodeId existing = fx.add_node({"A"}, props({{"k", PropertyValue::Int(1)}}));
  fx.add_edge(existing, existing);
  for (const auto& c : kOversizedWrites) {
    SCOPED_TRACE(c.name);
    const EngineSnapshot before = snapshot(fx.db());
    const std::uint64_t file_len = fx->pager().file_len();
    const std::uint64_t wal_length = fx->pager().wal().length();
    Status status = c.write(fx.db(), existing);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(status.error().detail(), "record larger than available page space");
    EngineSnapshot after = snapshot(fx.db());
    after.next_node_id = before.next_node_id;
    after.next_edge_id = before.next_edge_id;
    EXPECT_EQ(after, before) << describe_difference(after, before);
    EXPECT_EQ(fx->pager().file_len(), file_len);
    EXPECT_EQ(fx->pager().wal().length(), wal_length);
  }
  expect_sound(fx.db());
  const EngineSnapshot before_reopen = snapshot(fx.db());
  fx.reopen();
  EXPECT_EQ(snapshot(fx.db()).nodes, before_reopen.nodes);
  expect_sound(fx.db());
}

// Inside a transaction a refused write leaves the transaction as it was: what the transaction
// did before still commits, and nothing of the refused write comes with it.
TEST(OversizedRecords, RefusedInsideATransactionTheRestOfItStillCommits) {
  GraphFixture fx;
  const NodeId existing = fx.add_node({"A"}, props({{"k", PropertyValue::Int(1)}}));
  const TxId tx = begin_tx(fx.db());
  auto kept = fx->add_node_internal(make_node({"Kept"}));
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(fx->set_node_property_internal(existing, "k", PropertyValue::String(kHuge)).ok());
  EXPECT_FALSE(fx->add_node_internal(make_node({"A"}, props({{"k", PropertyValue::String(kHuge)}}))).ok());
  EXPECT_FALSE(fx->add_edge_internal(make_edge(existing, *kept, kHuge)).ok());
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  expect_sound(fx.db());

  fx.reopen();
  EXPECT_EQ(fx->get_all_node_ids_ordered(), (std::vector<NodeId>{existing, *kept}));
  EXPECT_EQ((*fx->get_node(existing))->properties, props({{"k", PropertyValue::Int(1)}}));
  EXPECT_EQ(*fx->count_outgoing_edges(existing), 0u);
  expect_sound(fx.db());
}

// A node of high degree: created in one transaction, counted and walked with every cache
// filled, then deleted with all its edges; the neighbours' counts and lists follow.
TEST(HighDegree, DeletingAHubLeavesEveryNeighbourConsistent) {
  Config config = small_config();
  config.cache_size = 1000;
  GraphFixture fx(config);
  const NodeId hub = fx.add_node({"Hub"});
  const NodeId other = fx.add_node({"Other"});
  std::vector<NodeId> leaves;
  for (int i = 0; i < 10; ++i) leaves.push_back(fx.add_node({"Leaf"}));
  constexpr int kEdges = 2000;
  const TxId tx = begin_tx(fx.db());
  for (int i = 0; i < kEdges; ++i) {
    ASSERT_TRUE(fx->add_edge_internal(make_edge(hub, leaves[std::size_t(i) % leaves.size()])).ok());
  }
  ASSERT_TRUE(fx->add_edge_internal(make_edge(hub, hub, "SELF")).ok());
  for (NodeId leaf : leaves) ASSERT_TRUE(fx->add_edge_internal(make_edge(other, leaf)).ok());
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  fx.reopen();

  EXPECT_EQ(*fx->count_outgoing_edges(hub), std::uint64_t(kEdges + 1));
  EXPECT_EQ(fx->get_neighbors(hub)->size(), std::size_t(kEdges + 1));
  for (NodeId leaf : leaves) {
    EXPECT_EQ(*fx->count_incoming_edges(leaf), std::uint64_t(kEdges / 10 + 1));
    EXPECT_EQ(fx->get_incoming_neighbors(leaf)->size(), std::size_t(kEdges / 10 + 1));
  }
  ASSERT_TRUE(fx->delete_node(hub).ok());

  EXPECT_FALSE(fx->count_outgoing_edges(hub).ok());
  EXPECT_EQ(fx->edge_index().size(), leaves.size());
  for (NodeId leaf : leaves) {
    EXPECT_EQ(*fx->count_incoming_edges(leaf), 1u);
    EXPECT_EQ(*fx->get_incoming_neighbors(leaf), std::vector<NodeId>{other});
  }
  EXPECT_EQ(*fx->count_outgoing_edges(other), leaves.size());
  expect_sound(fx.db());
  const EngineSnapshot after = snapshot(fx.db());
  fx.reopen();
  const EngineSnapshot reopened = snapshot(fx.db());
  EXPECT_EQ(reopened, after) << describe_difference(reopened, after);
}

// Freeing a page's records one by one, in any order, reports the page empty exactly when its
// last live record goes (the check stops at the first live slot it finds).
TEST(FreeingRecords, ThePageIsEmptyExactlyWhenItsLastLiveRecordGoes) {
  const std::vector<std::vector<std::uint16_t>> orders = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}, {1, 2, 3, 4, 0}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    TempDir dir;
    auto opened = pager::Pager::open_with_all_config(dir.file("heap.db"), false, false, 16, true, std::nullopt);
    ASSERT_TRUE(opened.ok());
    pager::Pager& pager = **opened;
    ASSERT_TRUE(pager.allocate_page().ok());
    ASSERT_TRUE(pager.allocate_page().ok());
    storage::RecordStore store(pager);
    std::vector<RecordPointer> pointers;
    for (int i = 0; i < 5; ++i) {
      auto placed = store.try_insert_into_page(1, *storage::encode_record(storage::RecordKind::Edge, Bytes(40, std::uint8_t(i))));
      ASSERT_TRUE(placed.ok() && placed->has_value());
      pointers.push_back(**placed);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto empty = store.mark_free(pointers[order[i]]);
      ASSERT_TRUE(empty.ok());
      EXPECT_EQ(*empty, i + 1 == order.size()) << "after freeing " << i + 1 << " records";
    }
  }
}

}  // namespace
}  // namespace tandrel::testing
