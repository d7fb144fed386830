#pragma once
// Group commit: committers hand their log sync to one background thread, which syncs the log
// once for every request queued when it wakes and then tells each committer how that sync went.
// A committer appends its frames under the engine's lock and may wait for the sync after
// releasing it, so that other committers' frames join the next sync meanwhile.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "model.h"
#include "util/channel.h"
#include "util/file.h"
#include "util/poison_mutex.h"
#include "util/result.h"

namespace tandrel::db {

// What the thread reports for one request: set once, together with the batch's sync result.
struct CommitOutcome {
  bool done = false;
  Status result;
};

// Shared by one committer and the thread; both take `outcome` through acquire_lock.
struct CommitNotifier {
  PoisonMutex<CommitOutcome> outcome;
  std::condition_variable wake;
};

struct CommitRequest {
  TxId tx = 0;
  std::shared_ptr<CommitNotifier> notifier;
  // The thread that queued it: the group-commit thread waits briefly for the committers of its
  // previous batch that have not queued their next request yet.
  std::thread::id committer;
};

using ControlMessage = std::variant<CommitRequest>;

// What the thread has learned about the log, readable by the engine from any thread: how many
// syncs it made and the first one that failed. A failed sync may have lost frames that later
// commits' frames follow, so from then on every request gets that failure without another sync
// (a later sync that succeeds would not make them recoverable).
class SyncRecord {
 public:
  // A sync is counted once it has returned, and after its failure (if it failed) was recorded.
  std::uint64_t syncs() const { return syncs_.load(std::memory_order_acquire); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Ok until a sync failed, then that sync's error.
  Status failure() const;

  // Called by the thread only.
  void count_sync() { syncs_.fetch_add(1, std::memory_order_release); }
  void fail(const GraphError& error);

 private:
  std::atomic<std::uint64_t> syncs_{0};
  std::atomic<bool> failed_{false};
  // Written once, before `failed_` is set; read only after `failed_` was seen set.
  std::optional<GraphError> error_;
};

// A request already handed to the thread.
class PendingCommit {
 public:
  PendingCommit(std::shared_ptr<CommitNotifier> notifier, std::shared_ptr<const std::atomic<bool>> running)
      : notifier_(std::move(notifier)), running_(std::move(running)) {}

  // Blocks until the request's batch was synced and returns that sync's result. Also returns if
  // the thread has died without serving the request, so a committer never waits forever.
  Status wait() const;

  CommitNotifier& notifier() const { return *notifier_; }

 private:
  std::shared_ptr<CommitNotifier> notifier_;
  std::shared_ptr<const std::atomic<bool>> running_;
};

class GroupCommitState {
 public:
  // Opens the log (database path + ".wal", which must exist) once and starts the thread; the
  // thread syncs through that descriptor, so a later change of working directory cannot make it
  // sync a different file or none.
  static Result<std::shared_ptr<GroupCommitState>> spawn(const std::string& database_path,
                                                         std::uint64_t group_commit_timeout_ms);

  // Closes this end of the channel; the thread serves what is queued and ends on its own.
  ~GroupCommitState();
  GroupCommitState(const GroupCommitState&) = delete;
  GroupCommitState& operator=(const GroupCommitState&) = delete;

  // The committing side: queue one request and wait for its batch's sync. Fails with the sync's
  // Io error, or with Corruption("group commit thread died") when the thread is gone.
  Status commit_and_wait(TxId tx);

  // Queues one request per id in a single channel operation (so the thread sees them as one
  // batch) and returns without waiting.
  Result<std::vector<PendingCommit>> submit(std::span<const TxId> txs);
  Result<PendingCommit> submit_one(TxId tx);

  // Waits until every request queued so far has been answered; fails when one of their syncs
  // (or any earlier one) failed. The engine calls it under its lock before a checkpoint, so
  // that no checkpoint runs while a commit waits for its sync.
  Status settle();

  std::shared_ptr<const SyncRecord> record() const { return record_; }

  // True while the thread runs; stays readable after the state is gone.
  std::shared_ptr<const std::atomic<bool>> running_flag() const { return running_; }

 private:
  GroupCommitState(Sender<ControlMessage> sender, std::shared_ptr<std::atomic<bool>> running,
                   std::shared_ptr<SyncRecord> record)
      : sender_(std::move(sender)), running_(std::move(running)), record_(std::move(record)) {}

  Sender<ControlMessage> sender_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<SyncRecord> record_;
  // The request queued last; held across the send so that it is the channel's last too.
  std::mutex last_mutex_;
  std::optional<PendingCommit> last_;
  std::thread thread_;
};

// The engine's committing side: copies the state out of its lock, releases the lock, then
// queues the request through it (an empty slot counts as a thread that is gone); the first
// returns without waiting.
Result<PendingCommit> submit_commit(PoisonMutex<std::shared_ptr<GroupCommitState>>& state, TxId tx);
Status commit_and_wait(PoisonMutex<std::shared_ptr<GroupCommitState>>& state, TxId tx);

// The thread's body: waits up to `timeout` per round, batches everything queued, then waits up
// to one sync's duration for the committers of the previous batch that are still missing (a
// committer woken by a sync queues its next commit a moment later; syncing without it would
// split every round of committers over two syncs), flushes the batch; returns once the channel
// is closed and drained. A lone committer is never held back.
void group_commit_loop(File& log, Receiver<ControlMessage>& receiver, std::chrono::milliseconds timeout,
                       SyncRecord& record);

// One data sync for the whole batch (none once a sync has failed), then every notifier gets the
// result. A request whose notifier lock is poisoned is skipped.
void flush_pending_commits(File& log, std::vector<CommitRequest>& batch, SyncRecord& record);

}  // namespace tandrel::db
