#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "support/graph_fixture.h"
#include "util/file.h"
#include "util/log.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

// Installs a fault hook for one scope; `action` decides per call on the log file.
class WalFaults {
 public:
  using Action = std::function<FaultAction(FileOp op, int nth_of_kind)>;
  WalFaults(const std::string& db_path, Action action) : wal_(db_path + ".wal"), action_(std::move(action)) {
    set_fault_hook([this](FileOp op, const std::string& path) {
      if (path != wal_) return FaultAction{};
      return action_(op, ++counts_[int(op)]);
    });
  }
  ~WalFaults() { set_fault_hook(nullptr); }
  int count(FileOp op) const { return counts_[int(op)]; }

 private:
  std::string wal_;
  Action action_;
  std::atomic<int> counts_[5] = {};
};

FaultAction fail() { return FaultAction{FaultAction::Kind::Fail, 5}; }

// Changes that touch every derived structure: created, deleted and moved nodes, new and deleted
// edges, a removed property.
void change_everything(db::GraphDB& db, const SampleGraph& g) {
  auto n = db.add_node_internal(make_node({"Tx", "Person"}, props({{"k", PropertyValue::Int(1)}})));
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(db.add_edge_internal(make_edge(*n, g.ada, "NEW")).ok());
  ASSERT_TRUE(db.add_edge_internal(make_edge(g.oslo, g.oslo, "LOOP")).ok());
  ASSERT_TRUE(db.delete_node_internal(g.plain).ok());
  ASSERT_TRUE(db.delete_edge_internal(g.knows).ok());
  ASSERT_TRUE(db.set_node_property_internal(g.ada, "long", PropertyValue::String(std::string(6000, 'l'))).ok());
  ASSERT_TRUE(db.remove_node_property_internal(g.bob, "name").ok());
  ASSERT_TRUE(db.count_outgoing_edges(g.ada).ok());
}

TEST(Rollback, RestoresFilesHeaderAndEveryAnswer) {
  struct Case {
    const char* name;
    bool checkpoint_first;  // without it, the pages were dirty before the transaction
  };
  for (Case c : {Case{"committed, not checkpointed", false}, Case{"after a checkpoint", true}}) {
    SCOPED_TRACE(c.name);
    Config config = small_config();
    config.cache_size = 16;
    GraphFixture fx(config);
    SampleGraph g = build_sample(fx);
    if (c.checkpoint_first) {
      ASSERT_TRUE(fx->checkpoint().ok());
    }
    EngineSnapshot before = snapshot(fx.db());
    Bytes file = read_file(fx.path());
    Bytes wal = read_log(fx.path() + ".wal");

    begin_tx(fx.db());
    change_everything(fx.db(), g);
    ASSERT_TRUE(rollback_tx(fx.db()).ok());

    EngineSnapshot after = snapshot(fx.db());
    // Ids handed out inside the rolled-back transaction stay used.
    EXPECT_GT(after.next_node_id, before.next_node_id);
    EXPECT_GT(after.next_edge_id, before.next_edge_id);
    after.next_node_id = before.next_node_id;
    after.next_edge_id = before.next_edge_id;
    EXPECT_TRUE(before == after) << describe_difference(before, after);
    EXPECT_EQ(read_file(fx.path()), file);
    EXPECT_EQ(read_log(fx.path() + ".wal"), wal);
    EXPECT_FALSE(fx->active_transaction().has_value());

    // Restored pages must stay reachable when the cache later drops them.
    for (int i = 0; i < 24; ++i) {
      fx.add_node({}, props({{"fill", PropertyValue::String(std::string(5000, 'f'))}}));
    }
    fx.reopen();
    EngineSnapshot reopened = snapshot(fx.db());
    for (NodeId id : before.ids) {
      ASSERT_TRUE(reopened.nodes.count(id)) << id;
      EXPECT_TRUE(reopened.nodes[id] == before.nodes[id]) << "node " << id;
    }
    EXPECT_EQ(reopened.edges, before.edges);
  }
}

TEST(Rollback, IdsOfARolledBackTransactionAreNeverGivenOut) {
  GraphFixture fx;
  NodeId a = fx.add_node();
  begin_tx(fx.db());
  NodeId inside = fx->add_node_internal(make_node({})).value();
  EdgeId edge = fx->add_edge_internal(make_edge(a, inside)).value();
  ASSERT_TRUE(rollback_tx(fx.db()).ok());
  EXPECT_GT(fx.add_node(), inside);
  EXPECT_GT(fx.add_edge(a, a), edge);
}

// Links cached during a rolled-back transaction describe pages that no longer exist; a later
// delete must walk the restored chain, and placement must not aim at pages past the file end.
TEST(Rollback, LeavesNoStaleEdgeLinksOrFreeSlotPages) {
  GraphFixture fx;
  NodeId a = fx.add_node(), b = fx.add_node();
  EdgeId e1 = fx.add_edge(a, b), e2 = fx.add_edge(a, b), e3 = fx.add_edge(a, b);
  const auto pages = fx->pager().page_count();

  begin_tx(fx.db());
  ASSERT_TRUE(fx->delete_edge_internal(e2).ok());
  ASSERT_EQ(fx->load_edge(e3)->next_outgoing_edge_id, e1);  // cached with the patched link
  NodeId big = fx->add_node_internal(make_node({}, props({{"p", PropertyValue::String(std::string(8000, 'x'))}}))).value();
  NodeId small = fx->add_node_internal(make_node({})).value();
  ASSERT_EQ(fx->node_index().get(small)->page_id, fx->node_index().get(big)->page_id);
  ASSERT_TRUE(fx->delete_node_internal(small).ok());  // a freed slot on a page the rollback drops
  ASSERT_TRUE(rollback_tx(fx.db()).ok());
  ASSERT_EQ(fx->pager().page_count(), pages);

  ASSERT_TRUE(fx->delete_edge(e2).ok());
  EXPECT_EQ(walk_chain(fx.db(), fx->get_node(a)->value().first_outgoing_edge_id, true), (std::vector<EdgeId>{e3, e1}));
  NodeId placed = fx.add_node({}, props({{"p", PropertyValue::String(std::string(100, 'y'))}}));
  EXPECT_LT(fx->node_index().get(placed)->page_id, fx->pager().page_count());
  fx.reopen();
  EXPECT_TRUE(fx->get_node(placed)->has_value());
  EXPECT_EQ(walk_chain(fx.db(), fx->get_node(b)->value().first_incoming_edge_id, false), (std::vector<EdgeId>{e3, e1}));
}

TEST(SyncModes, GroupCommitHandsTheSyncToItsThread) {
  GraphFixture fx(small_config(SyncMode::GroupCommit));
  NodeId a = fx.add_node({"A"});
  fx.add_edge(a, a);
  TxId tx = begin_tx(fx.db());
  ASSERT_TRUE(fx->add_node_internal(make_node({"B"})).ok());
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  fx.reopen();
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 1u);
  EXPECT_EQ(fx->get_nodes_by_label("B").size(), 1u);
}

TEST(Transactions, NestedEnterIsRefusedAndChangesNothing) {
  GraphFixture fx;
  TxId tx = begin_tx(fx.db());
  EXPECT_EQ(fx->enter_transaction(tx + 1).error(), GraphError::invalid_argument("nested transactions are not supported"));
  EXPECT_EQ(fx->active_transaction(), tx);
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  EXPECT_EQ(fx->header().last_committed_tx_id, tx);
}

TEST(Commit, FramesForEachPageOnceThenTheCommitFrame) {
  GraphFixture fx;
  for (int i = 0; i < 3; ++i) fx.add_node({}, props({{"p", PropertyValue::String(std::string(5000, 'x'))}}));
  ASSERT_TRUE(fx->checkpoint().ok());
  const auto frame = 24 + 8192;
  fx->start_recording();
  ASSERT_TRUE(fx->commit_to_wal(7, {}).ok());
  EXPECT_EQ(log_size(fx.path() + ".wal"), 32u);
  ASSERT_TRUE(fx->commit_to_wal(7, {3, 1, 3}).ok());
  fx->stop_recording();
  Bytes wal = read_log(fx.path() + ".wal");
  ASSERT_EQ(wal.size(), 32u + 3 * frame);
  const std::pair<PageId, std::uint32_t> expected[] = {{1, 0}, {3, 0}, {0, 1}};
  for (int i = 0; i < 3; ++i) {
    ByteSpan f = ByteSpan(wal).subspan(32 + i * frame);
    EXPECT_EQ(get_u32(f, 0), expected[i].first);
    EXPECT_EQ(get_u32(f, 4), std::uint32_t(i + 1));
    EXPECT_EQ(get_u64(f, 12), 7u);
    EXPECT_EQ(get_u32(f, 20), expected[i].second);
  }
}

// A commit that fails keeps its transaction whole: the page list comes back for a retry, and a
// rollback still restores everything.
TEST(Commit, FailedCommitCanBeRetriedOrRolledBack) {
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retry" : "roll back");
    GraphFixture fx;
    NodeId a = fx.add_node({"A"});
    TxId tx = begin_tx(fx.db());
    NodeId b = fx->add_node_internal(make_node({"B"})).value();
    ASSERT_TRUE(fx->add_edge_internal(make_edge(a, b)).ok());
    {
      WalFaults faults(fx.path(), [](FileOp op, int nth) { return op == FileOp::Write && nth == 2 ? fail() : FaultAction{}; });
      ASSERT_FALSE(commit_tx(fx.db(), tx).ok());
    }
    EXPECT_EQ(fx->active_transaction(), tx);
    if (retry) {
      ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
    } else {
      ASSERT_TRUE(rollback_tx(fx.db()).ok());
      EXPECT_FALSE(fx->get_node(b)->has_value());
    }
    fx.reopen();
    EXPECT_EQ(fx->get_node(b)->has_value(), retry);
    EXPECT_EQ(fx->count_outgoing_edges(a).value(), retry ? 1u : 0u);
    EXPECT_EQ(fx->get_nodes_by_label("B").size(), retry ? 1u : 0u);
  }
}

// The commit frame is written but its sync fails: the commit is reported failed, so its frames
// must never replay.
TEST(Commit, FailedSyncCutsTheLogBack) {
  GraphFixture fx(small_config(SyncMode::Full));
  NodeId a = fx.add_node({"A"});
  const auto wal_size = log_size(fx.path() + ".wal");
  {
    WalFaults faults(fx.path(), [](FileOp op, int nth) { return op == FileOp::Sync && nth == 1 ? fail() : FaultAction{}; });
    auto added = fx->add_edge(make_edge(a, a));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().kind(), ErrorKind::Io);
  }
  EXPECT_EQ(log_size(fx.path() + ".wal"), wal_size);
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 0u);
  EXPECT_TRUE(fx->edge_index().empty());
  EXPECT_TRUE(fx.add_edge(a, a) != 0);
  fx.reopen();
  EXPECT_EQ(fx->edge_index().size(), 1u);
}

// A read-only or full file system fails the commit and then the cut of its frames as well:
// every later write reports that error (not a corruption) until the cut goes through, and the
// first write after that succeeds without a reopen.
TEST(Commit, WhenTheLogCannotBeCutLaterWritesReportTheCauseUntilTheCutSucceeds) {
  struct Case {
    const char* name;
    int os_code;
  };
  const Case cases[] = {{"read-only file system", EROFS}, {"no space left", ENOSPC}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture fx(small_config(SyncMode::Full));
    NodeId a = fx.add_node();
    {
      WalFaults faults(fx.path(), [&](FileOp op, int) {
        return op == FileOp::Sync || op == FileOp::Truncate ? FaultAction{FaultAction::Kind::Fail, c.os_code}
                                                            : FaultAction{};
      });
      auto failed = fx->add_edge(make_edge(a, a));
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
      EXPECT_TRUE(fx->writes_refused());
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = fx->add_node(make_node({}));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
        ASSERT_NE(refused.error().io(), nullptr);
        EXPECT_EQ(refused.error().io()->os_code, c.os_code);
      }
      auto checkpoint = fx->checkpoint();
      ASSERT_FALSE(checkpoint.ok());
      EXPECT_EQ(checkpoint.error().kind(), ErrorKind::Io);
      EXPECT_TRUE(fx->get_node(a)->has_value());
    }
    auto later = fx->add_node(make_node({}));
    ASSERT_TRUE(later.ok()) << later.error().debug();
    EXPECT_FALSE(fx->writes_refused());
    fx.reopen();
    EXPECT_TRUE(fx->get_node(*later)->has_value());
    EXPECT_EQ(fx->count_outgoing_edges(a).value(), 0u);
  }
}

// Transaction ids repeat after a restart; frames left by a commit that failed halfway must not
// be adopted by a later commit frame with the same id.
TEST(Commit, HalfWrittenCommitLeavesNoFramesForALaterCommitOfTheSameId) {
  GraphFixture fx(small_config(SyncMode::Full));
  NodeId a = fx.add_node({"A"});
  TxId tx = begin_tx(fx.db());
  ASSERT_TRUE(fx->add_node_internal(make_node({"Ghost"})).ok());
  ASSERT_TRUE(fx->set_node_property_internal(a, "ghost", PropertyValue::Bool(true)).ok());
  {
    WalFaults faults(fx.path(), [](FileOp op, int nth) { return op == FileOp::Write && nth >= 3 ? fail() : FaultAction{}; });
    ASSERT_FALSE(commit_tx(fx.db(), tx).ok());
  }
  fx.close();  // the process ends with the transaction open
  fx.open();
  EXPECT_EQ(fx->header().last_committed_tx_id + 1, tx);
  // Commits with the same id as the failed transaction, on another page than its frames.
  fx.add_node({"Later"}, props({{"p", PropertyValue::String(std::string(7000, 'x'))}}));
  EXPECT_EQ(fx->header().last_committed_tx_id, tx);
  fx.reopen();
  EXPECT_TRUE(fx->get_nodes_by_label("Ghost").empty());
  EXPECT_EQ(fx->get_node(a)->value().properties.count("ghost"), 0u);
  EXPECT_EQ(fx->get_nodes_by_label("Later").size(), 1u);
}

// A self-committing operation that fails halfway is undone completely: no half-linked chains,
// no pages written to the file.
TEST(SelfCommit, FailureHalfwayUndoesTheWholeOperation) {
  GraphFixture fx;
  NodeId a = fx.add_node(), b = fx.add_node(), c = fx.add_node();
  EdgeId e1 = fx.add_edge(a, b);
  fx.add_edge(a, c);
  // b's incoming chain loses e1, so deleting a fails after its first edge is already gone.
  {
    auto at = *fx->node_index().get(b);
    Node broken = fx->read_node_at(at).value();
    ASSERT_EQ(broken.first_incoming_edge_id, e1);
    ASSERT_TRUE(fx->update_node_pointer(at, EdgeDirection::Incoming, 0).ok());
  }
  begin_tx(fx.db());
  ASSERT_TRUE(rollback_tx(fx.db()).ok());  // the derived structures see the damaged record
  EngineSnapshot before = snapshot(fx.db());
  const auto pages = fx->pager().page_count();

  Status deleted = fx->delete_node(a);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), GraphError::corruption("edge not present in node adjacency list"));
  EngineSnapshot after = snapshot(fx.db());
  EXPECT_TRUE(before == after) << describe_difference(before, after);
  EXPECT_EQ(fx->pager().page_count(), pages);

  // Too large to place: the edge id is used up, nothing else changes.
  auto big = fx->add_edge(make_edge(a, b, "BIG", props({{"p", PropertyValue::String(std::string(9000, 'p'))}})));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(fx->pager().page_count(), pages);
  after = snapshot(fx.db());
  after.next_edge_id = before.next_edge_id;
  EXPECT_TRUE(before == after) << describe_difference(before, after);
}

TEST(SelfCommit, OperationLargerThanTheCacheCommits) {
  Config config = small_config();
  config.cache_size = 4;
  GraphFixture fx(config);
  NodeId hub = fx.add_node();
  std::vector<NodeId> leaves;
  for (int i = 0; i < 6; ++i) {
    leaves.push_back(fx.add_node({}, props({{"p", PropertyValue::String(std::string(7000, 'x'))}})));
    fx.add_edge(hub, leaves.back());
  }
  ASSERT_TRUE(fx->flush().ok());
  // Unlinking six edges on six pages needs more dirty pages than the cache holds.
  ASSERT_TRUE(fx->delete_node(hub).ok());
  fx.reopen();
  EXPECT_FALSE(fx->get_node(hub)->has_value());
  for (NodeId leaf : leaves) EXPECT_EQ(fx->count_incoming_edges(leaf).value(), 0u);
  auto report = fx->verify_integrity({});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->total_errors(), 0u) << (report->errors.empty() ? "" : report->errors.front());
}

// The guard itself: a page changed without being reported must stop the commit.
TEST(CommitGuard, TripsOnAPageMissingFromThePageList) {
  struct Case {
    const char* name;
    bool checkpoint_first;  // the damaged page is clean at begin, else already dirty
  };
  for (Case c : {Case{"page clean at begin", true}, Case{"page dirty at begin", false}}) {
    SCOPED_TRACE(c.name);
    GraphFixture fx;
    NodeId small = fx.add_node();
    // Fills its own page, so the transaction's node goes to a new page and not to the victim's.
    fx.add_node({}, props({{"p", PropertyValue::String(std::string(8100, 'x'))}}));
    const PageId victim = fx->node_index().get(small)->page_id;
    if (c.checkpoint_first) {
      ASSERT_TRUE(fx->checkpoint().ok());
    }
    TxId tx = begin_tx(fx.db());
    ASSERT_TRUE(fx->add_node_internal(make_node({"Reported"})).ok());
    ASSERT_TRUE(fx->dirty_page_unreported_for_testing(victim, 10).ok());
    Status committed = commit_tx(fx.db(), tx);
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), GraphError::corruption("page " + std::to_string(victim) +
                                                        " was changed by the transaction but is missing from its page list"));
    ASSERT_TRUE(rollback_tx(fx.db()).ok());
    EXPECT_TRUE(fx->get_node(small)->has_value());
  }
}

TEST(SyncModes, LogSyncsFollowTheMode) {
  struct Case {
    SyncMode mode;
    std::uint64_t interval;
    int commits;
    int syncs;
  };
  const Case cases[] = {
      {SyncMode::Full, 1, 4, 4}, {SyncMode::Normal, 3, 7, 2}, {SyncMode::Checkpoint, 1, 4, 0}, {SyncMode::Off, 1, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sync_mode_name(c.mode)));
    Config config = small_config(c.mode);
    config.sync_interval = c.interval;
    GraphFixture fx(config);
    WalFaults faults(fx.path(), [](FileOp, int) { return FaultAction{}; });
    for (int i = 0; i < c.commits; ++i) fx.add_node();
    EXPECT_EQ(faults.count(FileOp::Sync), c.syncs);
  }
}

TEST(Thresholds, CheckpointEveryNCommits) {
  Config config = small_config();
  config.checkpoint_threshold = 3;
  GraphFixture fx(config);
  log::ScopedCapture cap;
  fx.add_node();
  fx.add_node();
  EXPECT_GT(log_size(fx.path() + ".wal"), 32u);
  EXPECT_TRUE(cap.sink().find("Checkpoint completed").empty());
  fx.add_node();
  EXPECT_EQ(cap.sink().find("Checkpoint completed").size(), 1u);
  EXPECT_EQ(log_size(fx.path() + ".wal"), 32u);
}

TEST(Thresholds, LogSizeWarningsAndForcedCheckpoint) {
  {
    Config config = small_config();
    config.wal_size_warning_threshold_mb = 0;
    GraphFixture fx(config);
    log::ScopedCapture cap;
    fx.add_node();
    auto warned = cap.sink().find("WAL size approaching limit");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(*warned[0].field("wal_size_mb")), 0u);
    EXPECT_EQ(std::get<std::uint64_t>(*warned[0].field("threshold_mb")), 0u);
    EXPECT_TRUE(cap.sink().find("Checkpoint completed").empty());
  }
  {
    Config config = small_config();
    config.max_wal_size_mb = 0;
    GraphFixture fx(config);
    log::ScopedCapture cap;
    fx.add_node();
    EXPECT_EQ(cap.sink().find("WAL size exceeded limit, forcing checkpoint").size(), 1u);
    EXPECT_TRUE(cap.sink().find("WAL size approaching limit").empty());
    EXPECT_EQ(log_size(fx.path() + ".wal"), 32u);
  }
}

}  // namespace
}  // namespace tandrel::testing
