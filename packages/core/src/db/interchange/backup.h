#pragma once
// A consistent copy of an open database's committed state in a new database file.
//
// The pages are copied one at a time, each under the database lock and written out with the
// lock released, so a writer waits at most for one page copy. The copy is of one committed
// state: when a commit lands between two page copies the copy starts over, and after a few
// such restarts the last attempt keeps the lock for the whole copy so that a steady stream of
// commits cannot keep it from finishing. Nothing is checkpointed: committed pages still only
// in the log are read from the page cache, and a running transaction's changes are read from
// its pre-transaction copies.

#include <cstdint>
#include <string>

#include "db/core/shared_graph.h"
#include "db/interchange/exporter.h"
#include "util/result.h"

namespace tandrel::db::interchange {

struct BackupOptions {
  std::string target;
  // An existing target (or a log beside it) is refused unless set.
  bool overwrite = false;
  // Called with pages copied and pages in all, between page copies and with the lock released.
  Progress progress;
};

struct BackupSummary {
  std::uint64_t pages = 0;
  // Times the copy started over because a commit landed in between.
  std::uint64_t restarts = 0;
};

// The caller holds no lock. The target appears complete (synced, then renamed into place) or
// not at all.
Result<BackupSummary> backup_database(SharedGraph& graph, const BackupOptions& options);

}  // namespace tandrel::db::interchange
