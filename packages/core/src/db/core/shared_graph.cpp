// The process-wide registry of open database files: one live engine per canonical path.

#include "db/core/shared_graph.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace tandrel::db {

namespace {

struct Registry {
  std::mutex mutex;
  // Signalled when an entry goes away, i.e. when an engine has closed its files.
  std::condition_variable closed;
  std::unordered_map<std::string, std::weak_ptr<SharedGraph>> open;
  pid_t owner = ::getpid();
};

Registry& registry() {
  // Never destroyed: engines released during static destruction still find it.
  static Registry* instance = new Registry();
  return *instance;
}

std::string canonical_key(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : canonical.string();
}

}  // namespace

WriteAccess::WriteAccess(SharedGraph& graph) : graph_(graph), lock_(graph.lock()) {
  graph_.db().set_defer_commit_waits(true);
}

WriteAccess::~WriteAccess() {
  if (lock_.owns_lock()) (void)finish();
}

Status WriteAccess::finish() {
  if (!lock_.owns_lock()) return ok_status();
  GraphDB& db = graph_.db();
  db.set_defer_commit_waits(false);
  std::optional<PendingCommit> wait = db.take_deferred_commit_wait();
  lock_.unlock();
  return wait ? wait->wait() : ok_status();
}

Result<std::shared_ptr<SharedGraph>> open_shared_graph(const std::string& path, const Config& config) {
  Registry& reg = registry();
  const std::string key = canonical_key(path);
  std::unique_lock<std::mutex> lock(reg.mutex);
  // A forked child inherits a copy of the map, but none of those engines is its own: its opens
  // must go to the file (where the parent's lock refuses them).
  if (reg.owner != ::getpid()) {
    reg.open.clear();
    reg.owner = ::getpid();
  }
  for (;;) {
    auto it = reg.open.find(key);
    if (it == reg.open.end()) break;
    if (std::shared_ptr<SharedGraph> live = it->second.lock()) {
      // Sharing would hand a writer an engine that refuses writes, or a reader one that writes.
      if (live->db().config().read_only != config.read_only) {
        return GraphError::invalid_argument(live->db().config().read_only
                                                ? "database file is already open read-only in this process"
                                                : "database file is already open for writing in this process");
      }
      return live;
    }
    // The last owner is closing that engine right now; its file lock goes with it.
    reg.closed.wait(lock);
  }

  TRY_ASSIGN(std::unique_ptr<GraphDB> db, GraphDB::open_with_config(path, config));
  auto* graph = new SharedGraph(std::move(db));
  std::shared_ptr<SharedGraph> shared(graph, [key](SharedGraph* g) {
    delete g;
    Registry& r = registry();
    {
      std::lock_guard<std::mutex> guard(r.mutex);
      auto it = r.open.find(key);
      if (it != r.open.end() && it->second.expired()) r.open.erase(it);
    }
    r.closed.notify_all();
  });
  reg.open[key] = shared;
  return shared;
}

}  // namespace tandrel::db
