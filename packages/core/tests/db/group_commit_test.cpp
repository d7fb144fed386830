#include "db/group_commit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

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
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).status, RecvStatus::Timeout);

  Sender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send_all({2, 3}));
  { Sender<int> dropped = std::move(tx); }  // one sender left
  EXPECT_EQ(*rx.try_recv().value, 1);
  { Sender<int> dropped = std::move(copy); }  // none left, two values still queued
  EXPECT_EQ(*rx.recv().value, 2);
  EXPECT_EQ(*rx.recv_timeout(std::chrono::milliseconds(1)).value, 3);
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).status, RecvStatus::Closed);
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreReleased) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(value));
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(tx.send(value));
  EXPECT_FALSE(tx.send_all({value}));
  EXPECT_EQ(value.use_count(), 1);
}

TEST(ChannelTest, BlockedReceiversWakeWhenTheLastSenderGoes) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "recv_timeout" : "recv");
    auto channel = make_channel<int>();
    auto& rx = channel.second;
    RecvStatus seen = RecvStatus::Ok;
    std::thread receiver([&, timed] { seen = (timed ? rx.recv_timeout(kHang) : rx.recv()).status; });
    { auto gone = std::move(channel.first); }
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
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (auto r = rx.recv()) {
    auto [p, i] = *r.value;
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
  enum class Mode { Pass, Fail, Throw };

  explicit SyncProbe(std::string path, bool hold_first = false, Mode mode = Mode::Pass)
      : shared_(std::make_shared<Shared>()) {
    shared_->path = std::move(path);
    shared_->holding = hold_first;
    shared_->mode = mode;
    set_fault_hook([s = shared_](FileOp op, const std::string& file) -> FaultAction {
      if (op != FileOp::Sync || file != s->path) return {};
      std::unique_lock lock(s->mutex);
      ++s->syncs;
      s->changed.notify_all();
      s->changed.wait(lock, [&] { return !s->holding; });
      if (s->mode == Mode::Throw) throw std::runtime_error("sync blew up");
      if (s->mode == Mode::Fail) return {FaultAction::Kind::Fail, EIO};
      return {};
    });
  }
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
    std::condition_variable changed;
    std::string path;
    int syncs = 0;
    bool holding = false;
    Mode mode = Mode::Pass;
  };
  std::shared_ptr<Shared> shared_;
};

bool ends_within_hang_bound(const std::atomic<bool>& running) {
  auto deadline = std::chrono::steady_clock::now() + kHang;
  while (running.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !running.load();
}

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.file("graph.db");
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
        auto p = state.submit(std::span<const TxId>(&tx, 1));
        ASSERT_TRUE(p);
        std::lock_guard lock(mutex);
        pending.push_back(p->front());
      });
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
  ASSERT_TRUE(probe.wait_until_held());
  EXPECT_FALSE(returned.load());
  probe.release();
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
  ASSERT_TRUE(probe.wait_until_held());

  auto batch = submit_from_threads(*state, {2, 3, 4, 5});
  probe.release();
  EXPECT_TRUE(first->front().wait());
  for (auto& p : batch) EXPECT_TRUE(p.wait());
  EXPECT_EQ(probe.syncs(), 2);
}

TEST_F(GroupCommitTest, SyncFailureReachesEveryCommitterOfTheBatch) {
  auto state = spawn();
  ASSERT_TRUE(state);
  {
    SyncProbe probe(wal_path(), /*hold_first=*/false, SyncProbe::Mode::Fail);
    auto batch = state->submit(std::vector<TxId>{1, 2, 3});
    ASSERT_TRUE(batch);
    for (auto& p : *batch) {
      Status s = p.wait();
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is(ErrorKind::Io));
      ASSERT_NE(s.error().io(), nullptr);
      EXPECT_EQ(s.error().io()->os_code, EIO);
    }
    EXPECT_EQ(probe.syncs(), 1);
  }
  // A failed sync does not end the thread: the next commit is served normally.
  SyncProbe probe(wal_path());
  EXPECT_TRUE(state->commit_and_wait(4));
  EXPECT_EQ(probe.syncs(), 1);
}

TEST_F(GroupCommitTest, PoisonedNotifierIsSkippedAndTheRestOfTheBatchIsServed) {
  SyncProbe probe(wal_path(), /*hold_first=*/true);
  auto state = spawn();
  ASSERT_TRUE(state);
  auto first = state->submit(std::vector<TxId>{1});
  ASSERT_TRUE(first);
  ASSERT_TRUE(probe.wait_until_held());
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
  EXPECT_EQ(probe.syncs(), 2);
}

TEST_F(GroupCommitTest, ThreadEndsSoonAfterTheStateIsDroppedWhenIdle) {
  auto state = spawn();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->commit_and_wait(1));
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
  EXPECT_EQ(probe.syncs(), 2);
  EXPECT_TRUE(ends_within_hang_bound(*running));
}

TEST_F(GroupCommitTest, CommitsFailOnceTheThreadHasDied) {
  auto state = spawn();
  ASSERT_TRUE(state);
  PoisonMutex<std::shared_ptr<db::GroupCommitState>> slot(state);
  {
    // The thread dies while holding the request: the committer must not wait forever.
    SyncProbe probe(wal_path(), /*hold_first=*/false, SyncProbe::Mode::Throw);
    Status s = db::commit_and_wait(slot, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "corruption detected: group commit thread died");
  }
  ASSERT_TRUE(ends_within_hang_bound(*state->running_flag()));
  // Now the request cannot even be handed over.
  for (auto s : {state->commit_and_wait(2), db::commit_and_wait(slot, 3)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "corruption detected: group commit thread died");
  }
  EXPECT_FALSE(state->submit(std::vector<TxId>{4}));
}

TEST_F(GroupCommitTest, EngineSideCommitReadsTheStateSlot) {
  auto state = spawn();
  ASSERT_TRUE(state);
  PoisonMutex<std::shared_ptr<db::GroupCommitState>> live(state);
  EXPECT_TRUE(db::commit_and_wait(live, 1));

  PoisonMutex<std::shared_ptr<db::GroupCommitState>> empty;
  Status s = db::commit_and_wait(empty, 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().detail(), "group commit thread died");

  live.poison_for_test();
  s = db::commit_and_wait(live, 3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().detail(), "Database lock poisoned - fatal error");
}

TEST_F(GroupCommitTest, SpawnNeedsAnExistingLog) {
  std::filesystem::remove(wal_path());
  auto state = db::GroupCommitState::spawn(db_path_, 1);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().is(ErrorKind::Io));
  ASSERT_NE(state.error().io(), nullptr);
  EXPECT_EQ(state.error().io()->os_code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(wal_path()));  // never created by the thread
}

TEST_F(GroupCommitTest, KeepsSyncingTheLogItOpenedAfterTheWorkingDirectoryChanges) {
  struct RestoreCwd {
    std::filesystem::path saved = std::filesystem::current_path();
    ~RestoreCwd() { std::filesystem::current_path(saved); }
  } restore;
  testing::TempDir elsewhere;
  std::filesystem::current_path(dir_.path());
  auto state = db::GroupCommitState::spawn("graph.db", 1);
  ASSERT_TRUE(state) << state.error().display();
  std::filesystem::current_path(elsewhere.path());

  SyncProbe probe("graph.db.wal");
  Status s = (*state)->commit_and_wait(1);
  EXPECT_TRUE(s) << s.error().display();
  EXPECT_EQ(probe.syncs(), 1);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("graph.db.wal")));
}

TEST_F(GroupCommitTest, ZeroTimeoutStillServesCommits) {
  auto state = db::GroupCommitState::spawn(db_path_, 0);
  ASSERT_TRUE(state);
  SyncProbe probe(wal_path());
  EXPECT_TRUE((*state)->commit_and_wait(1));
  EXPECT_EQ(probe.syncs(), 1);
}

}  // namespace
}  // namespace tandrel
