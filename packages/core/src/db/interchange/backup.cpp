/*
 * Copies a database's committed pages into a temporary file beside the target, syncs it and
 * renames it over the target. Before any copying, the target and its log path are checked against
 * the source and against files already there. Each attempt then notes the log's commit count and
 * starts again from page 0 if that count has moved when the lock is retaken for the next page. The
 * pager is used only under the graph's lock, and after three interrupted attempts the fourth keeps
 * that lock for all pages.
 */
#include "db/interchange/backup.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "util/file.h"

namespace tandrel::db::interchange {

namespace {

// Attempts interrupted by a commit before the last one holds the lock throughout.
constexpr int kInterruptibleAttempts = 3;

// Uses lstat, so a symbolic link counts as existing even when it points at nothing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// Examples: "g.db" gives ".", "/g.db" gives "/" and "/a/g.db" gives "/a".
std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return GraphError::io_from_errno(errno);
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno before the fsync failure is reported.
  int e = errno;
  ::close(fd);
  if (rc != 0) return GraphError::io_from_errno(e);
  return ok_status();
}

// Removes the partial copy unless it was renamed into place.
struct PartialFile {
  std::string path;
  bool kept = false;
  ~PartialFile() {
    if (!kept) ::unlink(path.c_str());
  }
};

}  // namespace

Result<BackupSummary> backup_database(SharedGraph& graph, const BackupOptions& options) {
  const std::string& target = options.target;
  if (target.empty()) return GraphError::invalid_argument("the backup target must be a path");
  std::string source;
  {
    std::shared_lock lock(graph.lock());
    source = graph.db().path();
  }
  auto source_real = real_path(source);
  for (const std::string& path : {target, target + ".wal"}) {
    if (!exists(path)) continue;
    if (source_real && (real_path(path) == source_real || real_path(path) == real_path(source + ".wal"))) {
      return GraphError::invalid_argument("the backup target is the database itself");
    }
    if (!options.overwrite) {
      return GraphError::invalid_argument(path + " already exists (pass overwrite: true to replace it)");
    }
  }

  PartialFile partial{target + ".partial"};
  TRY_ASSIGN(File out, File::open(partial.path, true));
  TRY_STATUS(out.set_len(0));

  BackupSummary summary;
  Bytes page(pager::kPageSize);
  for (int attempt = 0;; ++attempt) {
    bool hold_throughout = attempt >= kInterruptibleAttempts;
    std::unique_lock lock(graph.lock());
    pager::Pager& pager = graph.db().pager();
    const std::uint64_t mark = pager.wal().commits_appended();
    const std::uint64_t count = pager.committed_page_count();
    bool interrupted = false;
    for (std::uint64_t id = 0; id < count; ++id) {
      // Page 0 is copied under the lock taken above; from page 1 on the lock has to be retaken and
      // the mark compared. No check follows the last page: a commit after it cannot affect pages
      // already copied.
      if (!lock.owns_lock()) {
        lock.lock();
        if (pager.wal().commits_appended() != mark) {
          interrupted = true;
          break;
        }
      }
      TRY_STATUS(pager.copy_committed_page(static_cast<PageId>(id), page));
      if (!hold_throughout) lock.unlock();
      TRY_STATUS(out.write_all_at(id * pager::kPageSize, page));
      if (options.progress && !hold_throughout) TRY_STATUS(options.progress(id + 1, count));
    }
    if (lock.owns_lock()) lock.unlock();
    if (interrupted) {
      ++summary.restarts;
      continue;
    }
    // An interrupted attempt may have written more pages than this one has; cutting to `count`
    // pages drops that tail.
    TRY_STATUS(out.set_len(count * pager::kPageSize));
    summary.pages = count;
    if (options.progress && hold_throughout) TRY_STATUS(options.progress(count, count));
    break;
  }
  // Synced before the rename, so that the target's name does not come to stand for pages that are
  // not on disk yet.
  TRY_STATUS(out.sync_data());
  // A log left beside an old target would be replayed into the copy when it opens.
  if (exists(target + ".wal") && ::unlink((target + ".wal").c_str()) != 0) return GraphError::io_from_errno(errno);
  if (::rename(partial.path.c_str(), target.c_str()) != 0) return GraphError::io_from_errno(errno);
  partial.kept = true;
  // The rename changes the directory, which needs its own sync to survive a crash.
  TRY_STATUS(sync_directory(directory_of(target)));
  return summary;
}

}  // namespace tandrel::db::interchange
