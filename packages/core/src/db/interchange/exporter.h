#pragma once
// Writes the committed graph to files other graph tools load: JSON lines (lossless, read back
// by the importer), the bulk-import CSV pair nodes.csv / relationships.csv, and GraphML.
// Records are read one at a time and written through a bounded buffer.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "util/result.h"

namespace tandrel::db::interchange {

enum class Format { Jsonl, Csv, Graphml };

// Called at a steady pace with work done and total; an error stops the work and is returned.
using Progress = std::function<Status(std::uint64_t done, std::uint64_t total)>;

struct ExportOptions {
  Format format = Format::Jsonl;
  // The file (jsonl, graphml) or the directory that receives the CSV pair (made when missing).
  std::string path;
  // Existing files are refused unless set.
  bool overwrite = false;
  Progress progress;
};

struct ExportSummary {
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::vector<std::string> files;
};

// "jsonl", "csv", "graphml"; InvalidArgument naming the word otherwise.
Result<Format> format_from_name(std::string_view name);

// The caller holds the database exclusively. Refused while an explicit transaction is open,
// whose uncommitted writes the records would show. Files appear complete or not at all: each
// is written beside its place and renamed into it at the end.
Result<ExportSummary> export_graph(GraphDB& db, const ExportOptions& options);

}  // namespace tandrel::db::interchange
