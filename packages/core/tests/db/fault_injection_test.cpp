// I/O faults at every file call of a commit, a checkpoint and a recovery: the operation must
// report the failure, and a reopen without the fault must find the whole change or none of it,
// with a clean integrity check.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "db/core/graphdb.h"
#include "db/core/property_index_persistence.h"
#include "pager/wal.h"
#include "support/log_file.h"
#include "support/temp_dir.h"
#include "util/file.h"

namespace tandrel::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A roomy cache holds every page of the base graph; a tight one makes operations read pages
// from the file and evict others, committed ones included.
constexpr std::uint64_t kRoomyCache = 64;
constexpr std::uint64_t kTightCache = 6;

Config fault_config(std::uint64_t cache_size, SyncMode mode = SyncMode::Full,
                    std::optional<bool> use_mmap = std::nullopt) {
  Config config;
  config.sync_mode = mode;
  config.cache_size = cache_size;
  // Pages are read with plain file reads in the tight setting, so reads can fail too.
  config.use_mmap = use_mmap.value_or(cache_size != kTightCache);
  config.worker_threads = 1;
  return config;
}

const char* op_name(FileOp op) {
  switch (op) {
    case FileOp::Open: return "open";
    case FileOp::Read: return "read";
    case FileOp::Write: return "write";
    case FileOp::Sync: return "sync";
    case FileOp::Truncate: return "truncate";
  }
  return "?";
}

std::string render(const PropertyValue& v) {
  std::ostringstream out;
  switch (v.kind()) {
    case PropertyKind::Bool: out << "b:" << v.as_bool(); break;
    case PropertyKind::Int: out << "i:" << v.as_int(); break;
    case PropertyKind::Float: out << "f:" << v.as_float(); break;
    case PropertyKind::String: out << "s:" << v.as_string().size() << ":" << v.as_string().substr(0, 16); break;
    case PropertyKind::Bytes: out << "x:" << v.as_bytes().size(); break;
  }
  return out.str();
}

std::string render(const Properties& properties) {
  std::string out;
  for (const auto& [key, value] : properties) out += " " + key + "=" + render(value);
  return out;
}

// Everything a caller can see of the graph, as text: nodes with labels, properties, edge counts
// and neighbours; edges with their ends, types and properties; the label index.
std::string snapshot(GraphDB& db) {
  std::ostringstream out;
  for (NodeId id : db.get_all_node_ids_ordered()) {
    out << "node " << id;
    auto node = db.get_node(id);
    if (!node) {
      out << " ERROR " << node.error().display() << "\n";
      continue;
    }
    if (!*node) {
      out << " MISSING\n";
      continue;
    }
    for (const auto& label : (*node)->labels) out << " :" << label;
    out << render((*node)->properties);
    auto outgoing = db.count_outgoing_edges(id);
    auto incoming = db.count_incoming_edges(id);
    auto neighbours = db.get_neighbors(id);
    out << " out=" << (outgoing ? std::to_string(*outgoing) : outgoing.error().display())
        << " in=" << (incoming ? std::to_string(*incoming) : incoming.error().display()) << " ->";
    if (neighbours) {
      for (NodeId n : *neighbours) out << " " << n;
    } else {
      out << " " << neighbours.error().display();
    }
    out << "\n";
  }
  std::vector<EdgeId> edges;
  db.edge_index().for_each([&](EdgeId id, const RecordPointer&) { edges.push_back(id); });
  std::sort(edges.begin(), edges.end());
  for (EdgeId id : edges) {
    auto edge = db.load_edge(id);
    if (!edge) {
      out << "edge " << id << " ERROR " << edge.error().display() << "\n";
      continue;
    }
    out << "edge " << id << " " << edge->source_node_id << "-" << edge->type_name << "->" << edge->target_node_id
        << render(edge->properties) << "\n";
  }
  std::map<std::string, IdSet> labels(db.label_index().begin(), db.label_index().end());
  for (const auto& [label, ids] : labels) {
    out << "label " << label << ":";
    for (NodeId id : ids) out << " " << id;
    out << "\n";
  }
  return out.str();
}

std::string integrity_problems(GraphDB& db) {
  auto report = db.verify_integrity(IntegrityOptions{});
  if (!report) return "verify_integrity failed: " + report.error().display();
  // Other readers take the sets from the chain itself, so it must read back whole.
  if (const auto root = db.header().property_index_root) {
    auto chain = PropertyIndexSerializer::deserialize_indexes(db.pager(), *root);
    if (!chain) return "property index chain unreadable: " + chain.error().display();
  }
  if (report->total_errors() == 0) return "";
  std::string out;
  for (const auto& line : report->errors) out += line + "\n";
  return out;
}

NodeId add_node(GraphDB& db, std::vector<std::string> labels, Properties properties) {
  Node node;
  node.labels = std::move(labels);
  node.properties = std::move(properties);
  auto id = db.add_node(std::move(node));
  EXPECT_TRUE(id) << id.error().display();
  return id ? *id : 0;
}

EdgeId add_edge(GraphDB& db, NodeId source, NodeId target, std::string type) {
  Edge edge;
  edge.source_node_id = source;
  edge.target_node_id = target;
  edge.type_name = std::move(type);
  auto id = db.add_edge(std::move(edge));
  EXPECT_TRUE(id) << id.error().display();
  return id ? *id : 0;
}

// Twenty-four nodes with long texts, so the records span five pages, linked in a ring with a
// few chords, checkpointed into the file; two later commits live only in the log.
void build_base(const std::string& path) {
  auto opened = GraphDB::open_with_config(path, fault_config(kRoomyCache, SyncMode::Off));
  ASSERT_TRUE(opened) << opened.error().display();
  GraphDB& db = **opened;
  std::vector<NodeId> ids;
  for (int i = 0; i < 24; ++i) {
    ids.push_back(add_node(db, {i % 2 ? "Odd" : "Even"},
                           {{"n", PropertyValue::Int(i)}, {"bio", PropertyValue::String(std::string(1500, char('a' + i)))}}));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) add_edge(db, ids[i], ids[(i + 1) % ids.size()], "NEXT");
  add_edge(db, ids[0], ids[4], "CHORD");
  ASSERT_TRUE(db.checkpoint());
  add_edge(db, ids[2], ids[16], "CHORD");
  add_node(db, {"Late"}, {{"bio", PropertyValue::String(std::string(1500, 'l'))}});
}

struct Operation {
  const char* name;
  std::function<Status(GraphDB&)> run;
  // Only meaningful once committed work waits in the cache and the log (a flush of an empty log
  // touches no file).
  bool needs_committed_work = false;
  // Only reaches past the cache when the cache is tight (in a roomy one it is another explicit
  // transaction, or touches no file at all).
  bool tight_only = false;
  // Cuts the log back and repeats a cut that failed once, so a passing fault on the log may
  // leave it succeeding.
  bool repeats_log_cuts = false;
  // Commits its own starting state before the faults begin; only that state may be found then.
  std::function<Status(GraphDB&)> prepare;
};

// Set while the fault of the running case stays on after its first failure: a rollback that
// needs the file may then fail too.
bool g_fault_persists = false;

Status commit_explicit(GraphDB& db) {
  TRY_ASSIGN(TxId tx, db.allocate_tx_id());
  TRY_STATUS(db.enter_transaction(tx));
  db.start_recording();
  auto body = [&]() -> Status {
    Node node;
    node.labels = {"Tx"};
    node.properties.emplace("bio", PropertyValue::String(std::string(3000, 'q')));
    TRY_ASSIGN(NodeId a, db.add_node_internal(node));
    TRY_ASSIGN(NodeId b, db.add_node_internal(node));
    Edge edge;
    edge.source_node_id = a;
    edge.target_node_id = b;
    edge.type_name = "TX";
    TRY_STATUS(db.add_edge_internal(edge));
    edge.source_node_id = 1;
    TRY_STATUS(db.add_edge_internal(edge));
    TRY_STATUS(db.delete_node_internal(3));
    TRY_STATUS(db.set_node_property_internal(4, "n", PropertyValue::Int(-4)));
    std::vector<PageId> pages = db.take_recent_dirty_pages();
    db.header_mut().last_committed_tx_id = tx;
    TRY_STATUS(db.write_header());
    std::vector<PageId> header_pages = db.take_recent_dirty_pages();
    pages.insert(pages.end(), header_pages.begin(), header_pages.end());
    return db.commit_to_wal(tx, pages);
  };
  Status status = body();
  if (!status) {
    // A commit that failed leaves the transaction open: the caller rolls it back.
    Status undone = db.rollback_transaction(db.take_recent_dirty_pages());
    if (!g_fault_persists) {
      EXPECT_TRUE(undone) << "rollback after a failed commit: " << undone.error().display();
    }
  }
  db.stop_recording();
  db.clear_active_transaction();
  return status;
}

// Eight nodes of a page each, linked to base nodes whose pages are rewritten too: in the tight
// cache the transaction's pages leave it for the log, some of them more than once.
Status change_many_pages(GraphDB& db) {
  for (int i = 0; i < 8; ++i) {
    Node node;
    node.labels = {"Spill"};
    node.properties.emplace("pad", PropertyValue::String(std::string(7000, char('s' + i % 4))));
    TRY_ASSIGN(NodeId id, db.add_node_internal(node));
    Edge edge;
    edge.source_node_id = id;
    edge.target_node_id = NodeId(2 + 3 * i);
    edge.type_name = "SPILL";
    TRY_STATUS(db.add_edge_internal(edge));
    TRY_STATUS(db.set_node_property_internal(NodeId(1 + i % 3), "n", PropertyValue::Int(100 + i)));
  }
  return ok_status();
}

// The transaction of change_many_pages, then its commit, or its rollback and a write after it
// (which reports a log the rollback could not cut back).
Status large_transaction(GraphDB& db, bool commit) {
  TRY_ASSIGN(TxId tx, db.allocate_tx_id());
  TRY_STATUS(db.enter_transaction(tx));
  db.start_recording();
  auto body = [&]() -> Status {
    TRY_STATUS(change_many_pages(db));
    if (!commit) return db.rollback_transaction(db.take_recent_dirty_pages());
    db.header_mut().last_committed_tx_id = tx;
    TRY_STATUS(db.write_header());
    return db.commit_to_wal(tx, db.take_recent_dirty_pages());
  };
  Status status = body();
  if (!status && db.active_transaction()) {
    Status undone = db.rollback_transaction(db.take_recent_dirty_pages());
    if (!g_fault_persists) {
      EXPECT_TRUE(undone) << "rollback after a failure: " << undone.error().display();
    }
  }
  db.stop_recording();
  db.clear_active_transaction();
  if (status && !commit) {
    Node node;
    node.labels = {"AfterRollback"};
    auto added = db.add_node(node);
    if (!added) status = std::move(added).error();
  }
  return status;
}

const Operation kOperations[] = {
    {"add_node",
     [](GraphDB& db) -> Status {
       Node node;
       node.labels = {"New"};
       node.properties.emplace("bio", PropertyValue::String(std::string(2000, 'z')));
       auto id = db.add_node(node);
       return id ? ok_status() : Status(id.error());
     }},
    {"add_edge",
     [](GraphDB& db) -> Status {
       Edge edge;
       edge.source_node_id = 2;
       edge.target_node_id = 17;
       edge.type_name = "EXTRA";
       auto id = db.add_edge(edge);
       return id ? ok_status() : Status(id.error());
     }},
    {"delete_node", [](GraphDB& db) { return db.delete_node(1); }},
    {"delete_edge", [](GraphDB& db) { return db.delete_edge(25); }},
    {"set_node_property_relocating",
     [](GraphDB& db) { return db.set_node_property(5, "bio", PropertyValue::String(std::string(6000, 'r'))); }},
    {"explicit_transaction", commit_explicit},
    {"large_transaction", [](GraphDB& db) { return large_transaction(db, true); }, false, true},
    {"large_transaction_rolled_back", [](GraphDB& db) { return large_transaction(db, false); }, false, true, true},
    {"checkpoint", [](GraphDB& db) { return db.checkpoint(); }},
    {"flush", [](GraphDB& db) { return db.flush(); }, true},
    {"create_property_index", [](GraphDB& db) { return db.create_property_index("Even", "n"); }},
    // The chain the create wrote is rewritten in place by the checkpoint.
    {"checkpoint_rewriting_property_chain", [](GraphDB& db) { return db.checkpoint(); }, false, false, false,
     [](GraphDB& db) -> Status {
       TRY_STATUS(db.create_property_index("Odd", "n"));
       return db.set_node_property(2, "n", PropertyValue::Int(99));
     }},
};

// The fault plan of one run: which call (counting from 1) fails, and how.
enum class Mode { FailOnce, ShortWrite, FailFromThenOn };

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::FailOnce: return "fail once";
    case Mode::ShortWrite: return "short write";
    case Mode::FailFromThenOn: return "fail from then on";
  }
  return "?";
}

struct FaultPlan {
  std::size_t target = 0;
  Mode mode = Mode::FailOnce;
  std::size_t calls = 0;
  std::vector<FileOp> seen;
  std::vector<bool> on_log;
};

// Installs a hook that counts every file call and applies the plan; removed on destruction.
class ScopedFaults {
 public:
  explicit ScopedFaults(std::shared_ptr<FaultPlan> plan) {
    set_fault_hook([plan](FileOp op, const std::string& path) -> FaultAction {
      ++plan->calls;
      plan->seen.push_back(op);
      plan->on_log.push_back(path.size() >= 4 && path.compare(path.size() - 4, 4, ".wal") == 0);
      FaultAction action;
      const bool hit = plan->target != 0 &&
                       (plan->calls == plan->target || (plan->mode == Mode::FailFromThenOn && plan->calls > plan->target));
      if (hit) action.kind = plan->mode == Mode::ShortWrite ? FaultAction::Kind::ShortWrite : FaultAction::Kind::Fail;
      return action;
    });
  }
  ~ScopedFaults() { set_fault_hook(nullptr); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

class FaultInjection : public ::testing::Test {
 public:
  void SetUp() override {
    base_ = base_dir_.file("base.db");
    build_base(base_);
  }

  // A fresh copy of the base database (file and log) in its own directory.
  std::string copy_base(const TempDir& dir) {
    std::string path = dir.file("copy.db");
    fs::copy_file(base_, path);
    fs::copy_file(pager::Wal::path_for(base_), pager::Wal::path_for(path));
    return path;
  }

  std::unique_ptr<GraphDB> open(const std::string& path, SyncMode mode = SyncMode::Full) {
    auto opened = GraphDB::open_with_config(path, fault_config(cache_size_, mode, use_mmap_));
    EXPECT_TRUE(opened) << "open: " << opened.error().display();
    return opened ? std::move(*opened) : nullptr;
  }

  // After reopening without faults: the state is one of `allowed`, integrity is clean and the
  // database still takes a write that survives the next restart.
  void expect_reopened(const std::string& path, const std::vector<std::string>& allowed) {
    // Nothing here is under test for durability: spare the log syncs.
    auto db = open(path, SyncMode::Off);
    ASSERT_TRUE(db);
    const std::string state = snapshot(*db);
    EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), state) != allowed.end())
        << "state after reopen is neither before nor after:\n" << state << "before:\n" << allowed.front()
        << "after:\n" << allowed.back();
    EXPECT_EQ(integrity_problems(*db), "");
    // A later write, and another restart, must not pick up anything the failed run left behind.
    Node node;
    node.labels = {"Later"};
    EXPECT_TRUE(db->add_node(node)) << "the reopened database refuses writes";
    const std::string with_write = snapshot(*db);
    db.reset();
    db = open(path, SyncMode::Off);
    ASSERT_TRUE(db);
    EXPECT_EQ(snapshot(*db), with_write);
  }

  TempDir base_dir_;
  std::string base_;
  std::uint64_t cache_size_ = kRoomyCache;
  std::optional<bool> use_mmap_;
};

// One run of the operation under test on the database at `path`; `arm` starts the fault plan
// at the moment the operation begins.
using Action = std::function<Status(FaultInjection& fx, const std::string& path, const std::function<void()>& arm)>;

// Runs the action once without faults to learn its file calls and the state it leads to, then
// once per call position and fault mode; each time the action must fail and a reopen must find
// the state before or the state after it (only the state after, when the action's preparation
// already committed its change and only its recovery runs under the fault).
void run_every_position(FaultInjection& fx, const Action& action, bool only_after = false,
                        bool repeats_log_cuts = false) {
  std::string before, after;
  std::vector<FileOp> calls;
  std::vector<bool> on_log;
  {
    TempDir dir;
    auto db = fx.open(fx.copy_base(dir));
    ASSERT_TRUE(db);
    before = snapshot(*db);
  }
  {
    TempDir dir;
    std::string path = fx.copy_base(dir);
    auto plan = std::make_shared<FaultPlan>();
    std::optional<ScopedFaults> faults;
    Status status = action(fx, path, [&] { faults.emplace(plan); });
    faults.reset();
    ASSERT_TRUE(status) << "the operation fails without a fault: " << status.error().display();
    calls = plan->seen;
    on_log = plan->on_log;
    auto db = fx.open(path);
    ASSERT_TRUE(db);
    after = snapshot(*db);
  }
  ASSERT_FALSE(calls.empty());

  for (std::size_t n = 1; n <= calls.size(); ++n) {
    for (Mode mode : {Mode::FailOnce, Mode::ShortWrite, Mode::FailFromThenOn}) {
      if (mode == Mode::ShortWrite && calls[n - 1] != FileOp::Write) continue;
      SCOPED_TRACE(std::string(mode_name(mode)) + " at call " + std::to_string(n) + " of " +
                   std::to_string(calls.size()) + " (" + op_name(calls[n - 1]) + ")");
      TempDir dir;
      std::string path = fx.copy_base(dir);
      auto plan = std::make_shared<FaultPlan>();
      plan->target = n;
      plan->mode = mode;
      std::optional<ScopedFaults> faults;
      g_fault_persists = mode == Mode::FailFromThenOn;
      Status status = action(fx, path, [&] { faults.emplace(plan); });
      faults.reset();
      g_fault_persists = false;
      if (status) {
        // Only the log's zeroed growth step (the frames then go in with plain appends) or a cut
        // that is repeated may fail without failing the operation, and the whole change must be
        // there.
        const bool passing_log_fault = on_log[n - 1] && mode != Mode::FailFromThenOn;
        EXPECT_TRUE(passing_log_fault && (calls[n - 1] == FileOp::Write || repeats_log_cuts))
            << "the operation reported success despite the fault";
        fx.expect_reopened(path, {after});
      } else if (only_after) {
        fx.expect_reopened(path, {after});
      } else {
        fx.expect_reopened(path, {before, after});
      }
    }
  }
}

struct CacheSetting {
  const char* name;
  std::uint64_t cache_size;
  // Commits changes on pages away from the operation's first (rewriting values unchanged), so
  // the operation has to evict committed dirty pages.
  bool warm_up;
  // Through memory maps, where a page leaving the cache again is written over its log frame in
  // place: only the operations that reach past a tight cache take that path.
  std::optional<bool> use_mmap = std::nullopt;
};

const CacheSetting kCacheSettings[] = {
    {"roomy", kRoomyCache, false}, {"tight", kTightCache, true}, {"tight_mapped", kTightCache, true, true}};

class FaultInjectionAt : public FaultInjection,
                         public ::testing::WithParamInterface<std::tuple<Operation, CacheSetting>> {};

TEST_P(FaultInjectionAt, EveryFileCallFailsCleanly) {
  const Operation& op = std::get<0>(GetParam());
  const CacheSetting& cache = std::get<1>(GetParam());
  if (op.tight_only && cache.cache_size != kTightCache) GTEST_SKIP() << "needs the tight cache";
  if (cache.use_mmap && !op.tight_only) GTEST_SKIP() << "stays within the cache";
  cache_size_ = cache.cache_size;
  use_mmap_ = cache.use_mmap;
  run_every_position(*this, [&](FaultInjection& fx, const std::string& path, const std::function<void()>& arm) {
    auto db = fx.open(path);
    if (!db) return Status(GraphError::invalid_argument("open failed"));
    if (cache.warm_up || op.needs_committed_work) {
      for (NodeId id : {8, 13, 18, 23}) {
        Status warm = db->set_node_property(id, "n", PropertyValue::Int(std::int64_t(id) - 1));
        if (!warm) return warm;
      }
    }
    if (op.prepare) {
      Status prepared = op.prepare(*db);
      if (!prepared) return prepared;
    }
    arm();
    return op.run(*db);
  }, op.prepare != nullptr, op.repeats_log_cuts);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjectionAt,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kCacheSettings)),
                         [](const ::testing::TestParamInfo<std::tuple<Operation, CacheSetting>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The open that replays the committed log transactions into the file, failing at each of its
// calls: the next open still finds every committed transaction.
TEST_F(FaultInjection, RecoveryFailingAtEveryCallLosesNothing) {
  cache_size_ = kTightCache;
  run_every_position(*this, [](FaultInjection&, const std::string& path, const std::function<void()>& arm) {
    arm();
    auto opened = GraphDB::open_with_config(path, fault_config(kTightCache));
    return opened ? ok_status() : Status(opened.error());
  });
}

// The same over a log that a checkpoint failed to empty: its committed transaction is already in
// the file (skipped) and the checkpoint's own transaction 0 is replayed.
TEST_F(FaultInjection, RecoveryOfALogTheFileAlreadyHoldsFailingAtEveryCallLosesNothing) {
  cache_size_ = kTightCache;
  run_every_position(*this, [](FaultInjection&, const std::string& path, const std::function<void()>& arm) {
    {
      auto opened = GraphDB::open_with_config(path, fault_config(kTightCache));
      if (!opened) return Status(opened.error());
      Node node;
      node.labels = {"BeforeCheckpoint"};
      if (auto added = (*opened)->add_node(node); !added) return Status(added.error());
      set_fault_hook(tandrel::testing::fail_log_emptying(path));
      Status checkpoint = (*opened)->checkpoint();
      set_fault_hook(nullptr);
      if (checkpoint) return Status(GraphError::invalid_argument("the checkpoint emptied the log"));
    }
    arm();
    auto opened = GraphDB::open_with_config(path, fault_config(kTightCache));
    return opened ? ok_status() : Status(opened.error());
  }, true);
}

}  // namespace
}  // namespace tandrel::db
