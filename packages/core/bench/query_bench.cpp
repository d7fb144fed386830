// Query-layer benchmarks on a generated graph: 100k nodes, 1M edges with power-law out-degrees
// and four edge types of uneven frequency. The graph is built once per process, checkpointed
// and reopened, so the neighbour lists come from the rebuild as after any restart. The
// Baseline_* benchmarks run the same walks over a plain in-memory adjacency list of the same
// graph, as the floor the engine's walks are measured against.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "db/core/graphdb.h"
#include "db/query/analytics.h"

namespace {

using tandrel::Config;
using tandrel::Edge;
using tandrel::EdgeDirection;
using tandrel::Node;
using tandrel::NodeId;
using tandrel::PropertyValue;
using tandrel::SyncMode;
using tandrel::db::GraphDB;

constexpr std::size_t kNodes = 100'000;
constexpr std::size_t kEdges = 1'000'000;
// Edges per transaction, so the 1M edges are committed in 20 transactions.
constexpr std::size_t kBatch = 50'000;
constexpr std::int64_t kGroups = 100;

void die(const char* what, const tandrel::GraphError& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.display().c_str());
  std::exit(1);
}

// Pareto-distributed out-degrees scaled to kEdges in total.
std::vector<std::size_t> power_law_degrees(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> raw(kNodes);
  double sum = 0;
  for (auto& d : raw) {
    // Inverse transform sampling: a uniform u gives (1 - u)^(-1/1.5), so 0.5 becomes about 1.59
    // and 0.999 becomes 100. As u stays below 1, the base is never zero. The cap at 5000 keeps one
    // extreme draw from taking most of the edges.
    d = std::min(1.0 / std::pow(1.0 - unit(rng), 1.0 / 1.5), 5000.0);
    sum += d;
  }
  std::vector<std::size_t> degrees(kNodes);
  std::size_t total = 0;
  // The cast rounds down: a raw value of 1 with a sum of 300,000 gives 1,000,000 / 300,000 = 3
  // edges. The total therefore falls short of kEdges, and the next loop hands out the difference
  // one edge at a time from node 0 on, so that the degrees add up to exactly kEdges.
  for (std::size_t i = 0; i < kNodes; ++i) total += degrees[i] = static_cast<std::size_t>(raw[i] * kEdges / sum);
  for (std::size_t i = 0; total < kEdges; i = (i + 1) % kNodes, ++total) ++degrees[i];
  return degrees;
}

// The generated graph in two forms, filled from the same random draws: the engine's database and
// plain adjacency lists. Position i stands for the same node in ids and in adjacency, but
// adjacency holds positions and not NodeIds, so a baseline result must be mapped through ids
// before it is compared with an engine result.
struct World {
  std::filesystem::path dir;
  std::unique_ptr<GraphDB> db;
  std::vector<NodeId> ids;
  std::vector<std::vector<NodeId>> adjacency;  // baseline, index = node position

  // Runs work as one engine transaction. Recording starts before work so that the pages it changes
  // are collected. The header gets the new transaction id and is written before the dirty pages
  // are taken, so its change can go into the same commit. There is no rollback path: a failing
  // step ends the process through die.
  template <class Work>
  void transaction(Work&& work) {
    auto tx = db->allocate_tx_id();
    if (!tx) die("tx", tx.error());
    if (auto s = db->enter_transaction(*tx); !s) die("enter", s.error());
    db->start_recording();
    work();
    db->header_mut().last_committed_tx_id = *tx;
    if (auto s = db->write_header(); !s) die("header", s.error());
    if (auto s = db->commit_to_wal(*tx, db->take_recent_dirty_pages()); !s) die("commit", s.error());
    db->stop_recording();
    db->clear_active_transaction();
  }

  World() {
    dir = std::filesystem::temp_directory_path() / ("tandrel_query_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "graph.db").string();
    Config config;
    // The directory is deleted at exit, so the build needs no durability.
    config.sync_mode = SyncMode::Off;
    config.checkpoint_threshold = 1'000'000;
    config.max_wal_size_mb = 100'000;
    config.wal_size_warning_threshold_mb = 100'000;
    auto opened = GraphDB::open_with_config(path, config);
    if (!opened) die("open", opened.error());
    db = std::move(*opened);

    // One generator with a fixed seed feeds the degrees, then the targets and types. An extra draw
    // anywhere shifts all later ones and gives another graph, whose timings no longer compare with
    // earlier runs.
    std::mt19937_64 rng(42);
    transaction([&] {
      for (std::size_t i = 0; i < kNodes; ++i) {
        Node node;
        node.labels = {i % 2 == 0 ? "Person" : "Item"};
        node.properties["group"] = PropertyValue::Int(static_cast<std::int64_t>(i) % kGroups);
        node.properties["name"] = PropertyValue::String("n" + std::to_string(i));
        auto id = db->add_node_internal(std::move(node));
        if (!id) die("add node", id.error());
        ids.push_back(*id);
      }
    });

    const auto degrees = power_law_degrees(rng);
    std::uniform_int_distribution<std::size_t> pick(0, kNodes - 1);
    // The weights add up to 100, so about 600,000 edges are CALLS, 250,000 USES, 100,000 CONTAINS
    // and 50,000 REFERENCES.
    std::discrete_distribution<int> type_of({60, 25, 10, 5});
    const char* types[] = {"CALLS", "USES", "CONTAINS", "REFERENCES"};
    adjacency.resize(kNodes);
    // left is the number of edges still due from source. The degrees add up to kEdges, so while
    // made is below kEdges some node still has edges due, and the skip over nodes with none left
    // cannot run past the end of degrees.
    std::size_t source = 0, left = degrees[0], made = 0;
    while (made < kEdges) {
      transaction([&] {
        // b counts within one transaction and made across all of them. source and left live
        // outside the lambda, so a node whose edges straddle two batches goes on where it stopped.
        for (std::size_t b = 0; b < kBatch && made < kEdges; ++made, ++b) {
          while (left == 0) left = degrees[++source];
          --left;
          const std::size_t target = pick(rng);
          Edge edge;
          edge.source_node_id = ids[source];
          edge.target_node_id = ids[target];
          edge.type_name = types[type_of(rng)];
          auto id = db->add_edge_internal(std::move(edge));
          if (!id) die("add edge", id.error());
          adjacency[source].push_back(target);
        }
      });
    }
    // The rebuild fills lists in record order, which here is creation order: the baseline
    // lists are in the same order.
    if (auto s = db->checkpoint(); !s) die("checkpoint", s.error());
    // The first engine must be gone before the same file is opened again, because the file lock
    // admits one engine at a time.
    db.reset();
    opened = GraphDB::open_with_config(path, config);
    if (!opened) die("reopen", opened.error());
    db = std::move(*opened);
  }
  ~World() {
    // Close the database before its directory is deleted.
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// Built by the first call and shared by the benchmarks here, so a benchmark that changes the
// database must undo the change before it returns.
World& world() {
  static World w;
  return w;
}

// Draws from the same range as pick in the baselines. Equal seeds therefore give an engine
// benchmark and its baseline the same start nodes in the same order, and the seeds of such a pair
// must be changed together.
NodeId random_node(std::mt19937_64& rng) {
  return world().ids[std::uniform_int_distribution<std::size_t>(0, kNodes - 1)(rng)];
}

void BM_TwoHops(benchmark::State& state) {
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto r = world().db->get_neighbors_two_hops(random_node(rng));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TwoHops);

void BM_ThreeHops(benchmark::State& state) {
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    auto r = world().db->get_neighbors_three_hops(random_node(rng));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ThreeHops);

void BM_BfsDepth3(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::size_t reached = 0;
  for (auto _ : state) {
    auto r = world().db->bfs_traversal(random_node(rng), 3);
    reached += r->size();
  }
  // Averaged over the calls: three calls that reach 10, 20 and 30 nodes report 20.
  state.counters["nodes_per_call"] = benchmark::Counter(static_cast<double>(reached), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BfsDepth3);

void BM_ShortestPath(benchmark::State& state) {
  std::mt19937_64 rng(4);
  for (auto _ : state) {
    const NodeId from = random_node(rng);
    const NodeId to = random_node(rng);
    auto r = world().db->shortest_path(from, to, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
}
// Fixed iteration counts: every iteration is another random pair, so only equal counts give
// the engine and the baseline the same pairs.
BENCHMARK(BM_ShortestPath)->Unit(benchmark::kMillisecond)->Iterations(20);

// The two allowed types cover about 85% of the edges. The seed differs from that of
// BM_ShortestPath, so the pairs differ too, and the gap between the two times is not the cost of
// the type filter alone.
void BM_ShortestPathTyped(benchmark::State& state) {
  std::mt19937_64 rng(5);
  const std::optional<std::vector<std::string>> types = std::vector<std::string>{"CALLS", "USES"};
  for (auto _ : state) {
    const NodeId from = random_node(rng);
    const NodeId to = random_node(rng);
    auto r = world().db->shortest_path(from, to, types);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ShortestPathTyped)->Unit(benchmark::kMillisecond)->Iterations(20);

// Runs the same lookups with and without a property index. The index is created or dropped before
// the loop, so its cost is not timed, and it is dropped again at the end because the database is
// shared.
void BM_LabelPropertyLookup(benchmark::State& state) {
  auto& db = *world().db;
  const bool indexed = state.range(0) != 0;
  if (indexed) {
    if (auto s = db.create_property_index("Person", "group"); !s) die("create index", s.error());
  } else {
    (void)db.drop_property_index("Person", "group");
  }
  // Person nodes have even positions, so only even groups hold them (1,000 each).
  std::int64_t group = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = db.find_nodes_by_property("Person", "group", PropertyValue::Int(group));
    if (!r) die("lookup", r.error());
    found += r->size();
    // Steps through 0, 2, ... 98 and back to 0. kGroups is even, so the wrap keeps the group even.
    group = (group + 2) % kGroups;
  }
  // Expected to be 1,000 with the index and without it; a different value means that the lookup or
  // the data has changed.
  state.counters["nodes_per_call"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
  (void)db.drop_property_index("Person", "group");
}
BENCHMARK(BM_LabelPropertyLookup)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMicrosecond);

void BM_DegreeDistribution(benchmark::State& state) {
  for (auto _ : state) {
    auto r = tandrel::db::query::degree_distribution(*world().db);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DegreeDistribution)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same walks over std::vector adjacency lists.
void BM_Baseline_TwoHops(benchmark::State& state) {
  auto& adj = world().adjacency;
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<std::size_t> pick(0, kNodes - 1);
  for (auto _ : state) {
    const std::size_t start = pick(rng);
    std::unordered_set<std::size_t> visited{start};
    // All direct neighbours are marked before the second level is read, so the result holds just
    // nodes exactly two hops away. With edges 0->1, 0->2, 1->2 and 1->3, a walk from 0 yields {3}.
    for (auto h : adj[start]) visited.insert(h);
    std::unordered_set<std::size_t> result;
    for (auto h : adj[start]) {
      for (auto n : adj[h]) {
        if (!visited.contains(n)) result.insert(n);
      }
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Baseline_TwoHops);

void BM_Baseline_ThreeHops(benchmark::State& state) {
  auto& adj = world().adjacency;
  std::mt19937_64 rng(2);
  std::uniform_int_distribution<std::size_t> pick(0, kNodes - 1);
  for (auto _ : state) {
    const std::size_t start = pick(rng);
    std::unordered_set<std::size_t> visited{start};
    std::vector<std::size_t> result;
    for (auto h : adj[start]) {
      visited.insert(h);
      for (auto u : adj[h]) {
        visited.insert(u);
        for (auto x : adj[u]) {
          // insert reports true at the first sighting, so a node reached over several paths is
          // recorded once. The set grows during the walk, so the order of the lists affects what
          // is collected.
          if (visited.insert(x).second) result.push_back(x);
        }
      }
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Baseline_ThreeHops);

// Walks level by level and records each node with its depth. Nodes are marked when they are found,
// so each appears once, at its smallest depth. On a chain 0->1->2->3->4 a walk from 0 yields
// depths 0 to 3 and leaves out node 4.
void BM_Baseline_BfsDepth3(benchmark::State& state) {
  auto& adj = world().adjacency;
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::size_t> pick(0, kNodes - 1);
  for (auto _ : state) {
    const std::size_t start = pick(rng);
    std::unordered_set<std::size_t> visited{start};
    std::vector<std::size_t> frontier{start}, next;
    std::vector<std::pair<std::size_t, std::uint64_t>> result;
    for (std::uint64_t d = 0;; ++d) {
      for (auto n : frontier) result.emplace_back(n, d);
      // Placed after the recording step: nodes at depth 3 are in the result, but their lists are
      // not read.
      if (d == 3) break;
      next.clear();
      for (auto n : frontier) {
        for (auto m : adj[n]) {
          if (visited.insert(m).second) next.push_back(m);
        }
      }
      if (next.empty()) break;
      frontier.swap(next);
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Baseline_BfsDepth3);

void BM_Baseline_ShortestPath(benchmark::State& state) {
  auto& adj = world().adjacency;
  std::mt19937_64 rng(4);
  std::uniform_int_distribution<std::size_t> pick(0, kNodes - 1);
  for (auto _ : state) {
    const std::size_t start = pick(rng);
    const std::size_t end = pick(rng);
    std::unordered_set<std::size_t> visited{start};
    std::unordered_map<std::size_t, std::size_t> parent;
    std::deque<std::size_t> queue{start};
    // Equal ends count as found at once, and the search loop is skipped.
    bool found = start == end;
    while (!queue.empty() && !found) {
      const auto n = queue.front();
      queue.pop_front();
      for (auto m : adj[n]) {
        // Marking a node when it is queued, not when it is taken out, keeps it from being queued
        // twice and fixes its parent to the first node that reached it.
        if (!visited.insert(m).second) continue;
        parent.emplace(m, n);
        queue.push_back(m);
        if (m == end) {
          found = true;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Baseline_ShortestPath)->Unit(benchmark::kMillisecond)->Iterations(20);

// Counts incoming edges in a vector by position, then fills one map per measure. A node with 2
// incoming and 10 outgoing edges gets a total of 12, and a self-loop counts once on both sides.
// Each iteration does the same work, so the iteration count need not match the engine's.
void BM_Baseline_DegreeDistribution(benchmark::State& state) {
  auto& adj = world().adjacency;
  for (auto _ : state) {
    std::unordered_map<NodeId, std::uint64_t> in, out, total;
    std::vector<std::uint64_t> in_count(kNodes);
    for (const auto& list : adj) {
      for (auto m : list) ++in_count[m];
    }
    for (std::size_t i = 0; i < kNodes; ++i) {
      in[i] = in_count[i];
      out[i] = adj[i].size();
      total[i] = in_count[i] + adj[i].size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Baseline_DegreeDistribution)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // An unknown flag ends the run here, before the costly graph build.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  world();  // build the graph before any timing starts
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
