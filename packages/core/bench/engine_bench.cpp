// Graph engine: durable single commits against the raw append+fdatasync limit of the same disk,
// a bulk load of 100k nodes and 1M edges in one transaction, random reads on that graph, and
// the open time with a persisted node index versus a full rebuild.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "util/file.h"

namespace {

using namespace tandrel;
namespace fs = std::filesystem;

// A scratch directory on the disk under test (/tmp), removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/tandrel-engine-bench-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

Node sample_node(std::int64_t i) {
  Node node;
  node.labels = {"Person"};
  node.properties["name"] = PropertyValue::String("person-" + std::to_string(i));
  return node;
}

// The durable-commit limit: one page appended and forced to stable storage per iteration.
void BM_RawAppendFdatasync(benchmark::State& state) {
  ScratchDir dir;
  auto file = File::open(dir.file("raw.log"), true);
  if (!dir.ok() || !file) {
    state.SkipWithError("cannot create the file");
    return;
  }
  const Bytes page(8192, 0x5A);
  std::uint64_t offset = 0;
  for (auto _ : state) {
    if (!file->write_all_at(offset, page) || !file->sync_data()) state.SkipWithError("write failed");
    offset += page.size();
    if (offset >= (64u << 20)) {
      if (!file->set_len(0)) state.SkipWithError("truncate failed");
      offset = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAppendFdatasync)->UseRealTime();

// What the log format asks of the disk for one self-committing write that changes one record
// page: two page frames and the commit frame (3 x (24 + 8192) bytes) appended after the 32-byte
// log header, then one sync.
void BM_RawAppendCommitShapedFdatasync(benchmark::State& state) {
  ScratchDir dir;
  auto file = File::open(dir.file("raw.wal"), true);
  if (!dir.ok() || !file) {
    state.SkipWithError("cannot create the file");
    return;
  }
  const Bytes frames(3 * (24 + 8192), 0x5A);
  std::uint64_t offset = 32;
  for (auto _ : state) {
    if (!file->write_all_at(offset, frames) || !file->sync_data()) state.SkipWithError("write failed");
    offset += frames.size();
    if (offset >= (64u << 20)) {
      if (!file->set_len(32)) state.SkipWithError("truncate failed");
      offset = 32;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAppendCommitShapedFdatasync)->UseRealTime();

void BM_AddNodeSelfCommit(benchmark::State& state) {
  ScratchDir dir;
  Config config;
  config.sync_mode = SyncMode(state.range(0));
  auto db = db::GraphDB::open_with_config(dir.file("graph.db"), config);
  if (!dir.ok() || !db) {
    state.SkipWithError("cannot open the database");
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    auto id = (*db)->add_node(sample_node(i++));
    if (!id) state.SkipWithError(id.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(sync_mode_name(config.sync_mode)));
}
BENCHMARK(BM_AddNodeSelfCommit)->Arg(int(SyncMode::Full))->Arg(int(SyncMode::GroupCommit))->Arg(int(SyncMode::Off))->UseRealTime();

constexpr std::size_t kNodes = 100'000;
constexpr std::size_t kEdges = 1'000'000;

Config bulk_config() {
  Config config;
  // One transaction keeps every page it changes in the cache until it commits.
  config.cache_size = 40'000;
  config.sync_mode = SyncMode::Full;
  return config;
}

Status bulk_load(db::GraphDB& db, std::vector<NodeId>& ids) {
  TRY_ASSIGN(TxId tx, db.allocate_tx_id());
  TRY_STATUS(db.enter_transaction(tx));
  db.start_recording();
  std::mt19937_64 rng(42);
  ids.clear();
  ids.reserve(kNodes);
  for (std::size_t i = 0; i < kNodes; ++i) {
    TRY_ASSIGN(NodeId id, db.add_node_internal(sample_node(std::int64_t(i))));
    ids.push_back(id);
  }
  for (std::size_t i = 0; i < kEdges; ++i) {
    Edge edge;
    edge.source_node_id = ids[rng() % kNodes];
    edge.target_node_id = ids[rng() % kNodes];
    edge.type_name = "KNOWS";
    auto added = db.add_edge_internal(std::move(edge));
    if (!added) return added.error();
  }
  db.header_mut().last_committed_tx_id = tx;
  TRY_STATUS(db.write_header());
  TRY_STATUS(db.commit_to_wal(tx, db.take_recent_dirty_pages()));
  db.stop_recording();
  db.clear_active_transaction();
  return ok_status();
}

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void BM_BulkLoadOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ScratchDir>();
    auto db = db::GraphDB::open_with_config(dir->file("bulk.db"), bulk_config());
    if (!db) {
      state.SkipWithError(db.error().display().c_str());
      return;
    }
    std::vector<NodeId> ids;
    state.ResumeTiming();
    Status loaded = bulk_load(**db, ids);
    if (!loaded) state.SkipWithError(loaded.error().display().c_str());
    state.PauseTiming();
    db->reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_BulkLoadOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The bulk graph, built once: `indexed` was checkpointed (persisted node index), `scanned` was
// never checkpointed and has been recovered once, so it opens with a full rebuild.
struct BulkGraph {
  ScratchDir dir;
  std::string indexed = dir.file("indexed.db");
  std::string scanned = dir.file("scanned.db");
  std::vector<NodeId> ids;
  std::unique_ptr<db::GraphDB> open;
  bool ok = false;

  BulkGraph() {
    for (const std::string* path : {&scanned, &indexed}) {
      auto db = db::GraphDB::open_with_config(*path, bulk_config());
      if (!db || !bulk_load(**db, ids)) return;
      if (path == &indexed && !(*db)->checkpoint()) return;
    }
    if (!db::GraphDB::open_with_config(scanned, bulk_config())) return;  // recovery, once
    auto db = db::GraphDB::open_with_config(indexed, bulk_config());
    if (!db) return;
    open = std::move(*db);
    ok = true;
  }
};

BulkGraph& bulk_graph() {
  static BulkGraph graph;
  return graph;
}

void BM_GetNodeRandom(benchmark::State& state) {
  BulkGraph& g = bulk_graph();
  if (!g.ok) {
    state.SkipWithError("bulk graph unavailable");
    return;
  }
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto node = g.open->get_node(g.ids[rng() % g.ids.size()]);
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNodeRandom);

void BM_OutgoingNeighborsRandom(benchmark::State& state) {
  BulkGraph& g = bulk_graph();
  if (!g.ok) {
    state.SkipWithError("bulk graph unavailable");
    return;
  }
  std::mt19937_64 rng(9);
  for (auto _ : state) {
    auto neighbors = g.open->get_neighbors(g.ids[rng() % g.ids.size()]);
    benchmark::DoNotOptimize(neighbors);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutgoingNeighborsRandom);

void BM_OpenBulkGraph(benchmark::State& state) {
  BulkGraph& g = bulk_graph();
  if (!g.ok) {
    state.SkipWithError("bulk graph unavailable");
    return;
  }
  const bool persisted = state.range(0) == 1;
  const std::string& path = persisted ? g.indexed : g.scanned;
  if (persisted) g.open.reset();  // the file lock allows one engine per file
  for (auto _ : state) {
    auto db = db::GraphDB::open_with_config(path, bulk_config());
    if (!db) state.SkipWithError(db.error().display().c_str());
    benchmark::DoNotOptimize(db);
  }
  state.SetLabel(persisted ? "persisted node index" : "full rebuild");
}
BENCHMARK(BM_OpenBulkGraph)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The open of the checkpointed graph with the record scan on 1, 2 or 4 worker threads: records
// decoded per second, in all and per thread (the rebuild's whole work, from the first page read
// to the last list filled, over the records it derives them from).
void BM_OpenRecordsPerCore(benchmark::State& state) {
  BulkGraph& g = bulk_graph();
  if (!g.ok) {
    state.SkipWithError("bulk graph unavailable");
    return;
  }
  g.open.reset();  // the file lock allows one engine per file
  Config config = bulk_config();
  const auto threads = std::size_t(state.range(0));
  config.worker_threads = threads;
  for (auto _ : state) {
    auto db = db::GraphDB::open_with_config(g.indexed, config);
    if (!db) state.SkipWithError(db.error().display().c_str());
    benchmark::DoNotOptimize(db);
  }
  const double records = double(kNodes + kEdges) * double(state.iterations());
  state.counters["records_per_s"] = benchmark::Counter(records, benchmark::Counter::kIsRate);
  state.counters["records_per_s_per_core"] = benchmark::Counter(records / double(threads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenRecordsPerCore)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
