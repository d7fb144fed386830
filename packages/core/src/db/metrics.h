#pragma once
// Event counters of one open database; start at 0 at every open and are never persisted.

#include <cstdint>

namespace tandrel::db {

struct PerformanceMetrics {
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t label_index_queries = 0;
  std::uint64_t node_lookups = 0;
  std::uint64_t edge_traversals = 0;
  std::uint64_t property_index_hits = 0;
  std::uint64_t property_index_misses = 0;
  std::uint64_t transactions_committed = 0;
  std::uint64_t transactions_rolled_back = 0;
  std::uint64_t wal_syncs = 0;
  std::uint64_t wal_bytes_written = 0;
  std::uint64_t checkpoints_performed = 0;
  // Pages written out of the cache to make room: to the file, or to the log for the running
  // transaction.
  std::uint64_t page_evictions = 0;
};

}  // namespace tandrel::db
