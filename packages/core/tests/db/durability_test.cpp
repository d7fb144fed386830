#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "db/core/graphdb.h"
#include "db/core/shared_graph.h"
#include "db/engine_test_support.h"
#include "support/graph_fixture.h"
#include "support/log_file.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child that reports through `fd`; the child never returns into the
// test framework.
pid_t spawn_child(int fd, const std::function<void(int fd)>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body(fd);
    ::_exit(0);
  }
  return pid;
}

bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// After a self-committing write returns in Full mode, a process killed at once loses nothing.
TEST(Durability, FullModeLosesNothingWhenTheProcessIsKilled) {
  TempDir dir;
  const std::string path = dir.file("graph.db");
  const Config config = small_config(SyncMode::Full);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = spawn_child(pipe_fds[1], [&](int fd) {
    ::close(pipe_fds[0]);
    auto db = db::GraphDB::open_with_config(path, config);
    if (!db) ::_exit(2);
    NodeId previous = 0;
    for (std::int64_t i = 0;; ++i) {
      auto node = (*db)->add_node(make_node({"Step"}, props({{"i", PropertyValue::Int(i)}})));
      if (!node) ::_exit(3);
      EdgeId edge = 0;
      if (previous != 0) {
        auto added = (*db)->add_edge(make_edge(previous, *node, "NEXT"));
        if (!added) ::_exit(4);
        edge = *added;
      }
      std::uint64_t report[2] = {*node, edge};
      if (::write(fd, report, sizeof report) != sizeof report) ::_exit(5);
      previous = *node;
    }
  });
  ::close(pipe_fds[1]);
  std::vector<std::pair<NodeId, EdgeId>> reported;
  for (int i = 0; i < 25; ++i) {
    std::uint64_t report[2];
    ASSERT_TRUE(read_exact(pipe_fds[0], report, sizeof report));
    reported.emplace_back(report[0], report[1]);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto db = db::GraphDB::open_with_config(path, config);
  ASSERT_TRUE(db.ok()) << db.error().display();
  for (std::size_t i = 0; i < reported.size(); ++i) {
    auto [node_id, edge_id] = reported[i];
    auto node = (*db)->get_node(node_id);
    ASSERT_TRUE(node.ok() && node->has_value()) << "node " << node_id;
    EXPECT_EQ((*node)->properties.at("i"), PropertyValue::Int(std::int64_t(i)));
    if (edge_id == 0) continue;
    auto edge = (*db)->load_edge(edge_id);
    ASSERT_TRUE(edge.ok()) << "edge " << edge_id;
    EXPECT_EQ(edge->target_node_id, node_id);
    EXPECT_EQ((*db)->count_incoming_edges(node_id).value(), 1u);
    EXPECT_EQ((*node)->first_incoming_edge_id, edge_id);
  }
  EXPECT_GE((*db)->header().next_node_id, reported.back().first + 1);
}

// Modes that sync every commit keep the log file's space across the checkpoints their commits
// bring about; the others, a checkpoint the caller asks for, and every open truncate it. Either way a reader of the log sees it emptied by each checkpoint,
// and a reopen after a drop finds every commit.
TEST(Durability, CheckpointsKeepTheLogsSpaceOnlyWhereEveryCommitSyncs) {
  const struct {
    SyncMode mode;
    bool keeps_space;
  } cases[] = {{SyncMode::Full, true}, {SyncMode::GroupCommit, true}, {SyncMode::Normal, false}, {SyncMode::Off, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    Config config = small_config(c.mode);
    config.checkpoint_threshold = 10;
    GraphFixture fx(config);
    const std::string log = fx.path() + ".wal";
    // Two checkpoints on the way, the second over the space the first round left.
    for (int i = 0; i < 25; ++i) fx.add_node({"N"}, props({{"i", PropertyValue::Int(i)}}));
    ASSERT_EQ(fx->metrics().checkpoints_performed, 2u);
    EXPECT_EQ(log_size(log), fx->pager().wal().length());
    // The 30th commit checkpoints.
    for (int i = 25; i < 30; ++i) fx.add_node({"N"}, props({{"i", PropertyValue::Int(i)}}));
    ASSERT_EQ(fx->metrics().checkpoints_performed, 3u);
    EXPECT_EQ(log_size(log), 32u);
    EXPECT_EQ(fs::file_size(log) > 32u, c.keeps_space);
    // One the caller asks for truncates in every mode.
    fx.add_node({"N"}, props({{"i", PropertyValue::Int(30)}}));
    ASSERT_TRUE(fx->checkpoint().ok());
    EXPECT_EQ(fs::file_size(log), 32u);
    for (int i = 31; i < 33; ++i) fx.add_node({"N"}, props({{"i", PropertyValue::Int(i)}}));
    EngineSnapshot before = snapshot(fx.db());
    fx.reopen();
    EXPECT_EQ(fs::file_size(log), 32u);
    EngineSnapshot after = snapshot(fx.db());
    EXPECT_TRUE(before == after) << describe_difference(before, after);
    EXPECT_EQ(after.ids.size(), 33u);
  }
}

// Deleting a record whose page keeps other records changes that page and no other page of
// the record's own; the delete must survive every way the engine can end.
TEST(Durability, DeletesOnSharedPagesSurvive) {
  enum class End { DropWithoutCheckpoint, CheckpointThenDrop, CommitInTransactionThenDrop };
  for (End end : {End::DropWithoutCheckpoint, End::CheckpointThenDrop, End::CommitInTransactionThenDrop}) {
    for (bool delete_edge : {false, true}) {
      SCOPED_TRACE(std::to_string(int(end)) + (delete_edge ? " edge" : " node"));
      GraphFixture fx;
      NodeId a = fx.add_node({"A"}), c = fx.add_node({"C"});
      EdgeId kept = fx.add_edge(c, a);
      NodeId filler = fx.add_node({}, props({{"p", PropertyValue::String(std::string(8000, 'f'))}}));
      EdgeId doomed_edge = fx.add_edge(a, c);
      NodeId doomed_node = fx.add_node();
      // a and c live on one page; the filler, the doomed edge and the doomed node on another.
      const PageId shared = fx->node_index().get(filler)->page_id;
      ASSERT_EQ(fx->edge_index().find(doomed_edge)->page_id, shared);
      ASSERT_EQ(fx->node_index().get(doomed_node)->page_id, shared);
      ASSERT_NE(fx->node_index().get(a)->page_id, shared);
      ASSERT_TRUE(fx->checkpoint().ok());  // every page clean: only the delete dirties them

      if (end == End::CommitInTransactionThenDrop) {
        TxId tx = begin_tx(fx.db());
        ASSERT_TRUE(delete_edge ? fx->delete_edge_internal(doomed_edge).ok() : fx->delete_node_internal(doomed_node).ok());
        ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
      } else {
        ASSERT_TRUE(delete_edge ? fx->delete_edge(doomed_edge).ok() : fx->delete_node(doomed_node).ok());
      }
      if (end == End::CheckpointThenDrop) {
        ASSERT_TRUE(fx->checkpoint().ok());
      }
      EngineSnapshot before = snapshot(fx.db());
      fx.reopen();
      EngineSnapshot after = snapshot(fx.db());
      EXPECT_TRUE(before == after) << describe_difference(before, after);

      EXPECT_EQ(fx->edge_index().contains(doomed_edge), !delete_edge);
      EXPECT_EQ(fx->get_node(doomed_node)->has_value(), delete_edge);
      EXPECT_EQ(fx->count_outgoing_edges(a).value(), delete_edge ? 0u : 1u);
      EXPECT_EQ(fx->count_incoming_edges(c).value(), delete_edge ? 0u : 1u);
      EXPECT_EQ(fx->load_edge(kept)->source_node_id, c);
      EXPECT_TRUE(fx->get_node(filler)->has_value());
      auto report = fx->verify_integrity(db::IntegrityOptions{});
      ASSERT_TRUE(report.ok());
      EXPECT_EQ(report->total_errors(), 0u) << (report->errors.empty() ? "" : report->errors.front());
    }
  }
}

TEST(SharedGraph, OpensOfOnePathShareOneEngine) {
  TempDir dir;
  const std::string path = dir.file("graph.db");
  auto first = db::open_shared_graph(path, small_config());
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto second = db::open_shared_graph((dir.path() / "." / "graph.db").string(), small_config(SyncMode::Full));
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(first->get(), second->get());
  NodeId id = (*first)->db().add_node(make_node({"Shared"})).value();
  EXPECT_TRUE((*second)->db().get_node(id)->has_value());

  auto other = db::open_shared_graph(dir.file("other.db"), small_config());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), first->get());

  // Once the last reference goes, the file is free again and the next open is a new engine.
  first->reset();
  second->reset();
  auto again = db::open_shared_graph(path, small_config());
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE((*again)->db().get_node(id)->has_value());
}

TEST(SharedGraph, AnotherProcessIsRefusedAndTouchesNothing) {
  TempDir dir;
  const std::string path = dir.file("graph.db");
  auto held = db::open_shared_graph(path, small_config());
  ASSERT_TRUE(held.ok());
  (*held)->db().add_node(make_node({"Mine"})).value();
  const Bytes file = read_file(path);
  const Bytes wal = read_log(path + ".wal");

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = spawn_child(pipe_fds[1], [&](int fd) {
    ::close(pipe_fds[0]);
    auto opened = db::open_shared_graph(path, small_config());
    std::string message = opened.ok() ? "opened" : opened.error().display();
    if (::write(fd, message.data(), message.size()) < 0) ::_exit(1);
    ::close(fd);
  });
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, std::size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  EXPECT_NE(message, "opened");
  EXPECT_NE(message.find("already open"), std::string::npos) << message;
  EXPECT_EQ(read_file(path), file);
  EXPECT_EQ(read_log(path + ".wal"), wal);
  EXPECT_EQ((*held)->db().get_nodes_by_label("Mine").size(), 1u);
}

}  // namespace
}  // namespace tandrel::testing
