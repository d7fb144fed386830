#pragma once
// Group commit: committers hand their log sync to one background thread, which syncs the log
// once for every request queued when it wakes and then tells each committer how that sync went.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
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
};

using ControlMessage = std::variant<CommitRequest>;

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

  // True while the thread runs; stays readable after the state is gone.
  std::shared_ptr<const std::atomic<bool>> running_flag() const { return running_; }

 private:
  GroupCommitState(Sender<ControlMessage> sender, std::shared_ptr<std::atomic<bool>> running)
      : sender_(std::move(sender)), running_(std::move(running)) {}

  Sender<ControlMessage> sender_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
};

// The engine's committing side: copies the state out of its lock, releases the lock, then
// commits through it (an empty slot counts as a thread that is gone).
Status commit_and_wait(PoisonMutex<std::shared_ptr<GroupCommitState>>& state, TxId tx);

// The thread's body: waits up to `timeout` per round, batches everything queued, flushes it;
// returns once the channel is closed and drained.
void group_commit_loop(File& log, Receiver<ControlMessage>& receiver, std::chrono::milliseconds timeout);

// One data sync for the whole batch, then every notifier gets the sync's result. A request
// whose notifier lock is poisoned is skipped.
void flush_pending_commits(File& log, std::vector<CommitRequest>& batch);

}  // namespace tandrel::db
