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

// Exclusive use of a shared engine for one call that may commit. In GroupCommit mode its
// commits do not wait for their log sync while the lock is held: `finish` releases the lock and
// then waits, so other threads commit (their frames join the same sync) and read meanwhile.
// In every other mode a commit has synced before it returns and `finish` only unlocks.
class WriteAccess {
 public:
  explicit WriteAccess(SharedGraph& graph);
  // Unless finished: releases the lock and waits, dropping the result (the call is failing
  // anyway, or its caller did not ask).
  ~WriteAccess();
  WriteAccess(const WriteAccess&) = delete;
  WriteAccess& operator=(const WriteAccess&) = delete;

  GraphDB& db() { return graph_.db(); }
  // Releases the lock, then waits for the sync of the last commit made through this access:
  // ok when there was none or it succeeded, else the sync's failure (Io), which every commit
  // of that sync and of every later one gets too.
  Status finish();

 private:
  SharedGraph& graph_;
  std::unique_lock<std::shared_mutex> lock_;
};

// Opens `path`, or hands back the engine already open on the same file in this process (paths
// compared after canonicalisation; `config` is then ignored, except that a read-only open and
// a writing one never share). The engine is released when the last reference goes.
Result<std::shared_ptr<SharedGraph>> open_shared_graph(const std::string& path, const Config& config);

}  // namespace tandrel::db
