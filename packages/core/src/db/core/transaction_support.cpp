// Transaction ids, page recording, the header write, commit to the log and rollback.

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_set>

#include "db/core/graphdb.h"
#include "db/group_commit.h"
#include "storage/header.h"
#include "util/lock.h"
#include "util/log.h"

namespace tandrel::db {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::atomic<bool> g_commit_guard{
#ifdef TANDREL_COMMIT_GUARD
    true
#else
    false
#endif
};

// The part of a page the engine writes (the trailer is recomputed whenever the page leaves).
ByteSpan page_body(const pager::Page& page) {
  return ByteSpan(page.data).first(page.data.size() - pager::kChecksumSize);
}

}  // namespace

void GraphDB::set_commit_guard_for_testing(bool on) { g_commit_guard.store(on); }
bool GraphDB::commit_guard_enabled() { return g_commit_guard.load(); }

Result<TxId> GraphDB::allocate_tx_id() {
  if (next_tx_id_ == UINT64_MAX) return GraphError::corruption("transaction id overflow");
  return next_tx_id_++;
}

Status GraphDB::check_writable() {
  if (config_.read_only) return GraphError::invalid_argument("database is open read-only");
  if (pending_cut_) {
    TRY_STATUS(pager_->wal().truncate_to(pending_cut_->length, pending_cut_->next_frame));
    pending_cut_.reset();
  }
  if (writes_refused_) {
    return GraphError::corruption(
        "a failed commit may have left its frames in the log; reopen the database before writing");
  }
  if (group_sync_ && group_sync_->failed()) {
    return GraphError::io_other("a log sync failed (" + group_sync_->failure().error().detail() +
                                "); writes are refused until the database is reopened");
  }
  return ok_status();
}

Status GraphDB::check_files_present(bool database_file_too) {
  TRY_ASSIGN(bool log_linked, pager_->wal().file().still_linked());
  if (!log_linked) return GraphError::io_other("the log file was removed while the database was open");
  if (database_file_too) {
    TRY_ASSIGN(bool file_linked, pager_->file_still_linked());
    if (!file_linked) return GraphError::io_other("the database file was removed while the database was open");
  }
  return ok_status();
}

Status GraphDB::check_self_commit_allowed(const char* operation) {
  if (config_.read_only) return check_writable();
  if (active_transaction_) {
    return GraphError::invalid_argument(std::string(operation) +
                                        " cannot run while a transaction is open");
  }
  return check_writable();
}

Status GraphDB::check_internal_allowed(const char* operation) {
  if (config_.read_only) return check_writable();
  if (!active_transaction_) {
    return GraphError::invalid_argument(std::string(operation) + " must be called within a transaction");
  }
  return check_writable();
}

Status GraphDB::require_transaction(TxId tx) const {
  if (!active_transaction_) return GraphError::invalid_argument("no transaction is active");
  if (*active_transaction_ != tx) {
    return GraphError::invalid_argument("transaction " + std::to_string(tx) +
                                        " is not the active transaction");
  }
  return ok_status();
}

Status GraphDB::enter_transaction(TxId tx) {
  if (active_transaction_) return GraphError::invalid_argument("nested transactions are not supported");
  TRY_STATUS(check_writable());
  begin_tracked_transaction(tx);
  active_transaction_ = tx;
  return ok_status();
}

void GraphDB::begin_tracked_transaction(TxId tx) {
  guard_dirty_at_begin_.clear();
  guard_armed_ = commit_guard_enabled();
  if (guard_armed_) {
    // Taken before the shadow transaction starts, so these fetches make no shadow copies.
    const std::vector<PageId> dirty = pager_->dirty_page_ids();
    const std::size_t body = pager_->page_size() - pager::kChecksumSize;
    guard_images_.resize(dirty.size() * body);
    std::size_t slot = 0;
    for (PageId id : dirty) {
      auto page = pager_->fetch_page(id);
      if (!page) continue;
      ByteSpan bytes = page_body(**page);
      std::copy(bytes.begin(), bytes.end(), guard_images_.begin() + std::ptrdiff_t(slot * body));
      guard_dirty_at_begin_[id] = slot++;
    }
  }
  pager_->begin_shadow_transaction(tx);
}

void GraphDB::end_tracked_transaction() {
  pager_->end_shadow_transaction();
  guard_dirty_at_begin_.clear();
  guard_armed_ = false;
}

Status GraphDB::guard_check(const std::vector<PageId>& pages) {
  if (!guard_armed_) return ok_status();
  std::unordered_set<PageId> listed(pages.begin(), pages.end());
  // A page dirty since before the transaction counts as changed only if its bytes differ.
  auto unchanged_since_begin = [&](PageId id, ByteSpan now) {
    auto before = guard_dirty_at_begin_.find(id);
    return before != guard_dirty_at_begin_.end() &&
           std::equal(now.begin(), now.end(), guard_images_.begin() + std::ptrdiff_t(before->second * now.size()));
  };
  auto missing = [](PageId id) {
    return GraphError::corruption("page " + std::to_string(id) +
                                  " was changed by the transaction but is missing from its page list");
  };
  for (PageId id : pager_->dirty_page_ids()) {
    if (listed.count(id)) continue;
    TRY_ASSIGN(pager::Page* page, pager_->fetch_page(id));
    if (!unchanged_since_begin(id, page_body(*page))) return missing(id);
  }
  // Pages that left the cache for the log hold the transaction's bytes there.
  Bytes image(pager_->page_size());
  for (PageId id : pager_->spilled_page_ids()) {
    if (listed.count(id)) continue;
    TRY_STATUS(pager_->read_spilled_page(id, image));
    if (!unchanged_since_begin(id, ByteSpan(image).first(image.size() - pager::kChecksumSize))) return missing(id);
  }
  return ok_status();
}

Status GraphDB::dirty_page_unreported_for_testing(PageId id, std::size_t offset) {
  TRY_ASSIGN(pager::Page* page, pager_->fetch_page(id));
  if (offset >= page->data.size() - pager::kChecksumSize) {
    return GraphError::invalid_argument("offset outside the page");
  }
  page->data[offset] ^= 1;
  page->dirty = true;
  return ok_status();
}

void GraphDB::remember_page(PageId page_id) {
  // Each page once: a bulk load writes the same few pages millions of times.
  if (page_id >= recent_marks_.size()) recent_marks_.resize(std::max<std::size_t>(page_id + 1, 2 * recent_marks_.size()));
  if (recent_marks_[page_id]) return;
  recent_marks_[page_id] = true;
  recent_pages_.push_back(page_id);
}

void GraphDB::forget_recent_pages() {
  for (PageId id : recent_pages_) recent_marks_[id] = false;
  recent_pages_.clear();
}

std::vector<PageId> GraphDB::take_recent_dirty_pages() {
  if (!recording_ || recent_pages_.empty()) return {};
  std::vector<PageId> pages = recent_pages_;
  forget_recent_pages();
  std::sort(pages.begin(), pages.end());
  return pages;
}

void GraphDB::start_recording() {
  forget_recent_pages();
  recording_ = true;
}

void GraphDB::stop_recording() {
  forget_recent_pages();
  recording_ = false;
}

Status GraphDB::write_header() {
  if (pager_->page_size() > UINT32_MAX) return GraphError::invalid_argument("page size exceeds u32::MAX");
  TRY_ASSIGN(pager::Page* page, pager_->fetch_page(0));
  if (page->data.size() < storage::kHeaderMinSize) {
    return GraphError::corruption("header page shorter than expected");
  }
  storage::Header on_disk = header_;
  on_disk.page_size = std::uint32_t(pager_->page_size());
  TRY_STATUS(storage::Header::write(on_disk, page->data));
  page->dirty = true;
  record_page_write(0);
  return ok_status();
}

Status GraphDB::log_pages(TxId tx, const std::vector<PageId>& pages) {
  pager::Wal& wal = pager_->wal();
  wal_mark_length_ = wal.length();
  wal_mark_frame_ = wal.next_frame_number();
  Status status;
  for (PageId id : pages) {
    status = pager_->append_page_to_wal(id, tx);
    if (!status) break;
  }
  if (status) status = pager_->settle_spilled_frames();
  if (status) status = wal.append_commit_frame(tx);
  // Checked once the frames are in, right before the caller's sync would make them count. A
  // commit writes only the log; the checkpoint (transaction 0) goes on into the file.
  if (status) status = check_files_present(tx == 0);
  if (status) {
    // With the frames the transaction wrote before its commit.
    const std::uint64_t start = pager_->in_shadow_transaction()
                                    ? std::min(wal_mark_length_, pager_->transaction_log_start())
                                    : wal_mark_length_;
    metrics_.wal_bytes_written += wal.length() - start;
    return ok_status();
  }
  // Frames of a transaction that never committed must not stay behind: a later commit frame
  // with the same id (ids repeat after a restart) would adopt them.
  Status cut = wal.truncate_to(wal_mark_length_, wal_mark_frame_);
  if (!cut) pending_cut_ = PendingCut{wal_mark_length_, wal_mark_frame_};
  return status;
}

Status GraphDB::sync_committed_log(TxId tx) {
  pager::Wal& wal = pager_->wal();
  switch (config_.sync_mode) {
    case SyncMode::Full:
      TRY_STATUS(wal.sync());
      commits_since_sync_ = 0;
      if (wal.wal_sync()) ++metrics_.wal_syncs;
      return ok_status();
    case SyncMode::Normal:
      if (commits_since_sync_ >= config_.sync_interval) {
        TRY_STATUS(wal.sync());
        commits_since_sync_ = 0;
        if (wal.wal_sync()) ++metrics_.wal_syncs;
      }
      return ok_status();
    case SyncMode::GroupCommit: {
      // The thread's syncs are counted where they happen (metrics_snapshot).
      if (!group_commit_) return ok_status();
      TRY_ASSIGN(PendingCommit pending, submit_commit(*group_commit_, tx));
      if (defer_commit_waits_) {
        deferred_wait_ = std::move(pending);
        return ok_status();
      }
      return pending.wait();
    }
    case SyncMode::Checkpoint:
    case SyncMode::Off:
      return ok_status();
  }
  return ok_status();
}

Status GraphDB::settle_group_commits() {
  if (!group_commit_) return ok_status();
  std::shared_ptr<GroupCommitState> state;
  {
    TRY_ASSIGN(auto guard, acquire_lock(*group_commit_));
    state = *guard;
  }
  return state ? state->settle() : ok_status();
}

PerformanceMetrics GraphDB::metrics_snapshot() const {
  PerformanceMetrics snapshot = metrics_;
  if (group_sync_) snapshot.wal_syncs += group_sync_->syncs();
  return snapshot;
}

Status GraphDB::commit_to_wal(TxId tx, std::vector<PageId> pages) {
  // Pages written to the log early are the transaction's too: their frames await this commit.
  if (pages.empty() && !pager_->has_spilled_pages()) {
    end_tracked_transaction();
    return ok_status();
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  // On failure the transaction stays open with its page list intact, so a retried commit logs
  // every page again and a rollback still restores them.
  auto give_back = [&] {
    for (PageId id : pages) remember_page(id);
  };

  Status status = check_writable();
  if (status) status = guard_check(pages);
  if (status) status = log_pages(tx, pages);
  if (!status) {
    give_back();
    return status;
  }
  ++commits_since_sync_;
  ++commits_since_checkpoint_;
  status = sync_committed_log(tx);
  if (!status) {
    // The commit frame is in the log but not known to be durable. Reporting failure is only
    // honest if the frames can never replay, so cut them off again.
    pager::Wal& wal = pager_->wal();
    Status cut = wal.truncate_to(wal_mark_length_, wal_mark_frame_);
    if (!cut) pending_cut_ = PendingCut{wal_mark_length_, wal_mark_frame_};
    --commits_since_checkpoint_;
    give_back();
    return status;
  }
  ++metrics_.transactions_committed;
  end_tracked_transaction();
  metrics_.page_evictions = pager_->evictions() + pager_->spills();
  run_thresholds_after_commit();
  return ok_status();
}

void GraphDB::run_thresholds_after_commit() {
  // The commit is durable at this point, or its group-commit wait was deferred and the
  // checkpoint first waits for that sync (whose failure reaches the committer through its wait):
  // a failing checkpoint is reported in the log events but does not turn the commit into a
  // failure.
  auto checkpoint_now = [&] {
    Status s = checkpoint_impl();
    if (!s) {
      log::emit(log::Level::Warn, log::kTargetTransactionSupport, "Checkpoint after commit failed",
                {{"error", s.error().display()}});
    }
    commits_since_checkpoint_ = 0;
  };
  if (commits_since_checkpoint_ >= config_.checkpoint_threshold) checkpoint_now();
  std::uint64_t wal_mb = pager_->wal().length() / kMiB;
  if (wal_mb < config_.max_wal_size_mb && wal_mb >= config_.wal_size_warning_threshold_mb) {
    log::emit(log::Level::Warn, log::kTargetTransactionSupport, "WAL size approaching limit",
              {{"wal_size_mb", wal_mb}, {"threshold_mb", config_.wal_size_warning_threshold_mb}});
  }
  if (wal_mb >= config_.max_wal_size_mb) {
    log::emit(log::Level::Warn, log::kTargetTransactionSupport, "WAL size exceeded limit, forcing checkpoint",
              {{"wal_size_mb", wal_mb}, {"max_wal_mb", config_.max_wal_size_mb}});
    checkpoint_now();
  }
}

Status GraphDB::reload_header_from_page() {
  std::uint64_t next_node = header_.next_node_id;
  std::uint64_t next_edge = header_.next_edge_id;
  TRY_ASSIGN(pager::Page* page, pager_->fetch_page(0));
  TRY_ASSIGN(std::optional<storage::Header> stored, storage::Header::read(page->data));
  if (stored) {
    header_ = *stored;
  } else {
    TRY_ASSIGN(header_, storage::Header::create(pager_->page_size()));
  }
  header_.next_node_id = std::max(header_.next_node_id, next_node);
  header_.next_edge_id = std::max(header_.next_edge_id, next_edge);
  return ok_status();
}

Status GraphDB::rollback_internal(bool rebuild) {
  own_chain_.clear();
  guard_dirty_at_begin_.clear();
  guard_armed_ = false;
  TRY_STATUS(pager_->rollback_shadow_transaction());
  TRY_STATUS(reload_header_from_page());
  if (rebuild) TRY_STATUS(rebuild_indexes());
  metrics_.page_evictions = pager_->evictions() + pager_->spills();
  return ok_status();
}

Status GraphDB::rollback_transaction(std::vector<PageId> pages) {
  // Always rebuild: even a transaction whose page list was lost may have changed the derived
  // structures.
  TRY_STATUS(rollback_internal(true));
  ++metrics_.transactions_rolled_back;
  return ok_status();
}

Status GraphDB::run_self_commit(const std::function<Result<bool>()>& work) {
  TRY_ASSIGN(TxId tx, allocate_tx_id());
  begin_tracked_transaction(tx);
  start_recording();
  Result<bool> changed = work();
  Status status;
  if (!changed) {
    status = std::move(changed).error();
  } else if (!*changed && recent_pages_.empty() && !pager_->has_spilled_pages()) {
    stop_recording();
    end_tracked_transaction();
    return ok_status();
  } else {
    std::uint64_t previous_tx = header_.last_committed_tx_id;
    header_.last_committed_tx_id = tx;
    status = write_header();
    if (status) status = commit_to_wal(tx, take_recent_dirty_pages());
    if (!status) header_.last_committed_tx_id = previous_tx;
  }
  stop_recording();
  if (!status) {
    // Nothing of a failed unit may stay behind, neither in the pages nor in the indexes.
    if (pager_->in_shadow_transaction()) {
      Status undone = rollback_internal(true);
      if (!undone) writes_refused_ = true;
    }
    return status;
  }
  return ok_status();
}

}  // namespace tandrel::db
