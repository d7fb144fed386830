#include "db/group_commit.h"

#include <algorithm>
#include <system_error>

#include "pager/wal.h"
#include "util/lock.h"

namespace tandrel::db {

namespace {

// How often a waiting committer re-checks that the thread is still alive. Wake-ups for served
// requests come at once through the notifier; this only bounds the wait after a thread death.
constexpr auto kLivenessPoll = std::chrono::milliseconds(20);

// A zero time-out would make the idle thread spin; a huge one would overflow the clock
// arithmetic of the timed wait. Neither changes what a request sees: closing the channel and
// queuing a request both wake the thread at once.
constexpr std::uint64_t kMinTimeoutMs = 1;
constexpr std::uint64_t kMaxTimeoutMs = 24ull * 60 * 60 * 1000;

GraphError thread_died() { return GraphError::corruption("group commit thread died"); }

void run_thread(File log, Receiver<ControlMessage> receiver, std::chrono::milliseconds timeout,
                std::shared_ptr<std::atomic<bool>> running) {
  // Nothing may escape a thread body; an unexpected failure ends the thread, and committers
  // learn of it through the running flag instead of waiting forever.
  try {
    group_commit_loop(log, receiver, timeout);
  } catch (...) {
  }
  try {
    receiver.close();
  } catch (...) {
  }
  running->store(false, std::memory_order_release);
}

}  // namespace

Status PendingCommit::wait() const {
  bool first = true;
  while (true) {
    // Re-taken after every wake-up, so a lock poisoned meanwhile is noticed.
    auto guard = acquire_lock(notifier_->outcome);
    if (!guard) {
      if (first) return std::move(guard).error();
      return GraphError::corruption("commit notifier lock poisoned");
    }
    first = false;
    auto& held = *guard;
    if (held->done) return held->result;
    // Read under the notifier lock after `done`: the thread sets `done` before it clears the
    // flag, so a cleared flag with `done` unset means this request will never be served.
    if (!running_->load(std::memory_order_acquire)) return thread_died();
    notifier_->wake.wait_for(held.lock(), kLivenessPoll);
  }
}

Result<std::shared_ptr<GroupCommitState>> GroupCommitState::spawn(const std::string& database_path,
                                                                  std::uint64_t group_commit_timeout_ms) {
  TRY_ASSIGN(File log, File::open(pager::Wal::path_for(database_path), false));
  auto timeout = std::chrono::milliseconds(std::clamp(group_commit_timeout_ms, kMinTimeoutMs, kMaxTimeoutMs));
  auto [sender, receiver] = make_channel<ControlMessage>();
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<GroupCommitState> state(new GroupCommitState(std::move(sender), running));
  try {
    state->thread_ = std::thread(run_thread, std::move(log), std::move(receiver), timeout, std::move(running));
  } catch (const std::system_error&) {
    return GraphError::io_other("failed to spawn thread");
  }
  return state;
}

GroupCommitState::~GroupCommitState() {
  // The thread owns everything it touches (log file, receiver, flag), so it may outlive us.
  if (thread_.joinable()) thread_.detach();
}

Result<std::vector<PendingCommit>> GroupCommitState::submit(std::span<const TxId> txs) {
  std::vector<ControlMessage> messages;
  std::vector<PendingCommit> pending;
  messages.reserve(txs.size());
  pending.reserve(txs.size());
  for (TxId tx : txs) {
    auto notifier = std::make_shared<CommitNotifier>();
    messages.emplace_back(CommitRequest{tx, notifier});
    pending.emplace_back(std::move(notifier), running_);
  }
  if (!sender_.send_all(std::move(messages))) return thread_died();
  return pending;
}

Status GroupCommitState::commit_and_wait(TxId tx) {
  TRY_ASSIGN(auto pending, submit(std::span<const TxId>(&tx, 1)));
  return pending.front().wait();
}

Status commit_and_wait(PoisonMutex<std::shared_ptr<GroupCommitState>>& state, TxId tx) {
  std::shared_ptr<GroupCommitState> current;
  {
    TRY_ASSIGN(auto guard, acquire_lock(state));
    current = *guard;
  }
  if (!current) return thread_died();
  return current->commit_and_wait(tx);
}

void group_commit_loop(File& log, Receiver<ControlMessage>& receiver, std::chrono::milliseconds timeout) {
  std::vector<CommitRequest> batch;
  while (true) {
    auto first = receiver.recv_timeout(timeout);
    if (first.status == RecvStatus::Timeout) continue;
    if (first.status == RecvStatus::Closed) return;
    if (auto* request = std::get_if<CommitRequest>(&*first.value)) batch.push_back(std::move(*request));
    while (true) {
      auto more = receiver.try_recv();
      if (!more) break;
      if (auto* request = std::get_if<CommitRequest>(&*more.value)) batch.push_back(std::move(*request));
    }
    flush_pending_commits(log, batch);
    batch.clear();
  }
}

void flush_pending_commits(File& log, std::vector<CommitRequest>& batch) {
  if (batch.empty()) return;
  Status synced = log.sync_data();
  for (auto& request : batch) {
    auto guard = acquire_lock(request.notifier->outcome);
    if (!guard) continue;
    auto& held = *guard;
    held->result = synced;
    held->done = true;
    request.notifier->wake.notify_one();
  }
}

}  // namespace tandrel::db
