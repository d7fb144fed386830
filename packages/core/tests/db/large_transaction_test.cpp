// Transactions that change many more pages than the cache holds: the pages that do not fit go
// to the log as the transaction's frames, and commit, rollback, a crash and a reopen must each
// give exactly the committed state.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "pager/wal.h"
#include "support/graph_fixture.h"
#include "util/file.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTinyCache = 8;

// Every case runs twice: with the log (and the file) read through plain calls, and through
// memory maps, where pages spilled again are written over their frames in place.
class LargeTransaction : public ::testing::TestWithParam<bool> {
 protected:
  Config tiny_config(SyncMode mode = SyncMode::Off) const {
    Config config = small_config(mode);
    config.cache_size = kTinyCache;
    config.use_mmap = GetParam();
    return config;
  }
};

// A property that fills a page of its own, so each node written is a page written.
PropertyValue page_filler(char c) { return PropertyValue::String(std::string(7000, c)); }

std::string integrity_problems(db::GraphDB& db) {
  auto report = db.verify_integrity(db::IntegrityOptions{});
  if (!report) return "verify_integrity failed: " + report.error().display();
  std::string out;
  for (const auto& line : report->errors) out += line + "\n";
  return report->total_errors() == 0 ? "" : out;
}

// Twelve nodes on shared pages, checkpointed into the file, then edges and a property committed
// after it: the transaction then starts with committed pages that are only in the cache and the
// log.
std::vector<NodeId> build_base(GraphFixture& fx) {
  std::vector<NodeId> base;
  for (int i = 0; i < 12; ++i) {
    base.push_back(fx.add_node({"Base"}, props({{"n", PropertyValue::Int(i)}, {"bio", PropertyValue::String(std::string(600, char('a' + i)))}})));
  }
  EXPECT_TRUE(fx->checkpoint().ok());
  for (std::size_t i = 0; i + 1 < base.size(); ++i) fx.add_edge(base[i], base[i + 1], "NEXT");
  EXPECT_TRUE(fx->set_node_property(base[0], "late", PropertyValue::Int(1)).ok());
  return base;
}

// Adds `pages` nodes of a page each; every tenth links back to a base node and rewrites one,
// so base pages are written, leave the cache and are written again.
Status change_many_pages(db::GraphDB& db, const std::vector<NodeId>& base, int pages, char fill = 'p') {
  for (int i = 0; i < pages; ++i) {
    TRY_ASSIGN(NodeId id, db.add_node_internal(make_node({"Bulk"}, props({{"i", PropertyValue::Int(i)}, {"pad", page_filler(fill)}}))));
    if (i % 10 != 0) continue;
    const NodeId target = base[std::size_t(i / 10) % base.size()];
    TRY_STATUS(db.add_edge_internal(make_edge(id, target, "BACK")));
    TRY_STATUS(db.set_node_property_internal(target, "seen", PropertyValue::Int(i)));
  }
  return ok_status();
}

TEST_P(LargeTransaction, TenThousandPagesCommitInATinyCache) {
  GraphFixture fx(tiny_config());
  const std::vector<NodeId> base = build_base(fx);
  const TxId tx = begin_tx(fx.db());
  ASSERT_TRUE(change_many_pages(fx.db(), base, 10000).ok());
  EXPECT_GT(fx->pager().spills(), 9000u);
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  EXPECT_EQ(integrity_problems(fx.db()), "");
  const EngineSnapshot committed = snapshot(fx.db());
  EXPECT_EQ(committed.labels.at("Bulk").size(), 10000u);

  fx.reopen();
  const EngineSnapshot reopened = snapshot(fx.db());
  EXPECT_TRUE(committed == reopened) << describe_difference(committed, reopened);
  EXPECT_EQ(integrity_problems(fx.db()), "");
  ASSERT_TRUE(fx->checkpoint().ok());
  fx.reopen();
  EngineSnapshot checkpointed = snapshot(fx.db());
  // The checkpoint stored the node index, in pages of its own.
  checkpointed.free_page_head = committed.free_page_head;
  checkpointed.btree_index_page = committed.btree_index_page;
  checkpointed.btree_index_size = committed.btree_index_size;
  EXPECT_TRUE(committed == checkpointed) << describe_difference(committed, checkpointed);
}

// The file, once everything committed is checkpointed into it, is byte for byte the one a
// database that never ran the transaction has.
TEST_P(LargeTransaction, RollbackLeavesTheDatabaseExactlyAsBefore) {
  GraphFixture control(tiny_config());
  build_base(control);
  ASSERT_TRUE(control->checkpoint().ok());
  const Bytes control_file = read_file(control.path());

  GraphFixture fx(tiny_config());
  const std::vector<NodeId> base = build_base(fx);
  const EngineSnapshot before = snapshot(fx.db());
  const Bytes log_before = read_log(fx.path() + ".wal");
  begin_tx(fx.db());
  ASSERT_TRUE(change_many_pages(fx.db(), base, 10000).ok());
  ASSERT_GT(fx->pager().spills(), 9000u);
  ASSERT_TRUE(rollback_tx(fx.db()).ok());

  EngineSnapshot after = snapshot(fx.db());
  // Ids handed out inside the rolled-back transaction stay used.
  EXPECT_GT(after.next_node_id, before.next_node_id);
  after.next_node_id = before.next_node_id;
  after.next_edge_id = before.next_edge_id;
  EXPECT_TRUE(before == after) << describe_difference(before, after);
  EXPECT_EQ(read_log(fx.path() + ".wal"), log_before);
  EXPECT_EQ(integrity_problems(fx.db()), "");

  fx->header_mut().next_node_id = before.next_node_id;
  fx->header_mut().next_edge_id = before.next_edge_id;
  ASSERT_TRUE(fx->checkpoint().ok());
  EXPECT_TRUE(read_file(fx.path()) == control_file);
  fx.reopen();
  EngineSnapshot reopened = snapshot(fx.db());
  EXPECT_TRUE(before == reopened) << describe_difference(before, reopened);
}

// The thresholds count a transaction's commit, not the frames it wrote on the way: nothing is
// checkpointed while it runs (that would copy uncommitted images into the file).
TEST_P(LargeTransaction, LogThresholdsWaitForTheCommit) {
  Config config = tiny_config();
  config.max_wal_size_mb = 1;
  config.wal_size_warning_threshold_mb = 0;
  GraphFixture fx(config);
  const std::vector<NodeId> base = build_base(fx);
  const std::uint64_t checkpoints = fx->metrics().checkpoints_performed;
  const TxId tx = begin_tx(fx.db());
  ASSERT_TRUE(change_many_pages(fx.db(), base, 400).ok());
  EXPECT_GT(log_size(fx.path() + ".wal"), 3u * 1024 * 1024);
  EXPECT_EQ(fx->metrics().checkpoints_performed, checkpoints);
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  EXPECT_EQ(fx->metrics().checkpoints_performed, checkpoints + 1);
  EXPECT_EQ(log_size(fx.path() + ".wal"), pager::kWalHeaderSize);
  const EngineSnapshot committed = snapshot(fx.db());
  fx.reopen();
  const EngineSnapshot reopened = snapshot(fx.db());
  EXPECT_TRUE(committed == reopened) << describe_difference(committed, reopened);
}

// A disk that fills while pages go to the log: the operation reports the file error, and the
// transaction rolls back to the state before it.
TEST_P(LargeTransaction, AFullDiskDuringSpillingIsAnIoErrorAndRollsBack) {
  GraphFixture fx(tiny_config());
  const std::vector<NodeId> base = build_base(fx);
  const EngineSnapshot before = snapshot(fx.db());
  begin_tx(fx.db());
  ASSERT_TRUE(change_many_pages(fx.db(), base, 50).ok());
  const std::string wal = fx.path() + ".wal";
  Status failed;
  {
    set_fault_hook([&](FileOp op, const std::string& path) {
      if (op == FileOp::Write && path == wal) return FaultAction{FaultAction::Kind::Fail, ENOSPC};
      return FaultAction{};
    });
    failed = change_many_pages(fx.db(), base, 50, 'q');
    set_fault_hook(nullptr);
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(ErrorKind::Io)) << failed.error().display();
  ASSERT_TRUE(rollback_tx(fx.db()).ok());
  EngineSnapshot after = snapshot(fx.db());
  after.next_node_id = before.next_node_id;
  after.next_edge_id = before.next_edge_id;
  EXPECT_TRUE(before == after) << describe_difference(before, after);
  fx.reopen();
  after = snapshot(fx.db());
  EXPECT_TRUE(before.nodes == after.nodes && before.edges == after.edges) << describe_difference(before, after);
  EXPECT_EQ(integrity_problems(fx.db()), "");
}

// A committed page the transaction changes while its committed image is only in the cache and
// the log goes to the file before the page leaves for the log; that needs the committed frames
// on stable storage, not the transaction's own.
TEST_P(LargeTransaction, PagesCommittedBeforeItSyncTheLogOnlyForCommittedFrames) {
  Config config = tiny_config(SyncMode::Normal);
  config.sync_interval = 1000000;
  GraphFixture fx(config);
  std::vector<NodeId> committed;
  for (int i = 0; i < 8; ++i) committed.push_back(fx.add_node({}, props({{"pad", page_filler('c')}})));
  const std::string wal = fx.path() + ".wal";
  int syncs = 0;
  set_fault_hook([&](FileOp op, const std::string& path) {
    if (op == FileOp::Sync && path == wal) ++syncs;
    return FaultAction{};
  });
  const TxId tx = begin_tx(fx.db());
  // The committed pages first, newest first so that they are still cached when changed; new
  // pages then push them out one by one, between frames of the transaction.
  Status changed;
  for (auto id = committed.rbegin(); id != committed.rend(); ++id) {
    if (changed) changed = fx->set_node_property_internal(*id, "seen", PropertyValue::Int(1));
  }
  for (int i = 0; changed && i < 40; ++i) {
    auto added = fx->add_node_internal(make_node({"Bulk"}, props({{"pad", page_filler('t')}})));
    if (!added) changed = std::move(added).error();
  }
  set_fault_hook(nullptr);
  ASSERT_TRUE(changed.ok()) << changed.error().display();
  EXPECT_GT(fx->pager().spills(), 30u);
  EXPECT_EQ(syncs, 1);
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  const EngineSnapshot before_reopen = snapshot(fx.db());
  fx.reopen();
  const EngineSnapshot reopened = snapshot(fx.db());
  EXPECT_TRUE(before_reopen == reopened) << describe_difference(before_reopen, reopened);
}

bool read_byte(int fd, char& c) {
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// A child commits transactions of 300 pages each, one after another, reporting every node it
// adds and every commit; it is killed after a random number of reports. The reopened database
// holds exactly the transactions committed by then: the ones reported, and perhaps the one whose
// commit had returned but was not reported yet.
TEST_P(LargeTransaction, AKilledProcessLeavesTheLastCommittedState) {
  constexpr int kPagesPerTransaction = 300;
  constexpr int kTransactions = 3;
  std::mt19937 random(20240601);
  for (int trial = 0; trial < 6; ++trial) {
    TempDir dir;
    const std::string path = dir.file("graph.db");
    const Config config = tiny_config(SyncMode::Full);
    const int kill_after = std::uniform_int_distribution<int>(1, kTransactions * (kPagesPerTransaction + 1))(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after report " + std::to_string(kill_after));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      auto opened = db::GraphDB::open_with_config(path, config);
      if (!opened) ::_exit(2);
      db::GraphDB& db = **opened;
      for (int round = 1;; ++round) {
        const TxId tx = begin_tx(db);
        NodeId first = 0;
        for (int i = 0; i < kPagesPerTransaction; ++i) {
          auto added = db.add_node_internal(make_node({"Round"}, props({{"round", PropertyValue::Int(round)}, {"pad", page_filler('k')}})));
          if (!added) ::_exit(3);
          // The round's first page leaves the cache again and again, each time over its frame.
          if (i == 0) first = *added;
          if (!db.set_node_property_internal(first, "last", PropertyValue::Int(i)) || ::write(fds[1], "n", 1) != 1) ::_exit(3);
        }
        if (!commit_tx(db, tx) || ::write(fds[1], "c", 1) != 1) ::_exit(4);
      }
    }
    ::close(fds[1]);
    int reports = 0, commits_seen = 0;
    char c;
    while (reports < kill_after && read_byte(fds[0], c)) {
      ++reports;
      if (c == 'c') ++commits_seen;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

    auto db = db::GraphDB::open_with_config(path, config);
    ASSERT_TRUE(db.ok()) << db.error().display();
    const std::vector<NodeId> nodes = (*db)->get_nodes_by_label("Round");
    const std::size_t rounds = nodes.size() / kPagesPerTransaction;
    EXPECT_EQ(nodes.size() % kPagesPerTransaction, 0u);
    EXPECT_TRUE(rounds == std::size_t(commits_seen) || rounds == std::size_t(commits_seen) + 1) << rounds << " rounds";
    std::vector<int> per_round(rounds + 2, 0);
    std::vector<std::int64_t> last(rounds + 2, -1);
    for (NodeId id : nodes) {
      auto node = (*db)->get_node(id);
      ASSERT_TRUE(node.ok() && node->has_value()) << "node " << id;
      const std::int64_t round = (*node)->properties.at("round").as_int();
      ASSERT_TRUE(round >= 1 && std::size_t(round) <= rounds) << "node " << id << " of round " << round;
      ++per_round[std::size_t(round)];
      if (auto found = (*node)->properties.find("last"); found != (*node)->properties.end()) {
        EXPECT_EQ(last[std::size_t(round)], -1) << "round " << round << " has two first nodes";
        last[std::size_t(round)] = found->second.as_int();
      }
    }
    for (std::size_t r = 1; r <= rounds; ++r) {
      EXPECT_EQ(per_round[r], kPagesPerTransaction) << "round " << r;
      EXPECT_EQ(last[r], kPagesPerTransaction - 1) << "round " << r;
    }
    EXPECT_EQ(integrity_problems(**db), "");
  }
}

INSTANTIATE_TEST_SUITE_P(LogAccess, LargeTransaction, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "mapped" : "plain"; });

}  // namespace
}  // namespace tandrel::testing
