/*
 * Tests group commit from the bottom up: the channel that carries values between threads, the
 * thread that syncs the log for several committers at once, and the engine that commits through
 * it. A submitted request is queued, the thread syncs the log once for the requests it has
 * gathered, and each waiting committer gets that sync's result. Most timing is controlled by
 * holding the first sync: whatever is queued meanwhile must share the next one, so sync counts
 * become exact. The probe that does this installs one global fault hook, so probes must not
 * overlap in time.
 */
#include "db/group_commit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "db/core/graphdb.h"
#include "db/core/shared_graph.h"
#include "support/log_file.h"
#include "support/graph_fixture.h"
#include "support/temp_dir.h"
#include "util/channel.h"
#include "util/file.h"
#include "util/lock.h"
#include "util/log.h"

namespace tandrel {
namespace {

// Generous bound for waits that must end; reaching it means the code under test hangs.
constexpr auto kHang = std::chrono::seconds(10);

// ---------------------------------------------------------------- channel

TEST(ChannelTest, DeliversInOrderAndClosesOnlyAfterTheLastSenderIsDrained) {
  auto [tx, rx] = make_channel<int>();
  // A sender still exists, so an empty queue is reported as Empty or Timeout and not yet as
  // Closed.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).status, RecvStatus::Timeout);

  // Copying adds a second sender; the channel may close only when both are gone.
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send_all({2, 3}));
  { Sender<int> dropped = std::move(tx); }  // one sender left
  EXPECT_EQ(*rx.try_recv().value, 1);
  { Sender<int> dropped = std::move(copy); }  // none left, two values still queued
  EXPECT_EQ(*rx.recv().value, 2);
  EXPECT_EQ(*rx.recv_timeout(std::chrono::milliseconds(1)).value, 3);
  // Closed comes only after 2 and 3 were handed out. The timed call must report it too, rather
  // than Timeout.
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).status, RecvStatus::Closed);
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreReleased) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(value));
  // The use count shows who holds the value: one reference here and one in the queue.
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(rx); }
  // Destroying the receiver must free what was still queued, or values would live on until the
  // last sender goes.
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(tx.send(value));
  EXPECT_FALSE(tx.send_all({value}));
  // Refused sends must not keep a copy either.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(ChannelTest, BlockedReceiversWakeWhenTheLastSenderGoes) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "recv_timeout" : "recv");
    auto channel = make_channel<int>();
    auto& rx = channel.second;
    RecvStatus seen = RecvStatus::Ok;
    // The sender may go before or after this thread starts to wait; both orders must end in
    // Closed. For the timed variant, kHang is long enough that Timeout would mean a missed
    // wake-up.
    std::thread receiver([&, timed] { seen = (timed ? rx.recv_timeout(kHang) : rx.recv()).status; });
    { auto gone = std::move(channel.first); }
    // The join also makes it legal to read seen, which is a plain variable written by the other
    // thread.
    receiver.join();
    EXPECT_EQ(seen, RecvStatus::Closed);
  }
}

TEST(ChannelTest, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kEach = 500;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, sender = tx]() mutable {
      // Each producer sends through its own copy of the sender, which goes away with its thread.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  // Ends when the queue is empty and the last producer's sender is gone. This is why the original
  // sender is dropped first; if it were kept, the loop would block forever.
  while (auto r = rx.recv()) {
    auto [p, i] = *r.value;
    // next[p] is the number expected next from producer p. Producers may interleave freely, but 0,
    // 1, 2 from one of them must arrive in that order.
    EXPECT_EQ(i, next[p]++);
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kEach);
}

// ---------------------------------------------------------------- group commit

// Watches data syncs of one file through the fault hook. It can hold the first sync until
// released (keeping the group-commit thread busy), fail every sync, or throw from a sync to
// make the thread die.
class SyncProbe {
 public:
  // FailNth fails only the sync counted `nth` (from 1).
  enum class Mode { Pass, Fail, Throw, FailNth };

  // The hook gets its own reference to the shared state, so a sync still inside the hook can
  // finish even when the probe object is already gone.
  explicit SyncProbe(std::string path, bool hold_first = false, Mode mode = Mode::Pass, int nth = 0)
      : shared_(std::make_shared<Shared>()) {
    shared_->path = std::move(path);
    shared_->holding = hold_first;
    shared_->mode = mode;
    shared_->nth = nth;
    set_fault_hook([s = shared_](FileOp op, const std::string& file) -> FaultAction {
      // The file is compared by its exact name, so the probe must be given the path in the form
      // the code under test uses.
      if (op != FileOp::Sync || file != s->path) return {};
      std::unique_lock lock(s->mutex);
      // Counted before the wait, so a held or failing sync is included. The number is kept
      // locally, so FailNth judges this sync by its own position.
      const int count = ++s->syncs;
      s->changed.notify_all();
      // Each sync that arrives while holding is set waits here. Nothing sets it again after
      // release, so later syncs pass straight through.
      s->changed.wait(lock, [&] { return !s->holding; });
      // The exception unwinds through the lock and frees the mutex, so the probe stays usable
      // after the syncing thread has died.
      if (s->mode == Mode::Throw) throw std::runtime_error("sync blew up");
      // With nth = 3, syncs 1 and 2 pass, the third fails with EIO and a fourth would pass again.
      if (s->mode == Mode::Fail || (s->mode == Mode::FailNth && count == s->nth)) return {FaultAction::Kind::Fail, EIO};
      return {};
    });
  }
  // Releases first, so that a test that stops early cannot leave a thread waiting in the hook.
  ~SyncProbe() {
    release();
    set_fault_hook(nullptr);
  }

  int syncs() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->syncs;
  }
  // Waits until the held sync has started.
  bool wait_until_held() const {
    std::unique_lock lock(shared_->mutex);
    // False means that no sync began within the hang bound. Callers assert on it, since their next
    // steps rely on the thread being busy.
    return shared_->changed.wait_for(lock, kHang, [&] { return shared_->syncs > 0; });
  }
  void release() {
    std::lock_guard lock(shared_->mutex);
    shared_->holding = false;
    shared_->changed.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    // Serves two kinds of waiter, the test waiting for a sync to start and a sync waiting for its
    // release, which is why every change uses notify_all.
    std::condition_variable changed;
    std::string path;
    int syncs = 0;
    int nth = 0;
    bool holding = false;
    Mode mode = Mode::Pass;
  };
  std::shared_ptr<Shared> shared_;
};

bool ends_within_hang_bound(const std::atomic<bool>& running) {
  auto deadline = std::chrono::steady_clock::now() + kHang;
  while (running.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reads the flag once more, so a thread that ended right at the deadline still counts as ended.
  return !running.load();
}

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.file("graph.db");
    // The log must exist before spawn. Its content does not matter here, because these tests look
    // only at syncs and their results.
    std::ofstream(wal_path()) << "log bytes";
  }
  std::string wal_path() const { return db_path_ + ".wal"; }

  std::shared_ptr<db::GroupCommitState> spawn() {
    auto state = db::GroupCommitState::spawn(db_path_, 1);
    EXPECT_TRUE(state) << state.error().display();
    return state ? *state : nullptr;
  }

  // Submits one request per id from its own thread and returns once all are queued.
  static std::vector<db::PendingCommit> submit_from_threads(db::GroupCommitState& state, std::vector<TxId> txs) {
    std::mutex mutex;
    std::vector<db::PendingCommit> pending;
    std::vector<std::thread> threads;
    for (TxId tx : txs)
      threads.emplace_back([&, tx] {
        // The one-element span points at this thread's own copy of the id.
        auto p = state.submit(std::span<const TxId>(&tx, 1));
        ASSERT_TRUE(p);
        // Guards only the result vector; the submits themselves run concurrently.
        std::lock_guard lock(mutex);
        pending.push_back(p->front());
      });
    // After the joins every request is queued but not necessarily answered. The order of the
    // returned handles is that of the threads, not of the ids.
    for (auto& t : threads) t.join();
    return pending;
  }

  testing::TempDir dir_;
  std::string db_path_;
};

TEST_F(GroupCommitTest, CommitReturnsOnlyAfterItsSync) {
  SyncProbe probe(wal_path(), /*hold_first=*/true);
  auto state = spawn();
  ASSERT_TRUE(state);
  std::atomic<bool> returned{false};
  Status result;
  std::thread committer([&] {
    result = state->commit_and_wait(1);
    returned = true;
  });
  // From here the sync has started but cannot finish, so a commit that has already returned did
  // not wait for it.
  ASSERT_TRUE(probe.wait_until_held());
  EXPECT_FALSE(returned.load());
  probe.release();
  // Joining first makes the plain Status safe to read.
  committer.join();
  EXPECT_TRUE(result) << result.error().display();
  EXPECT_EQ(probe.syncs(), 1);
}

TEST_F(GroupCommitTest, RequestsQueuedWhileTheThreadIsBusyShareOneSync) {
  SyncProbe probe(wal_path(), /*hold_first=*/true);
  auto state = spawn();
  ASSERT_TRUE(state);
  auto first = state->submit(std::vector<TxId>{1});
  ASSERT_TRUE(first);
  // The thread is now stuck in the sync for request 1 and cannot pick up the next four until the
  // release.
  ASSERT_TRUE(probe.wait_until_held());

  auto batch = submit_from_threads(*state, {2, 3, 4, 5});
  probe.release();
  EXPECT_TRUE(first->front().wait());
  for (auto& p : batch) EXPECT_TRUE(p.wait());
  // One sync for request 1 and one shared by requests 2 to 5, instead of five.
  EXPECT_EQ(probe.syncs(), 2);
}

// An ASSERT in here ends only this helper, so the calling test carries on after a mismatch.
void expect_eio(const Status& s) {
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorKind::Io));
  ASSERT_NE(s.error().io(), nullptr);
  EXPECT_EQ(s.error().io()->os_code, EIO);
}

TEST_F(GroupCommitTest, SyncFailureReachesEveryCommitterOfTheBatchAndEveryLaterOne) {
  auto state = spawn();
  ASSERT_TRUE(state);
  {
    SyncProbe probe(wal_path(), /*hold_first=*/false, SyncProbe::Mode::Fail);
    // Three ids in one submit form one batch, so a single failed sync must be reported three
    // times.
    auto batch = state->submit(std::vector<TxId>{1, 2, 3});
    ASSERT_TRUE(batch);
    for (auto& p : *batch) expect_eio(p.wait());
    EXPECT_EQ(probe.syncs(), 1);
  }
  // The failure is remembered in the record, which is what later requests are answered from.
  EXPECT_TRUE(state->record()->failed());
  // Frames queued behind the failed sync may follow lost ones: no later sync can make them
  // recoverable, so they get the same failure and the log is not synced again.
  SyncProbe probe(wal_path());
  // The hook would let a sync pass now, so the error can come only from the remembered failure.
  expect_eio(state->commit_and_wait(4));
  expect_eio(state->settle());
  EXPECT_EQ(probe.syncs(), 0);
  // The failed attempt is counted, and nothing has been added to it since.
  EXPECT_EQ(state->record()->syncs(), 1u);
}

TEST_F(GroupCommitTest, SettleReturnsOnceEveryQueuedRequestIsAnswered) {
  auto state = spawn();
  ASSERT_TRUE(state);
  // Settling without any request must return success instead of waiting for an answer that never
  // comes.
  EXPECT_TRUE(state->settle());  // nothing queued yet
  SyncProbe probe(wal_path(), /*hold_first=*/true);
  auto first = state->submit(std::vector<TxId>{1});
  ASSERT_TRUE(first);
  ASSERT_TRUE(probe.wait_until_held());
  auto queued = submit_from_threads(*state, {2, 3});
  std::atomic<bool> settled{false};
  Status result;
  std::thread settler([&] {
    result = state->settle();
    settled = true;
  });
  // The settler may not have started yet, so this catches a return that is too early but cannot
  // fail by bad timing.
  EXPECT_FALSE(settled.load());
  probe.release();
  settler.join();
  EXPECT_TRUE(result);
  for (auto& p : queued) {
    // Looks at the stored outcome directly. Calling wait() would also succeed if the answer came
    // late, and so would hide the mistake this test is after.
    auto outcome = acquire_lock(p.notifier().outcome);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE((*outcome)->done);  // answered before settle returned
  }
  // One sync for request 1, one for requests 2 and 3 together.
  EXPECT_EQ(state->record()->syncs(), 2u);
}

TEST_F(GroupCommitTest, PoisonedNotifierIsSkippedAndTheRestOfTheBatchIsServed) {
  SyncProbe probe(wal_path(), /*hold_first=*/true);
  auto state = spawn();
  ASSERT_TRUE(state);
  auto first = state->submit(std::vector<TxId>{1});
  ASSERT_TRUE(first);
  ASSERT_TRUE(probe.wait_until_held());
  // Requests 2, 3 and 4 travel together, and the notifier of the middle one is poisoned. Its
  // neighbours on both sides must still be answered.
  auto batch = state->submit(std::vector<TxId>{2, 3, 4});
  ASSERT_TRUE(batch);
  (*batch)[1].notifier().outcome.poison_for_test();
  probe.release();

  log::ScopedCapture capture;
  EXPECT_TRUE(first->front().wait());
  EXPECT_TRUE((*batch)[0].wait());
  EXPECT_TRUE((*batch)[2].wait());
  Status poisoned = (*batch)[1].wait();
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().display(), "corruption detected: Database lock poisoned - fatal error");
  EXPECT_FALSE(capture.sink().find("Database lock poisoned - fatal error").empty());
  // The poisoned notifier must not cost an extra sync: one for the first request and one for the
  // batch.
  EXPECT_EQ(probe.syncs(), 2);
}

TEST_F(GroupCommitTest, ThreadEndsSoonAfterTheStateIsDroppedWhenIdle) {
  auto state = spawn();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->commit_and_wait(1));
  // The flag is held separately, so it can still be read once the state is gone; it has to be
  // fetched before the reset.
  auto running = state->running_flag();
  EXPECT_TRUE(running->load());
  state.reset();
  EXPECT_TRUE(ends_within_hang_bound(*running));
}

TEST_F(GroupCommitTest, DroppingTheStateStillServesQueuedRequests) {
  SyncProbe probe(wal_path(), /*hold_first=*/true);
  auto state = spawn();
  ASSERT_TRUE(state);
  auto running = state->running_flag();
  auto first = state->submit(std::vector<TxId>{1});
  ASSERT_TRUE(first);
  ASSERT_TRUE(probe.wait_until_held());
  auto queued = state->submit(std::vector<TxId>{2, 3, 4});
  ASSERT_TRUE(queued);
  state.reset();  // the channel closes with three requests still in it
  probe.release();

  EXPECT_TRUE(first->front().wait());
  for (auto& p : *queued) EXPECT_TRUE(p.wait());
  // The three requests left in the closed channel are still synced, and still with one shared
  // sync.
  EXPECT_EQ(probe.syncs(), 2);
  EXPECT_TRUE(ends_within_hang_bound(*running));
}

TEST_F(GroupCommitTest, CommitsFailOnceTheThreadHasDied) {
  auto state = spawn();
  ASSERT_TRUE(state);
  // The slot keeps a second reference to the same state, so commits can be tried both directly and
  // through the engine's entry point.
  PoisonMutex<std::shared_ptr<db::GroupCommitState>> slot(state);
  {
    // The thread dies while holding the request: the committer must not wait forever.
    SyncProbe probe(wal_path(), /*hold_first=*/false, SyncProbe::Mode::Throw);
    Status s = db::commit_and_wait(slot, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "corruption detected: group commit thread died");
  }
  // Waits for the real end of the thread; otherwise the requests below could still race with its
  // last moments.
  ASSERT_TRUE(ends_within_hang_bound(*state->running_flag()));
  // Now the request cannot even be handed over.
  for (auto s : {state->commit_and_wait(2), db::commit_and_wait(slot, 3)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "corruption detected: group commit thread died");
  }
  // Submitting must fail by itself here, without handing out a handle that nobody would answer.
  EXPECT_FALSE(state->submit(std::vector<TxId>{4}));
}

TEST_F(GroupCommitTest, EngineSideCommitReadsTheStateSlot) {
  auto state = spawn();
  ASSERT_TRUE(state);
  PoisonMutex<std::shared_ptr<db::GroupCommitState>> live(state);
  EXPECT_TRUE(db::commit_and_wait(live, 1));

  // A default slot holds a null pointer, which is reported in the same way as a dead thread.
  PoisonMutex<std::shared_ptr<db::GroupCommitState>> empty;
  Status s = db::commit_and_wait(empty, 2);
  ASSERT_FALSE(s);
  // detail() gives the bare message, while display() in the tests above puts the kind of error in
  // front of it.
  EXPECT_EQ(s.error().detail(), "group commit thread died");

  // The state inside is still alive, but a poisoned slot must be refused before it is used.
  live.poison_for_test();
  s = db::commit_and_wait(live, 3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().detail(), "Database lock poisoned - fatal error");
}

TEST_F(GroupCommitTest, SpawnNeedsAnExistingLog) {
  // Takes away the log that SetUp created.
  std::filesystem::remove(wal_path());
  auto state = db::GroupCommitState::spawn(db_path_, 1);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().is(ErrorKind::Io));
  ASSERT_NE(state.error().io(), nullptr);
  EXPECT_EQ(state.error().io()->os_code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(wal_path()));  // never created by the thread
}

TEST_F(GroupCommitTest, KeepsSyncingTheLogItOpenedAfterTheWorkingDirectoryChanges) {
  // The working directory belongs to the whole process, so it is restored in a destructor, which
  // also runs when an ASSERT leaves the test early.
  struct RestoreCwd {
    std::filesystem::path saved = std::filesystem::current_path();
    ~RestoreCwd() { std::filesystem::current_path(saved); }
  } restore;
  testing::TempDir elsewhere;
  std::filesystem::current_path(dir_.path());
  auto state = db::GroupCommitState::spawn("graph.db", 1);
  ASSERT_TRUE(state) << state.error().display();
  std::filesystem::current_path(elsewhere.path());

  // The relative name is the one the log was opened under, and the hook still reports it after the
  // directory change.
  SyncProbe probe("graph.db.wal");
  Status s = (*state)->commit_and_wait(1);
  EXPECT_TRUE(s) << s.error().display();
  EXPECT_EQ(probe.syncs(), 1);
  // Opening the log again by its relative name could have created a second file here.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("graph.db.wal")));
}

TEST_F(GroupCommitTest, ZeroTimeoutStillServesCommits) {
  // Zero as the timeout must neither stop the thread from picking up requests nor make it sync
  // more than once for a single commit.
  auto state = db::GroupCommitState::spawn(db_path_, 0);
  ASSERT_TRUE(state);
  SyncProbe probe(wal_path());
  EXPECT_TRUE((*state)->commit_and_wait(1));
  EXPECT_EQ(probe.syncs(), 1);
}

// ---------------------------------------------------------------- the engine's committing side

bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kHang;
  // The condition is tested before the clock, so one that already holds succeeds without any
  // sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One self-committing node made the way the binding makes it: appended under the engine's lock,
// its sync waited for after the lock is released.
struct Attempt {
  NodeId id = 0;  // 0 when the engine refused the write before appending anything
  // Both statuses start as success; this one changes only when add_node itself reports an error.
  Status added;
  Status synced;
};

Attempt commit_node(db::SharedGraph& graph, int thread, int i) {
  db::WriteAccess access(graph);
  Node node;
  node.labels = {"W"};
  node.properties = {{"t", PropertyValue::Int(thread)}, {"i", PropertyValue::Int(i)}};
  auto id = access.db().add_node(std::move(node));
  Attempt attempt;
  // Called even when the add was refused, so both outcomes are recorded and callers can tell a
  // refused write from one whose sync failed.
  attempt.synced = access.finish();
  if (id) {
    attempt.id = *id;
  } else {
    attempt.added = id.error();
  }
  return attempt;
}

class GroupCommitEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::small_config(SyncMode::GroupCommit);
    config_.cache_size = 4096;
    // No checkpoint unless a test asks for one: checkpoints sync the log themselves.
    config_.checkpoint_threshold = 1'000'000;
  }
  std::string wal_path() const { return path_ + ".wal"; }
  std::shared_ptr<db::SharedGraph> open() {
    auto graph = db::open_shared_graph(path_, config_);
    EXPECT_TRUE(graph) << graph.error().display();
    return graph ? *graph : nullptr;
  }
  std::uint64_t committed(db::SharedGraph& graph) {
    // Reading a counter needs only the shared lock, and the count can be polled while other
    // threads commit.
    std::shared_lock lock(graph.lock());
    return graph.db().metrics().transactions_committed;
  }

  testing::TempDir dir_;
  // Initialised from dir_, so dir_ has to stay declared above it.
  std::string path_ = dir_.file("graph.db");
  Config config_;
};

TEST_F(GroupCommitEngine, OthersCommitAndReadWhileACommitWaitsForItsSync) {
  auto graph = open();
  ASSERT_TRUE(graph);
  SyncProbe probe(wal_path(), /*hold_first=*/true);
  Attempt first;
  std::thread waiting([&] { first = commit_node(*graph, 0, 0); });
  ASSERT_TRUE(probe.wait_until_held());

  std::vector<Attempt> later(3);
  std::vector<std::thread> committers;
  // The vector already has its full size and each thread writes only its own element, so it needs
  // no lock.
  for (int t = 0; t < 3; ++t) committers.emplace_back([&, t] { later[t] = commit_node(*graph, t + 1, 0); });
  // All three reach the log although the first commit has not returned...
  ASSERT_TRUE(eventually([&] { return committed(*graph) == 4; }));
  {
    // ...and a reader sees the waiting commit.
    std::unique_lock lock(graph->lock());
    EXPECT_EQ(graph->db().get_all_node_ids_ordered().size(), 4u);
    // Id 1 belongs to the held commit, because the other threads were started only after its sync
    // had begun. It is readable although it is not yet durable.
    auto node = graph->db().get_node(1);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->has_value());
  }
  probe.release();
  waiting.join();
  for (auto& t : committers) t.join();
  for (const Attempt& a : later) EXPECT_TRUE(a.synced && a.added) << a.synced.error().display();
  EXPECT_TRUE(first.synced && first.added);
  // One sync for the first commit, one for the three that queued behind it.
  EXPECT_EQ(probe.syncs(), 2);
  std::unique_lock lock(graph->lock());
  // The engine's own figure must agree with what the probe counted.
  EXPECT_EQ(graph->db().metrics_snapshot().wal_syncs, 2u);
}

TEST_F(GroupCommitEngine, FailedSyncFailsItsBatchAndRefusesEveryLaterWriteUntilReopen) {
  constexpr int kThreads = 4, kEach = 30;
  std::vector<std::vector<Attempt>> attempts(kThreads);
  NodeId last_success = 0;
  {
    auto graph = open();
    ASSERT_TRUE(graph);
    // Syncs 1 and 2 succeed and the third fails. How many commits share each sync depends on
    // timing, so the checks below use bounds and order instead of exact counts.
    SyncProbe probe(wal_path(), /*hold_first=*/false, SyncProbe::Mode::FailNth, 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) attempts[t].push_back(commit_node(*graph, t, i));
      });
    for (auto& t : threads) t.join();

    // The largest id stands for no failure seen yet, and the assertion after the loop rejects it
    // if it is still there.
    NodeId first_failure = std::numeric_limits<NodeId>::max();
    int successes = 0;
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE("thread " + std::to_string(t));
      bool failed = false;
      for (const Attempt& a : attempts[t]) {
        if (a.added && a.synced) {
          // Each thread's attempts are in the order they were made, so one flag per thread is
          // enough to catch a success after a failure.
          EXPECT_FALSE(failed) << "a write succeeded after this thread saw a failure";
          last_success = std::max(last_success, a.id);
          ++successes;
          continue;
        }
        failed = true;
        if (a.added) {
          // Appended before the failure was known: its batch's or a later sync's failure.
          expect_eio(a.synced);
          first_failure = std::min(first_failure, a.id);
        } else {
          EXPECT_TRUE(a.added.error().is(ErrorKind::Io));
          EXPECT_NE(a.added.error().detail().find("writes are refused until the database is reopened"),
                    std::string::npos)
              << a.added.error().display();
        }
      }
    }
    // Two syncs succeeded, each for at least one commit; the third failed for at least one, and
    // no commit logged after one of its commits succeeded.
    EXPECT_GE(successes, 2);
    ASSERT_NE(first_failure, std::numeric_limits<NodeId>::max());
    // Nodes are appended under the engine's lock, so ids follow log order. If the last success has
    // id 7, the first failure must be 8 or higher.
    EXPECT_LT(last_success, first_failure);

    {
      // Refusal is a state of the engine and not only of its commit thread, so each way of writing
      // is tried directly.
      std::unique_lock lock(graph->lock());
      db::GraphDB& db = graph->db();
      EXPECT_TRUE(db.writes_refused());
      Node node;
      EXPECT_FALSE(db.add_node(node));
      EXPECT_FALSE(db.enter_transaction(9999));
      EXPECT_FALSE(db.checkpoint());
      EXPECT_FALSE(db.flush());
      auto read = db.get_node(last_success);  // reads keep working
      ASSERT_TRUE(read);
      EXPECT_TRUE(read->has_value());
    }
    EXPECT_EQ(probe.syncs(), 3);  // nothing was synced after the failure
  }

  // The old graph was dropped at the end of the block above, so this engine starts from the files
  // alone.
  auto reopened = db::GraphDB::open_with_config(path_, testing::small_config(SyncMode::Full));
  ASSERT_TRUE(reopened) << reopened.error().display();
  db::GraphDB& db = **reopened;
  auto report = db.verify_integrity(db::IntegrityOptions{});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->total_errors(), 0u);
  // A prefix of the commits, holding every one that succeeded.
  std::vector<NodeId> ids = db.get_all_node_ids_ordered();
  // Ids run from 1 without gaps, as the loop below checks, so having at least last_success nodes
  // means that every successful one is there. With last_success 7, nodes 1 to 9 are also
  // acceptable: commits whose sync failed may still have reached the file.
  ASSERT_GE(ids.size(), last_success);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], NodeId(i + 1));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const Attempt& a = attempts[t][i];
      // Failed commits may be present or absent after reopening, so nothing is asserted about
      // them.
      if (!(a.added && a.synced)) continue;
      auto node = db.get_node(a.id);
      ASSERT_TRUE(node && node->has_value());
      EXPECT_EQ((*node)->properties.at("t"), PropertyValue::Int(t));
      EXPECT_EQ((*node)->properties.at("i"), PropertyValue::Int(i));
    }
  }
  Node node;
  EXPECT_TRUE(db.add_node(node)) << "the reopened database refuses writes";
}

TEST_F(GroupCommitEngine, CheckpointWaitsForTheQueuedSyncsAndRunsOnlyIfTheySucceeded) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "sync fails" : "sync succeeds");
    testing::TempDir dir;
    // open() and wal_path() both read path_, so each round works on a database of its own.
    path_ = dir.file("graph.db");
    auto graph = open();
    ASSERT_TRUE(graph);
    Attempt commit;
    Status checkpoint;
    {
      SyncProbe probe(wal_path(), /*hold_first=*/true, fail ? SyncProbe::Mode::Fail : SyncProbe::Mode::Pass);
      std::thread committer([&] { commit = commit_node(*graph, 0, 0); });
      ASSERT_TRUE(probe.wait_until_held());
      std::thread checkpointer([&] {
        // Takes write access while the commit is waiting for its sync, which works because that
        // commit no longer holds the engine's lock.
        db::WriteAccess access(*graph);
        checkpoint = access.db().checkpoint();
      });
      probe.release();
      committer.join();
      checkpointer.join();
    }
    std::unique_lock lock(graph->lock());
    // A checkpoint after a failed sync must not be performed, and so must not be counted.
    EXPECT_EQ(graph->db().metrics().checkpoints_performed, fail ? 0u : 1u);
    if (fail) {
      expect_eio(commit.synced);
      // Refused up front or failed by the wait, depending on which came first.
      ASSERT_FALSE(checkpoint);
      EXPECT_TRUE(checkpoint.error().is(ErrorKind::Io));
    } else {
      EXPECT_TRUE(commit.synced && commit.added);
      EXPECT_TRUE(checkpoint) << checkpoint.error().display();
      // The successful checkpoint leaves the log at its size without frames.
      EXPECT_EQ(tandrel::testing::log_size(wal_path()), 32u);
    }
  }
}

}  // namespace
}  // namespace tandrel
