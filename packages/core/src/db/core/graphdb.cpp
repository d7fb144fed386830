// The database handle: the open sequence, flush, checkpoint and release.

#include "db/core/graphdb.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <string>

#include "db/group_commit.h"
#include "util/log.h"

namespace tandrel::db {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The process-wide worker pool. No engine operation submits work to it, so it is configured
// once (validating the requested size) without starting threads that would sit idle.
void configure_worker_pool(const Config& config) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (config.worker_threads && *config.worker_threads == 0) {
      log::emit(log::Level::Warn, log::kTargetGraphDb, "Failed to configure global worker-thread pool",
                {{"threads", std::uint64_t(0)}, {"error", "thread count must be greater than zero"}});
    }
  });
}

}  // namespace

GraphDB::GraphDB(std::unique_ptr<pager::Pager> pager, Config config, std::string path, storage::Header header)
    : pager_(std::move(pager)),
      config_(config),
      path_(std::move(path)),
      header_(header),
      node_index_(std::make_shared<index::BTreeIndex>()),
      node_cache_(config.cache_size == 0 ? 1000 : config.cache_size),
      edge_cache_(config.cache_size == 0 ? 10000 : saturating_mul(config.cache_size, 10)),
      next_tx_id_(header.last_committed_tx_id == UINT64_MAX ? UINT64_MAX : header.last_committed_tx_id + 1) {}

GraphDB::~GraphDB() = default;

Result<std::unique_ptr<GraphDB>> GraphDB::open_with_config(const std::string& path, const Config& config) {
  log::emit(log::Level::Info, log::kTargetGraphDb, "Opening database",
            {{"path", path},
             {"sync_mode", std::string(sync_mode_name(config.sync_mode))},
             {"cache_size", config.cache_size},
             {"checksum_enabled", config.checksum_enabled}});
  configure_worker_pool(config);

  std::optional<std::uint64_t> max_size;
  if (config.max_database_size_mb) max_size = saturating_mul(*config.max_database_size_mb, kMiB);
  TRY_ASSIGN(std::unique_ptr<pager::Pager> pager,
             pager::Pager::open_keeping_log(path, config.sync_mode != SyncMode::Off, config.use_mmap,
                                            config.cache_size, config.checksum_enabled, max_size, config.read_only));
  // A read-only open writes nothing, not even the header of a database never committed.
  const auto nothing_to_read = [] {
    return GraphError::invalid_argument("database file holds no committed database; it cannot be opened read-only");
  };
  if (pager->page_count() == 0) {
    if (config.read_only) return nothing_to_read();
    TRY_STATUS(pager->allocate_page());
  }

  storage::Header header;
  {
    TRY_ASSIGN(pager::Page* page, pager->fetch_page(0));
    TRY_ASSIGN(std::optional<storage::Header> stored, storage::Header::read(page->data));
    if (!stored) {
      if (config.read_only) return nothing_to_read();
      TRY_ASSIGN(header, storage::Header::create(pager->page_size()));
      TRY_STATUS(storage::Header::write(header, page->data));
      page->dirty = true;
    } else if (stored->page_size != pager->page_size()) {
      return GraphError::corruption("page size mismatch between header and pager");
    } else {
      header = *stored;
    }
  }
  // Page ids from the header are believed only inside the file.
  const std::uint64_t pages = pager->page_count();
  auto outside = [&](const std::optional<PageId>& id) { return id && (*id == 0 || *id >= pages); };
  if (outside(header.free_page_head)) return GraphError::corruption("free-page list head lies outside the file");
  if (outside(header.last_record_page)) return GraphError::corruption("last record page lies outside the file");
  if (outside(header.property_index_root)) {
    return GraphError::corruption("property index root lies outside the file");
  }

  std::shared_ptr<PoisonMutex<std::shared_ptr<GroupCommitState>>> group_commit;
  std::shared_ptr<const SyncRecord> group_sync;
  if (config.sync_mode == SyncMode::GroupCommit && !config.read_only) {
    TRY_ASSIGN(std::shared_ptr<GroupCommitState> state,
               GroupCommitState::spawn(path, config.group_commit_timeout_ms));
    group_sync = state->record();
    group_commit = std::make_shared<PoisonMutex<std::shared_ptr<GroupCommitState>>>(std::move(state));
    // After a failed sync the cached pages may hold commits whose frames the log lost: none of
    // them may reach the file.
    pager->set_eviction_gate([group_sync] { return group_sync->failure(); });
  }

  std::unique_ptr<GraphDB> db(new GraphDB(std::move(pager), config, path, header));
  db->group_commit_ = std::move(group_commit);
  db->group_sync_ = std::move(group_sync);

  TRY_ASSIGN(bool loaded, db->load_btree_index());
  if (loaded) {
    log::emit(log::Level::Info, log::kTargetGraphDb, "Loaded existing BTree index");
    // Loaded first so that the rebuild knows the indexed (label, key) pairs and refills them
    // from the records instead of trusting contents as of the last checkpoint.
    if (db->load_property_indexes()) {
      log::emit(log::Level::Info, log::kTargetGraphDb, "Loaded existing property indexes");
    } else {
      log::emit(log::Level::Warn, log::kTargetGraphDb, "Property indexes not found, will rebuild");
    }
  } else {
    log::emit(log::Level::Warn, log::kTargetGraphDb, "Rebuilding indexes from scratch");
    db->load_property_indexes();
  }
  // The pairs held now are those of the chain the header names, read a moment ago (none when it
  // does not read, as the chain's reset would leave them): reading it again would change nothing.
  TRY_STATUS(db->rebuild_indexes(IndexPairs::Held));
  // Only now that the recovered pages have loaded does the log they came from go (a read-only
  // open recovered nothing and leaves the log alone).
  if (!config.read_only) TRY_STATUS(db->pager_->finish_open());
  // Modes that sync every commit anyway keep the log's space across checkpoints (the log found at
  // open was truncated above all the same).
  if (!config.read_only && (config.sync_mode == SyncMode::Full || config.sync_mode == SyncMode::GroupCommit))
    db->pager_->wal().keep_space_on_reset(true);
  if (std::shared_ptr<const SyncRecord> record = db->group_sync_) {
    // The thread's syncs make the zeros written ahead of the frames durable, unless one failed.
    db->pager_->wal().set_external_syncs([record] {
      const std::uint64_t syncs = record->syncs();
      return record->failed() ? 0 : syncs;
    });
  }
  log::emit(log::Level::Info, log::kTargetGraphDb, "Database opened successfully");
  return db;
}

Status GraphDB::flush() {
  TRY_STATUS(check_self_commit_allowed("flush"));
  TRY_STATUS(settle_group_commits());
  TRY_STATUS(write_header());
  if (pager_->wal().has_unsynced_frames()) TRY_STATUS(pager_->wal().sync());
  return with_log_truncated([&] { return pager_->checkpoint(); });
}

Status GraphDB::checkpoint() {
  TRY_STATUS(check_self_commit_allowed("checkpoint"));
  return with_log_truncated([&] { return checkpoint_impl(); });
}

Status GraphDB::with_log_truncated(const std::function<Status()>& checkpoint) {
  // A checkpoint the caller asks for leaves the log file at its header, as one expects of it;
  // only those the commits bring about keep its space for the commits that follow.
  pager::Wal& wal = pager_->wal();
  const bool keep = wal.keeps_space();
  wal.keep_space_on_reset(false);
  Status status = checkpoint();
  wal.keep_space_on_reset(keep);
  return status;
}

Status GraphDB::checkpoint_impl() {
  // Never while a commit waits for its sync: the log is emptied below, and the file must only
  // take images whose sync is known to have succeeded.
  TRY_STATUS(settle_group_commits());
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t pages_flushed = pager_->dirty_page_count();
  log::emit(log::Level::Info, log::kTargetGraphDb, "Starting checkpoint");

  // The index pages and the header are logged as one unit (transaction 0); until its commit
  // frame is written, a failure undoes every page the checkpoint changed.
  begin_tracked_transaction(0);
  start_recording();
  Status status = persist_btree_index();
  if (status) status = persist_property_indexes();
  if (status) status = write_header();
  std::vector<PageId> pages = take_recent_dirty_pages();
  stop_recording();
  if (status) status = guard_check(pages);
  if (status) status = log_pages(0, pages);
  if (!status) {
    Status undone = rollback_internal(false);
    if (!undone) writes_refused_ = true;
    return status;
  }
  end_tracked_transaction();

  // The database file is written only from log images that are on stable storage.
  if (pager_->wal().has_unsynced_frames()) TRY_STATUS(pager_->wal().sync());
  TRY_STATUS(pager_->checkpoint());
  commits_since_checkpoint_ = 0;
  ++metrics_.checkpoints_performed;
  metrics_.page_evictions = pager_->evictions() + pager_->spills();

  // The node index is not read back from the pages just written: it is the one they were made
  // from, and decoding the whole copy again made every checkpoint cost time in proportion to
  // the graph. What the reload would refuse, a run the header names without a size, cannot be
  // left by the persisting step.
  if (header_.btree_index_page && header_.btree_index_size == 0) {
    return GraphError::corruption("failed to reload btree index after checkpoint");
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::emit(log::Level::Info, log::kTargetGraphDb, "Checkpoint completed",
            {{"pages_flushed", pages_flushed}, {"duration_ms", std::uint64_t(elapsed.count())}});
  return ok_status();
}

}  // namespace tandrel::db
