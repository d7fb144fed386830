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

// Bounds of the wait for missing committers, which otherwise lasts as long as the last sync.
constexpr std::chrono::steady_clock::duration kMinGather = std::chrono::microseconds(50);
constexpr std::chrono::steady_clock::duration kMaxGather = std::chrono::milliseconds(5);

GraphError thread_died() { return GraphError::corruption("group commit thread died"); }

bool has_request_of(const std::vector<CommitRequest>& batch, std::thread::id committer) {
  return std::any_of(batch.begin(), batch.end(), [&](const CommitRequest& r) { return r.committer == committer; });
}

void take_message(Received<ControlMessage>& message, std::vector<CommitRequest>& batch) {
  if (auto* request = std::get_if<CommitRequest>(&*message.value)) batch.push_back(std::move(*request));
}

// Adds to `batch` what arrives until every committer of `expected` has a request in it, the
// channel closes, or `limit` has passed.
void gather_missing(Receiver<ControlMessage>& receiver, std::vector<CommitRequest>& batch,
                    const std::vector<std::thread::id>& expected, std::chrono::steady_clock::duration limit) {
  auto missing = [&] {
    return std::any_of(expected.begin(), expected.end(), [&](std::thread::id c) { return !has_request_of(batch, c); });
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (missing()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    auto next = receiver.recv_timeout(deadline - now);
    if (!next) return;
    take_message(next, batch);
  }
}

void run_thread(File log, Receiver<ControlMessage> receiver, std::chrono::milliseconds timeout,
                std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<SyncRecord> record) {
  // Nothing may escape a thread body; an unexpected failure ends the thread, and committers
  // learn of it through the running flag instead of waiting forever.
  try {
    group_commit_loop(log, receiver, timeout, *record);
  } catch (...) {
  }
  try {
    receiver.close();
  } catch (...) {
  }
  running->store(false, std::memory_order_release);
}

}  // namespace

Status SyncRecord::failure() const {
  if (!failed()) return ok_status();
  return *error_;
}

void SyncRecord::fail(const GraphError& error) {
  if (failed()) return;
  error_ = error;
  failed_.store(true, std::memory_order_release);
}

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
  auto record = std::make_shared<SyncRecord>();
  std::shared_ptr<GroupCommitState> state(new GroupCommitState(std::move(sender), running, record));
  try {
    state->thread_ = std::thread(run_thread, std::move(log), std::move(receiver), timeout, std::move(running),
                                 std::move(record));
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
    messages.emplace_back(CommitRequest{tx, notifier, std::this_thread::get_id()});
    pending.emplace_back(std::move(notifier), running_);
  }
  std::lock_guard lock(last_mutex_);
  if (!sender_.send_all(std::move(messages))) return thread_died();
  if (!pending.empty()) last_ = pending.back();
  return pending;
}

Result<PendingCommit> GroupCommitState::submit_one(TxId tx) {
  auto notifier = std::make_shared<CommitNotifier>();
  PendingCommit pending(notifier, running_);
  std::lock_guard lock(last_mutex_);
  if (!sender_.send(CommitRequest{tx, std::move(notifier), std::this_thread::get_id()})) return thread_died();
  last_ = pending;
  return pending;
}

Status GroupCommitState::commit_and_wait(TxId tx) {
  TRY_ASSIGN(PendingCommit pending, submit_one(tx));
  return pending.wait();
}

Status GroupCommitState::settle() {
  std::optional<PendingCommit> last;
  {
    std::lock_guard lock(last_mutex_);
    last = last_;
  }
  // The thread answers requests in queue order, so the last one answered means all were.
  if (last) TRY_STATUS(last->wait());
  return record_->failure();
}

Result<PendingCommit> submit_commit(PoisonMutex<std::shared_ptr<GroupCommitState>>& state, TxId tx) {
  std::shared_ptr<GroupCommitState> current;
  {
    TRY_ASSIGN(auto guard, acquire_lock(state));
    current = *guard;
  }
  if (!current) return thread_died();
  return current->submit_one(tx);
}

Status commit_and_wait(PoisonMutex<std::shared_ptr<GroupCommitState>>& state, TxId tx) {
  TRY_ASSIGN(PendingCommit pending, submit_commit(state, tx));
  return pending.wait();
}

void group_commit_loop(File& log, Receiver<ControlMessage>& receiver, std::chrono::milliseconds timeout,
                       SyncRecord& record) {
  std::vector<CommitRequest> batch;
  std::vector<std::thread::id> expected;  // the committers of the previous batch
  std::chrono::steady_clock::duration last_sync = kMinGather;
  while (true) {
    auto first = receiver.recv_timeout(timeout);
    if (first.status == RecvStatus::Timeout) continue;
    if (first.status == RecvStatus::Closed) return;
    take_message(first, batch);
    while (true) {
      auto more = receiver.try_recv();
      if (!more) break;
      take_message(more, batch);
    }
    gather_missing(receiver, batch, expected, std::clamp(last_sync, kMinGather, kMaxGather));
    expected.clear();
    for (const auto& request : batch) {
      if (std::find(expected.begin(), expected.end(), request.committer) == expected.end()) {
        expected.push_back(request.committer);
      }
    }
    const auto started = std::chrono::steady_clock::now();
    flush_pending_commits(log, batch, record);
    last_sync = std::chrono::steady_clock::now() - started;
    batch.clear();
  }
}

void flush_pending_commits(File& log, std::vector<CommitRequest>& batch, SyncRecord& record) {
  if (batch.empty()) return;
  Status synced = record.failure();
  if (synced) {
    synced = log.sync_data();
    if (!synced) record.fail(synced.error());
    record.count_sync();
  }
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
