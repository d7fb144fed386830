#pragma once
// One live engine per database file in a process: a second open of a path that is already open
// shares the engine (and its lock) instead of building a second one over the same files.

#include <memory>
#include <shared_mutex>
#include <string>

#include "db/core/graphdb.h"
#include "model.h"
#include "util/result.h"

namespace tandrel::db {

class SharedGraph {
 public:
  explicit SharedGraph(std::unique_ptr<GraphDB> db) : db_(std::move(db)) {}
  // Shared for index-only reads, exclusive for everything else.
  std::shared_mutex& lock() { return lock_; }
  GraphDB& db() { return *db_; }

 private:
  std::shared_mutex lock_;
  std::unique_ptr<GraphDB> db_;
};

// Opens `path`, or hands back the engine already open on the same file in this process (paths
// compared after canonicalisation; `config` is then ignored, except that a read-only open and
// a writing one never share). The engine is released when the last reference goes.
Result<std::shared_ptr<SharedGraph>> open_shared_graph(const std::string& path, const Config& config);

}  // namespace tandrel::db
