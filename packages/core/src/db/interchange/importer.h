#pragma once
// Reads a graph from JSON lines or the bulk-import CSV pair into the database: parsed and
// inserted here, one record at a time, in one transaction or in batches of a given size. The
// database hands out its own ids; the file's node ids come back as a mapping or are stored as
// a property.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/core/graphdb.h"
#include "db/interchange/exporter.h"
#include "util/result.h"

namespace tandrel::db::interchange {

struct ImportOptions {
  Format format = Format::Jsonl;
  // The JSON-lines file, or the directory holding nodes.csv and (optionally) relationships.csv.
  std::string path;
  // Records per transaction; 0 = the whole import in one transaction.
  std::uint64_t batch_size = 0;
  // When set, each node keeps its file id under this property key (the mapping is then not kept).
  std::optional<std::string> id_property;
  bool keep_mapping = true;
  // Work is counted in bytes read.
  Progress progress;
};

struct ImportSummary {
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::uint64_t batches = 0;
  // (file id as written, new id) in file order, when kept.
  std::vector<std::pair<std::string, NodeId>> node_ids;
};

// Where and why an import stopped, and what stayed committed.
struct ImportFailure {
  std::string file;  // empty when the failure belongs to no file position
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string reason;
  std::uint64_t batches_committed = 0;
  std::uint64_t nodes_committed = 0;
  std::uint64_t edges_committed = 0;
};

// The caller holds the database exclusively; refused while a transaction is open. On failure
// the returned error's text names the file, line and column, `failure` holds them apart, and
// the running transaction is rolled back: nothing is left of it. Earlier batches stay committed
// and `failure` says how many.
Result<ImportSummary> import_graph(GraphDB& db, const ImportOptions& options, ImportFailure& failure);

}  // namespace tandrel::db::interchange
