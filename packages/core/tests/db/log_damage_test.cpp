// One damaged field of the log at a time, beside a database whose last commits live only in the
// log: the open recovers exactly the transactions committed before the damaged frame, or fails
// with Corruption and leaves both files as they were. It never grows the file by more pages than
// the log has frames.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "pager/pager.h"
#include "support/log_file.h"
#include "support/graph_fixture.h"
#include "util/file.h"
#include "util/log.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;
// Stride from one frame to the next: each frame is a header followed directly by a whole page
// image.
constexpr std::size_t kFrame = pager::kWalFrameHeaderSize + pager::kPageSize;

// Decoded header fields of one frame. `offset` is the byte position of the frame's header within
// the log, which lets a test overwrite a single field in place.
struct LoggedFrame {
  std::size_t offset;
  PageId page_id;
  TxId tx;
  bool commit;
};

// The log's frames up to its zeroed tail.
std::vector<LoggedFrame> frames_of(const Bytes& log) {
  std::vector<LoggedFrame> out;
  // A frame cut short at the end of the log is not collected, because a whole one must fit before
  // the end.
  for (std::size_t off = pager::kWalHeaderSize; off + kFrame <= log.size(); off += kFrame) {
    // Frame numbers count from 1 without gaps, so after two collected frames the third must carry
    // 3. A zeroed tail reads 0 and ends the walk.
    if (get_u32(log, off + 4) != out.size() + 1) break;
    out.push_back({off, get_u32(log, off), get_u64(log, off + 12), get_u32(log, off + 20) == 1});
  }
  return out;
}

Config damage_config(std::uint64_t cache_size = 64) {
  Config config = small_config(SyncMode::Full);
  config.cache_size = cache_size;
  return config;
}

// Four nodes with long texts and an edge between each new node and the one before it.
void add_batch(db::GraphDB& db, NodeId& previous, char fill) {
  for (int i = 0; i < 4; ++i) {
    auto id = db.add_node_internal(make_node({"N"}, props({{"bio", PropertyValue::String(std::string(1500, fill))}})));
    ASSERT_TRUE(id.ok());
    if (previous != 0) {
      ASSERT_TRUE(db.add_edge_internal(make_edge(previous, *id)).ok());
    }
    previous = *id;
  }
}

// Twenty checkpointed nodes, then five transactions that live only in the log. `states[j]` is
// what a caller sees with the first j of them.
struct Fixture {
  // Must stay ahead of `path`, whose initializer uses it; members are initialized in declaration
  // order.
  TempDir dir;
  std::string path = dir.file("base.db");
  // Holds one entry more than `txs`: the transaction `txs[j]` leads from `states[j]` to `states[j
  // + 1]`.
  std::vector<EngineSnapshot> states;
  std::vector<TxId> txs;

  // Uses EXPECT throughout because the ASSERT macros return from the function, which a constructor
  // does not allow.
  Fixture() {
    auto opened = db::GraphDB::open_with_config(path, damage_config());
    EXPECT_TRUE(opened.ok());
    db::GraphDB& db = **opened;
    NodeId previous = 0;
    for (int b = 0; b < 5; ++b) {
      TxId tx = begin_tx(db);
      add_batch(db, previous, char('a' + b));
      EXPECT_TRUE(commit_tx(db, tx).ok());
    }
    // Separates the two halves: the five batches so far go into the database file, and `states[0]`
    // records them. What follows is committed without another checkpoint.
    EXPECT_TRUE(db.checkpoint().ok());
    states.push_back(snapshot(db));
    for (int b = 0; b < 5; ++b) {
      TxId tx = begin_tx(db);
      add_batch(db, previous, char('p' + b));
      EXPECT_TRUE(commit_tx(db, tx).ok());
      txs.push_back(tx);
      states.push_back(snapshot(db));
    }
  }  // dropped without a checkpoint: a crash
};

// A fresh directory for each case, so the damage and the recovery never touch the fixture's own
// files. The log must sit at the database path plus ".wal".
struct Copy {
  TempDir dir;
  std::string path = dir.file("g.db");
  std::string log = path + ".wal";
};

// The frames of transaction `tx` in the log.
std::vector<LoggedFrame> frames_of_tx(const std::vector<LoggedFrame>& frames, TxId tx) {
  std::vector<LoggedFrame> out;
  for (const auto& f : frames)
    if (f.tx == tx) out.push_back(f);
  return out;
}

// Each case decodes the intact log, damages the bytes in memory, writes them beside a copy of the
// database and opens that. The outcome is compared with the fixture's state for the expected
// number of surviving transactions.
TEST(LogDamage, RecoversExactlyTheCommittedPrefixOrRefusesWithoutWriting) {
  Fixture base;
  ASSERT_EQ(base.states.size(), 6u);
  const std::uint64_t file_pages = fs::file_size(base.path) / pager::kPageSize;

  // What a damage function works on. The frames are decoded before the damage, so their offsets
  // and original values still hold while `log` is being changed.
  struct Ctx {
    Bytes& log;
    const std::vector<LoggedFrame>& frames;
    // Frames of the third logged transaction: page 0, its record pages, then its commit frame.
    std::vector<LoggedFrame> third;
    std::uint64_t file_pages;
    LoggedFrame header_frame() const { return third.front(); }
    LoggedFrame record_frame() const { return third[1]; }
    LoggedFrame commit_frame() const { return third.back(); }
    // One-based number of the commit frame, after the 32-byte log header: offset 32 gives 1, 32 +
    // kFrame gives 2. Added to `file_pages` it makes an id out of reach: with 40 pages and commit
    // frame 30, ids 0 to 39 exist, and even 30 frames adding a page each would end at 69, so 70 is
    // too high.
    std::uint32_t commit_number() const { return std::uint32_t((commit_frame().offset - 32) / kFrame + 1); }
  };
  struct Case {
    const char* name;
    std::function<void(Ctx&)> damage;
    // Also the index into the fixture's `states`, as `states[2]` is the database with two logged
    // transactions.
    int kept;  // transactions recovered; -1: the open fails with Corruption
  };
  // Damage inside the third transaction keeps 2: the fourth and fifth are intact but lie behind
  // the damaged frame, so they go too. Cutting 100 bytes off the end tears only the fifth
  // transaction's commit frame and keeps 4. A bad log header refuses the open while frames follow
  // it; with the log cut to its 32-byte header there is nothing to lose, and the open succeeds
  // with the checkpointed state.
  const Case cases[] = {
      {"intact log", [](Ctx&) {}, 5},
      {"torn last commit frame", [](Ctx& c) { c.log.resize(c.log.size() - 100); }, 4},
      {"page id with a high bit set", [](Ctx& c) { put_u32(c.log, c.record_frame().offset, c.record_frame().page_id | (1u << 30)); }, 2},
      {"page id 4096", [](Ctx& c) { put_u32(c.log, c.record_frame().offset, 4096); }, 2},
      {"page id just past what the log's frames could allocate",
       [](Ctx& c) { put_u32(c.log, c.record_frame().offset, std::uint32_t(c.file_pages + c.commit_number())); }, 2},
      {"a record page's id turned into the header's", [](Ctx& c) { put_u32(c.log, c.record_frame().offset, 0); }, 2},
      {"the header's page id turned into a record page's",
       [](Ctx& c) { put_u32(c.log, c.header_frame().offset, c.record_frame().page_id); }, 2},
      {"transaction id with a high bit set",
       [](Ctx& c) { put_u64(c.log, c.record_frame().offset + 12, c.record_frame().tx | (1ull << 40)); }, 2},
      {"transaction id of the first frame with its low bit flipped",
       [](Ctx& c) { put_u64(c.log, c.record_frame().offset + 12, c.record_frame().tx ^ 1); }, 2},
      {"transaction id of the last page frame with its low bit flipped",
       [](Ctx& c) { put_u64(c.log, c.header_frame().offset + 12, c.header_frame().tx ^ 1); }, 2},
      {"transaction id of the commit frame with its low bit flipped",
       [](Ctx& c) { put_u64(c.log, c.commit_frame().offset + 12, c.commit_frame().tx ^ 1); }, 2},
      {"commit flag 2 on a page frame", [](Ctx& c) { put_u32(c.log, c.record_frame().offset + 20, 2); }, 2},
      {"commit flag set on a page frame", [](Ctx& c) { put_u32(c.log, c.record_frame().offset + 20, 1); }, 2},
      {"commit flag cleared on a commit frame", [](Ctx& c) { put_u32(c.log, c.commit_frame().offset + 20, 0); }, 2},
      {"commit frame with a page id", [](Ctx& c) { put_u32(c.log, c.commit_frame().offset, 3); }, 2},
      {"log header magic, with frames", [](Ctx& c) { c.log[0] ^= 0x20; }, -1},
      {"log header major version, with frames", [](Ctx& c) { put_u16(c.log, 8, 3); }, -1},
      {"log header minor version, with frames", [](Ctx& c) { put_u16(c.log, 10, 1); }, -1},
      {"log header page size, with frames", [](Ctx& c) { put_u32(c.log, 12, 4096); }, -1},
      {"log header magic, header only", [](Ctx& c) { c.log[0] ^= 0x20, c.log.resize(32); }, 0},
      {"log header page size, header only", [](Ctx& c) { put_u32(c.log, 12, 4096), c.log.resize(32); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Copy copy;
    fs::copy_file(base.path, copy.path);
    Bytes log = read_log(base.path + ".wal");
    const auto frames = frames_of(log);
    Ctx ctx{log, frames, frames_of_tx(frames, base.txs[2]), file_pages};
    // Page 0, at least one record page and the commit frame. With fewer, `record_frame()` would
    // return the commit frame and the cases would damage the wrong one.
    ASSERT_GE(ctx.third.size(), 3u);
    ASSERT_EQ(ctx.header_frame().page_id, 0u);
    c.damage(ctx);
    {
      // The inner scope closes the stream, so the bytes are written out before the database is
      // opened.
      std::ofstream out(copy.log, std::ios::binary);
      out.write(reinterpret_cast<const char*>(log.data()), std::streamsize(log.size()));
    }
    // Taken before the open, since a refused open must leave exactly these bytes behind.
    const Bytes file_before = read_file(copy.path);

    auto opened = db::GraphDB::open_with_config(copy.path, damage_config());
    if (c.kept < 0) {
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(opened.error().is(ErrorKind::Corruption)) << opened.error().debug();
      EXPECT_EQ(read_file(copy.path), file_before);
      EXPECT_EQ(read_file(copy.log), log);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    // Bounds the growth by the frame count of the undamaged log. Replaying a damaged id such as
    // 4096 at its own position could stretch the file far beyond that.
    EXPECT_LE(fs::file_size(copy.path), file_before.size() + frames.size() * pager::kPageSize);
    const EngineSnapshot& expected = base.states[std::size_t(c.kept)];
    EngineSnapshot got = snapshot(**opened);
    EXPECT_EQ(got.ids, expected.ids);
    EXPECT_EQ(describe_difference(got, expected), "");
    auto report = (*opened)->verify_integrity(db::IntegrityOptions{});
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->total_errors(), 0u);
    // Recovery has emptied the log down to its header by the time the open returns; the database
    // is still open here.
    EXPECT_EQ(log_size(copy.log), 32u);
  }
}

// Logs this engine writes in its ordinary and failing ways are recovered whole: the checks never
// take them for damage.
TEST(LogDamage, EveryLogTheEngineWritesIsRecoveredWhole) {
  struct Case {
    const char* name;
    std::function<void(db::GraphDB& db, const std::string& path)> build;
  };
  // `batches` puts several batches into a single transaction: 12 of them make 48 nodes under one
  // commit.
  auto batch = [](db::GraphDB& db, NodeId& previous, char fill, int batches = 1) {
    TxId tx = begin_tx(db);
    for (int i = 0; i < batches; ++i) add_batch(db, previous, fill);
    EXPECT_TRUE(commit_tx(db, tx).ok());
  };
  // Fails just the `nth` matching call; those before and after it go through. Calls with another
  // operation or on another file are not counted, because `++*seen` is reached only once both
  // comparisons hold.
  auto failing_log_call = [](const std::string& path, FileOp op, int nth) {
    const std::string log = path + ".wal";
    // Held through a shared pointer because the lambda's own copies of its captures are const, and
    // so that copies of the hook share one count.
    auto seen = std::make_shared<int>(0);
    set_fault_hook([=](FileOp o, const std::string& p) {
      return o == op && p == log && ++*seen == nth ? FaultAction{FaultAction::Kind::Fail, 5} : FaultAction{};
    });
  };
  // Commits `tx` to the log with the log's `nth` call of `op` failing, as a commit does: the
  // header first, then the frames.
  auto failed_commit = [&](db::GraphDB& db, const std::string& path, TxId tx, FileOp op, int nth) {
    failing_log_call(path, op, nth);
    db.header_mut().last_committed_tx_id = tx;
    EXPECT_TRUE(db.write_header().ok());
    EXPECT_FALSE(db.commit_to_wal(tx, db.take_recent_dirty_pages()).ok());
    set_fault_hook(nullptr);
  };
  const Case cases[] = {
      {"holes in the transaction ids left by rollbacks",
       [&](db::GraphDB& db, const std::string&) {
         NodeId previous = 0;
         batch(db, previous, 'a');
         for (int i = 0; i < 3; ++i) {
           begin_tx(db);
           // A copy, so `previous` stays at the last committed node. Otherwise the next batch
           // would link its first node to one that was rolled back.
           NodeId ignored = previous;
           add_batch(db, ignored, 'r');
           EXPECT_TRUE(rollback_tx(db).ok());
         }
         batch(db, previous, 'b');
       }},
      {"one transaction that grows the file by many pages",
       [&](db::GraphDB& db, const std::string&) {
         NodeId previous = 0;
         batch(db, previous, 'a', 12);
         batch(db, previous, 'b');
       }},
      {"a commit whose append failed, rolled back, then later commits",
       [&](db::GraphDB& db, const std::string& path) {
         NodeId previous = 0;
         batch(db, previous, 'a');
         TxId tx = begin_tx(db);
         NodeId ignored = previous;
         add_batch(db, ignored, 'f');
         // The commit's first write to the log succeeds and its second fails, so the append stops
         // partway.
         failed_commit(db, path, tx, FileOp::Write, 2);
         EXPECT_TRUE(rollback_tx(db).ok());
         batch(db, previous, 'b');
       }},
      {"a commit whose sync failed, retried",
       [&](db::GraphDB& db, const std::string& path) {
         NodeId previous = 0;
         batch(db, previous, 'a');
         TxId tx = begin_tx(db);
         // Passes `previous` itself, unlike the rolled-back case: the retry commits these nodes,
         // and the next batch links to them.
         add_batch(db, previous, 's');
         failed_commit(db, path, tx, FileOp::Sync, 1);
         // Same transaction id as the failed attempt, whose frames were written before the sync
         // failed.
         EXPECT_TRUE(commit_tx(db, tx).ok());
         batch(db, previous, 'b');
       }},
      {"a checkpoint that failed halfway, then later commits",
       [&](db::GraphDB& db, const std::string& path) {
         NodeId previous = 0;
         batch(db, previous, 'a');
         // Lets the checkpoint's first log write through and fails the second. The hook has to be
         // gone before the next batch commits.
         failing_log_call(path, FileOp::Write, 2);
         EXPECT_FALSE(db.checkpoint().ok());
         set_fault_hook(nullptr);
         batch(db, previous, 'b');
         // This checkpoint succeeds, so the last batch is committed to the log after it.
         EXPECT_TRUE(db.checkpoint().ok());
         batch(db, previous, 'c');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("g.db");
    EngineSnapshot expected;
    {
      auto opened = db::GraphDB::open_with_config(path, damage_config(256));
      ASSERT_TRUE(opened.ok());
      // A chain of its own: each `build` starts again from 0, so its nodes are not linked to
      // these.
      NodeId previous = 0;
      for (int b = 0; b < 3; ++b) {
        TxId tx = begin_tx(**opened);
        add_batch(**opened, previous, 'k');
        ASSERT_TRUE(commit_tx(**opened, tx).ok());
      }
      ASSERT_TRUE((*opened)->checkpoint().ok());
      c.build(**opened, path);
      expected = snapshot(**opened);
    }  // crash
    auto opened = db::GraphDB::open_with_config(path, damage_config(256));
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    EngineSnapshot got = snapshot(**opened);
    EXPECT_EQ(got.ids, expected.ids);
    EXPECT_EQ(describe_difference(got, expected), "");
    auto report = (*opened)->verify_integrity(db::IntegrityOptions{});
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->total_errors(), 0u);
  }
}

// A missing field gives the largest 64-bit value, which cannot equal the 0 or 2 the test expects.
std::uint64_t field(const log::Event& event, const char* name) {
  const auto* value = event.field(name);
  return value ? std::get<std::uint64_t>(*value) : ~0ull;
}

// Committed transactions the file already holds are not written again: a log put back from
// before the last checkpoint, or left behind by a checkpoint whose emptying of the log was lost.
// A header page that reached the file early (evicted from a small cache) is no such sign.
TEST(LogDamage, TransactionsTheFileAlreadyHoldsAreSkipped) {
  struct Case {
    const char* name;
    // Also picks the expected counts at the end: among logs that are not all stale, 64 means two
    // skipped transactions and the small cache means none.
    std::uint64_t cache_size;
    // Builds the database at `path` and leaves the log to test beside it; returns whether the
    // log's committed transactions are all stale.
    std::function<bool(db::GraphDB& db, const std::string& path)> build;
  };
  // One transaction per call, so two calls before a checkpoint account for the two stale
  // transactions expected below.
  auto commit_batch = [](db::GraphDB& db, NodeId& previous, char fill) {
    TxId tx = begin_tx(db);
    add_batch(db, previous, fill);
    EXPECT_TRUE(commit_tx(db, tx).ok());
  };
  const Case cases[] = {
      {"the log from before the last checkpoint put back", 64,
       [&](db::GraphDB& db, const std::string& path) {
         NodeId previous = 0;
         commit_batch(db, previous, 'a');
         commit_batch(db, previous, 'b');
         // Must be read before the checkpoint, while the log still holds both transactions. Once
         // put back, it repeats what the file already has, and the file is one batch further on.
         const Bytes old_log = read_log(path + ".wal");
         EXPECT_TRUE(db.checkpoint().ok());
         commit_batch(db, previous, 'c');
         EXPECT_TRUE(db.checkpoint().ok());
         std::ofstream out(path + ".wal", std::ios::binary | std::ios::trunc);
         out.write(reinterpret_cast<const char*>(old_log.data()), std::streamsize(old_log.size()));
         return true;
       }},
      {"a checkpoint whose emptying of the log failed", 64,
       [&](db::GraphDB& db, const std::string& path) {
         NodeId previous = 0;
         commit_batch(db, previous, 'a');
         commit_batch(db, previous, 'b');
         set_fault_hook(tandrel::testing::fail_log_emptying(path));
         EXPECT_FALSE(db.checkpoint().ok());
         set_fault_hook(nullptr);
         return false;  // the checkpoint's own transaction 0 is replayed
       }},
      {"the header page evicted into the file ahead of a checkpoint", 6,
       [&](db::GraphDB& db, const std::string& path) {
         NodeId previous = 0;
         // Ten batches, 'a' to 'j', give 40 nodes to read through a cache of 6.
         for (char fill = 'a'; fill < 'k'; ++fill) commit_batch(db, previous, fill);
         EXPECT_TRUE(db.checkpoint().ok());
         commit_batch(db, previous, 'x');
         // Reading every node pushes the committed header page out of the small cache.
         for (NodeId id : db.get_all_node_ids_ordered()) EXPECT_TRUE(db.get_node(id).ok());
         Bytes file = read_file(path);
         // Confirms the setup: page 0 in the file already names the last commit, though that batch
         // has not been checkpointed. Recovery that trusted this id alone would skip the
         // transaction.
         EXPECT_EQ(get_u64(file, 40), db.header().last_committed_tx_id) << "page 0 was not evicted";
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("g.db");
    EngineSnapshot expected;
    bool all_stale = false;
    {
      auto opened = db::GraphDB::open_with_config(path, damage_config(c.cache_size));
      ASSERT_TRUE(opened.ok());
      all_stale = c.build(**opened, path);
      expected = snapshot(**opened);
    }  // crash
    // Read after the crash and before recovery, to show that skipping stale transactions leaves
    // the file unchanged.
    const Bytes file_before = read_file(path);
    // Starts after the first open, so the single recovery event expected below comes from the
    // reopening.
    log::ScopedCapture capture;
    auto opened = db::GraphDB::open_with_config(path, damage_config(c.cache_size));
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    EngineSnapshot got = snapshot(**opened);
    EXPECT_EQ(got.ids, expected.ids);
    EXPECT_EQ(describe_difference(got, expected), "");
    auto report = (*opened)->verify_integrity(db::IntegrityOptions{});
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->total_errors(), 0u);
    auto events = capture.sink().find("WAL recovery performed");
    ASSERT_EQ(events.size(), 1u);
    if (all_stale) {
      // Both logged transactions are skipped and nothing is replayed, so the file must match byte
      // for byte.
      EXPECT_EQ(field(events[0], "frames_replayed"), 0u);
      EXPECT_EQ(field(events[0], "stale_transactions_skipped"), 2u);
      EXPECT_GT(field(events[0], "stale_frames_skipped"), 0u);
      EXPECT_EQ(read_file(path), file_before);
    } else if (c.cache_size == 64) {
      // A mixed log: the two batches are skipped as already in the file, while the checkpoint's
      // own frames are replayed.
      EXPECT_GT(field(events[0], "frames_replayed"), 0u);
      EXPECT_EQ(field(events[0], "stale_transactions_skipped"), 2u);
    } else {
      // The last batch must be replayed in spite of the header page that reached the file early,
      // and nothing may count as stale.
      EXPECT_GT(field(events[0], "frames_replayed"), 0u);
      EXPECT_EQ(field(events[0], "stale_transactions_skipped"), 0u);
    }
  }
}

}  // namespace
}  // namespace tandrel::testing
