// The C++ half of the call-overhead comparison: the same getNode loop as
// bench/call_overhead.js, straight against the engine (exclusive lock + get_node per call).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

#include "db/core/shared_graph.h"

namespace {

constexpr int kNodes = 1000;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<tandrel::db::SharedGraph> graph;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("tandrel-get-node-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Loading is not measured: no log syncs while the nodes go in.
    tandrel::Config config;
    config.sync_mode = tandrel::SyncMode::Off;
    auto opened = tandrel::db::open_shared_graph((dir / "bench.db").string(), config);
    if (!opened) std::abort();
    graph = std::move(opened).value();
    for (int i = 0; i < kNodes; ++i) {
      tandrel::Node node;
      node.labels = {"Function"};
      node.properties.emplace("name", tandrel::PropertyValue::String("fn" + std::to_string(i)));
      node.properties.emplace("lines", tandrel::PropertyValue::Int(i));
      if (!graph->db().add_node(std::move(node))) std::abort();
    }
  }
  ~Fixture() {
    graph.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_GetNodeUnderLock(benchmark::State& state) {
  Fixture fixture;
  tandrel::NodeId id = 1;
  for (auto _ : state) {
    std::unique_lock lock(fixture.graph->lock());
    auto node = fixture.graph->db().get_node(id);
    benchmark::DoNotOptimize(node);
    id = id % kNodes + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNodeUnderLock);

}  // namespace

BENCHMARK_MAIN();
