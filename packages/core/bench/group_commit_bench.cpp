// Group commit: cost per request when 1, 4 or 16 requests reach the thread at once. Each request
// first appends one page-sized frame to the log, so every batch's sync has real data to force.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/group_commit.h"
#include "util/file.h"

namespace {

using namespace tandrel;

constexpr std::size_t kFrameBytes = 24 + 8192;
// The log is cut back when it grows past this, as a checkpoint would.
constexpr std::uint64_t kLogLimit = 64ull << 20;

void BM_GroupCommitBatch(benchmark::State& state) {
  const auto batch = std::size_t(state.range(0));
  std::string dir_template = "/tmp/tandrel-bench-XXXXXX";
  if (!::mkdtemp(dir_template.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = dir_template;
  const std::string db_path = (dir / "bench.db").string();
  const std::string wal_path = db_path + ".wal";

  auto log = File::open(wal_path, true);
  auto group = db::GroupCommitState::spawn(db_path, 1);
  if (!log || !group) {
    state.SkipWithError("cannot open the log or start the thread");
    std::filesystem::remove_all(dir);
    return;
  }

  auto syncs = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The hook runs for file operations in the whole process, so it compares the path and counts
  // just the syncs of the log. It holds the counter and the path by value, so neither can go away
  // while the hook is still installed.
  set_fault_hook([syncs, wal_path](FileOp op, const std::string& path) -> FaultAction {
    if (op == FileOp::Sync && path == wal_path) syncs->fetch_add(1, std::memory_order_relaxed);
    return {};
  });

  const Bytes frame(kFrameBytes, 0x5A);
  std::vector<TxId> txs(batch);
  std::uint64_t offset = 0;
  TxId next_tx = 1;
  for (auto _ : state) {
    for (auto& tx : txs) {
      if (!log->write_all_at(offset, frame)) state.SkipWithError("log write failed");
      offset += frame.size();
      tx = next_tx++;
    }
    // One call submits the whole batch, and the loop below waits for its answers, so an iteration
    // ends when the last request is done.
    auto pending = (*group)->submit(txs);
    if (!pending) {
      state.SkipWithError("submit failed");
      break;
    }
    for (auto& p : *pending)
      if (!p.wait()) state.SkipWithError("commit failed");
    // With frames of 8,216 bytes the limit is passed after 8,169 of them, which is 8,169
    // iterations at batch 1 and 511 at batch 16. No request is pending here, and the cut is not
    // timed.
    if (offset > kLogLimit) {
      state.PauseTiming();
      if (!log->set_len(0)) state.SkipWithError("log truncation failed");
      offset = 0;
      state.ResumeTiming();
    }
  }

  const double requests = double(state.iterations()) * double(batch);
  // One sync for a batch of 16 gives 1 / 16 = 0.0625. The test avoids a division by zero when the
  // loop stops in its first iteration.
  state.counters["syncs_per_request"] = requests > 0 ? double(syncs->load()) / requests : 0;
  // The inverted rate is seconds per request: 16 requests in an 800 us iteration give 50 us.
  state.counters["time_per_request"] =
      benchmark::Counter(double(batch), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(std::int64_t(requests));

  // The hook would otherwise stay active in the next batch size. The group goes before the
  // directory that holds its files.
  set_fault_hook(nullptr);
  group->reset();
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_GroupCommitBatch)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
