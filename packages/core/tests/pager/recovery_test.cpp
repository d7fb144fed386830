/*
 * Drives a Pager through commits, checkpoints, rollbacks and reopenings, with checks on the
 * database file, the log beside it (path + ".wal") and the cache. A crash is played by destroying
 * the pager without a checkpoint, or by a fault hook that fails one chosen file call; the next
 * open on the same path then replays the log. Scopes therefore carry meaning: the first pager must
 * be gone before the log is edited or reopened, and a hook must end before the open that is
 * expected to succeed. A log size of 32 means that only the log header is left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pager/pager.h"
#include "pager/pager_test_support.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace tandrel::pager {
namespace {

using namespace tandrel::pager::testing;

// Four pages with bodies 10..13 in the file, an empty log.
std::unique_ptr<Pager> checkpointed_pages(const std::string& path, Options options = {}) {
  auto pager = open_pager(path, options);
  for (PageId id = 0; id < 4; ++id) {
    // Ids are handed out in order from 0 on a fresh file, which the bodies rely on: page 2 gets 10
    // + 2 = 12.
    EXPECT_EQ(*pager->allocate_page(), id);
    set_page(*pager, id, std::uint8_t(10 + id));
  }
  commit(*pager, 1, {0, 1, 2, 3});
  // The checkpoint copies the logged images to the file and empties the log, so callers start with
  // clean pages.
  EXPECT_TRUE(pager->checkpoint().ok());
  return pager;
}

TEST(ShadowRollback, RestoresEveryTouchedPageAndItsDirtyFlag) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  Options options;
  // Small enough that fetching ten further pages at the end of the test pushes page 2 out of the
  // cache.
  options.cache_size = 8;
  auto pager = checkpointed_pages(path, options);
  // Page 2 committed again but not checkpointed: dirty, and the file holds the older body.
  set_page(*pager, 2, 0x22);
  commit(*pager, 2, {2});
  // Copies are taken, because fetch_page gives a pointer to the cached page and that page changes
  // during the transaction.
  std::vector<PageBytes> before;
  std::vector<bool> dirty_before;
  for (PageId id = 0; id < 4; ++id) {
    before.push_back((*pager->fetch_page(id))->data);
    dirty_before.push_back((*pager->fetch_page(id))->dirty);
  }

  pager->begin_shadow_transaction(1);
  // The transaction meets each kind of page: 1 was clean, 2 was already dirty, 3 is only read, 4
  // and 5 are new, and 0 is first changed after the allocations.
  set_page(*pager, 1, 0x31);
  set_page(*pager, 2, 0x32);
  ASSERT_TRUE(pager->fetch_page(3).ok());  // only read
  ASSERT_EQ(*pager->allocate_page(), 4u);
  ASSERT_EQ(*pager->allocate_page(), 5u);
  set_page(*pager, 4, 0x34);
  set_page(*pager, 0, 0x30);
  ASSERT_TRUE(pager->rollback_shadow_transaction().ok());

  EXPECT_FALSE(pager->in_shadow_transaction());
  EXPECT_EQ(pager->page_count(), 4u);
  for (PageId id = 0; id < 4; ++id) {
    SCOPED_TRACE(id);
    Page* page = *pager->fetch_page(id);
    EXPECT_EQ(page->data, before[id]);
    EXPECT_EQ(page->dirty, dirty_before[id]);
  }
  // Page 2 was dirty before the transaction began; pages 0 and 1 became dirty only inside it and
  // must be clean again.
  EXPECT_EQ(pager->dirty_page_ids(), (std::vector<PageId>{2}));
  // The allocated pages are gone: their ids are beyond the end again.
  EXPECT_EQ(cached_fill(*pager, 4), 0);
  // Fetching page 4 just above did not extend the database, so the next allocation still returns
  // 4.
  EXPECT_EQ(*pager->allocate_page(), 4u);

  // Still dirty, so pushing it out of the cache writes it instead of dropping it.
  for (PageId id = 100; id < 110; ++id) ASSERT_TRUE(pager->fetch_page(id).ok());
  // The checkpointed file image of page 2 has body 12, so reading 12 here would mean the committed
  // change was lost on eviction.
  EXPECT_EQ(body_fill(*pager->load_page_bytes(2)), 0x22);
  EXPECT_EQ(cached_fill(*pager, 2), 0x22);
}

TEST(Checkpoint, WritesTheCommittedImagesAndLeavesAnEmptyLog) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  auto pager = open_pager(path);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pager->allocate_page().ok());
  set_page(*pager, 1, 0xA1);
  set_page(*pager, 2, 0xA2);
  commit(*pager, 1, {0, 1, 2});
  // Page 1 is now logged twice, as 0xA1 by tx 1 and 0xB1 by tx 2; the checkpoint must take the
  // later image.
  set_page(*pager, 1, 0xB1);
  commit(*pager, 2, {1});
  // Changed after its last commit and logged without a commit frame.
  set_page(*pager, 2, 0xC2);
  ASSERT_TRUE(pager->append_page_to_wal(2, 3).ok());

  ASSERT_TRUE(pager->checkpoint().ok());
  EXPECT_EQ(pager->wal().length(), 32u);
  EXPECT_EQ(log_size(path + ".wal"), 32u);
  EXPECT_EQ(pager->wal().next_frame_number(), 1u);
  Bytes file = read_file(path);
  ASSERT_EQ(file.size(), 3 * kPageSize);
  EXPECT_EQ(body_fill(ByteSpan(file).subspan(kPageSize, kPageSize)), 0xB1);
  // The body comes from tx 1. Finding 0xC2 would mean that the frame of tx 3, which has no commit
  // frame, had reached the file.
  EXPECT_EQ(body_fill(ByteSpan(file).subspan(2 * kPageSize, kPageSize)), 0xA2);
  for (PageId id = 0; id < 3; ++id)
    EXPECT_TRUE(Pager::verify_page_checksum(kPageSize, true, id, ByteSpan(file).subspan(id * kPageSize, kPageSize)).ok());
  // Page 2 still differs from the file and must stay dirty; the others are clean.
  EXPECT_EQ(pager->dirty_page_ids(), (std::vector<PageId>{2}));
  EXPECT_EQ(cached_fill(*pager, 2), 0xC2);
}

TEST(Checkpoint, WithAnEmptyLogChangesNothing) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  auto pager = checkpointed_pages(path);
  // Dirty in the cache but never logged, so the checkpoint has no committed image of it to write.
  set_page(*pager, 1, 0x99);
  int calls = 0;
  {
    ScopedFaultHook hook([&](FileOp op, const std::string&) {
      // Reads are left out of the count; a write, sync or truncation on either file would raise
      // it.
      if (op != FileOp::Read) ++calls;
      return FaultAction{};
    });
    ASSERT_TRUE(pager->checkpoint().ok());
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(pager->dirty_page_ids(), (std::vector<PageId>{1}));
}

TEST(Checkpoint, AFailureKeepsTheLogSoTheImagesStayRecoverable) {
  struct Case {
    const char* name;
    FileOp op;
    bool on_log;
  };
  // The cases follow the order of a checkpoint's work. In the last one the file already holds the
  // new images, and replaying the kept log writes the same bytes again.
  const Case cases[] = {
      {"file write fails", FileOp::Write, false},
      {"file sync fails", FileOp::Sync, false},
      {"log reset fails", FileOp::Truncate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    {
      auto pager = checkpointed_pages(path);
      set_page(*pager, 1, 0x51);
      set_page(*pager, 3, 0x53);
      commit(*pager, 2, {1, 3});
      std::uint64_t log_length = pager->wal().length();
      {
        // The hook ends with this block, so the recovery further down runs without faults.
        ScopedFaultHook hook(fail_nth(c.op, c.on_log ? path + ".wal" : path, 1));
        auto failed = pager->checkpoint();
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(failed.error().is(ErrorKind::Io));
      }
      EXPECT_EQ(log_size(path + ".wal"), log_length);
    }  // crash: the cache is gone
    auto pager = open_pager(path);
    EXPECT_EQ(cached_fill(*pager, 1), 0x51);
    EXPECT_EQ(cached_fill(*pager, 3), 0x53);
    // Page 2 is not part of tx 2 and keeps the body 10 + 2 from the first checkpoint.
    EXPECT_EQ(cached_fill(*pager, 2), 12);
    EXPECT_EQ(log_size(path + ".wal"), 32u);
  }
}

// Log of two committed transactions: tx 1 writes pages 0 and 1, tx 2 writes pages 2 and 1.
// Frames: 1 p0, 2 p1, 3 commit 1, 4 p2, 5 p1, 6 commit 2. The file itself stays empty.
void crash_after_two_commits(const std::string& path) {
  // The pager is destroyed on return with no checkpoint, so both transactions exist only in the
  // log.
  auto pager = open_pager(path);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pager->allocate_page().ok());
  set_page(*pager, 0, 0x0A);
  set_page(*pager, 1, 0x1A);
  commit(*pager, 1, {0, 1});
  set_page(*pager, 2, 0x2B);
  set_page(*pager, 1, 0x1B);
  commit(*pager, 2, {2, 1});
}

TEST(Recovery, KeepsEveryTransactionCommittedBeforeTheDamage) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool second_kept;
  };
  // Cutting at frame_offset(6) keeps frames 1 to 5 whole and removes just the commit of tx 2. The
  // added 24 skips a frame header to reach the payload, and offset 4 within the header is the
  // frame number. Each damage lies after frame 3, the commit of tx 1, so tx 1 must survive in
  // every case.
  const Case cases[] = {
      {"intact log", [](Bytes&) {}, true},
      {"last commit frame missing", [](Bytes& b) { b.resize(frame_offset(6)); }, false},
      {"torn inside a frame header", [](Bytes& b) { b.resize(frame_offset(6) + 10); }, false},
      {"torn inside a payload", [](Bytes& b) { b.resize(frame_offset(5) + 24 + 100); }, false},
      {"torn before the payload", [](Bytes& b) { b.resize(frame_offset(6) + 24); }, false},
      {"wrong checksum", [](Bytes& b) { b[frame_offset(4) + 24 + 5] ^= 0x10; }, false},
      {"out-of-sequence frame number", [](Bytes& b) { put_u32(b, frame_offset(4) + 4, 7); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    crash_after_two_commits(path);
    Bytes log = read_log(path + ".wal");
    c.damage(log);
    write_file(path + ".wal", log);

    // Must be in place before the open, since recovery runs and logs its event during it.
    log::ScopedCapture capture;
    auto pager = open_pager(path);
    ASSERT_TRUE(pager);
    auto events = capture.sink().find("WAL recovery performed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, log::kTargetPager);
    // Counts page images without the commit frames: two per transaction, with page 1 counted twice
    // when both are kept.
    EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("frames_replayed")), c.second_kept ? 4u : 2u);
    EXPECT_EQ(log_size(path + ".wal"), 32u);
    EXPECT_EQ(pager->wal().next_frame_number(), 1u);
    EXPECT_EQ(pager->dirty_page_ids(), std::vector<PageId>{});
    EXPECT_EQ(cached_fill(*pager, 0), 0x0A);
    EXPECT_EQ(cached_fill(*pager, 1), c.second_kept ? 0x1B : 0x1A);
    EXPECT_EQ(cached_fill(*pager, 2), c.second_kept ? 0x2B : 0);
    // Tx 1 reaches no further than page 1, so without tx 2 the database ends after two pages and
    // page 2 reads as zeros.
    EXPECT_EQ(pager->page_count(), c.second_kept ? 3u : 2u);
  }
}

TEST(Recovery, UncommittedLeftoversAreNeverAdoptedByALaterCommit) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  crash_after_two_commits(path);
  Bytes log = read_log(path + ".wal");
  log.resize(frame_offset(6));  // tx 2 lost its commit frame
  write_file(path + ".wal", log);
  {
    // The next run hands out tx 2 again.
    auto pager = open_pager(path);
    // Tx 2 now logs page 0 alone. If the old frames 4 and 5 were still in the log, its commit
    // frame would also deliver their images of pages 2 and 1.
    set_page(*pager, 0, 0x0C);
    commit(*pager, 2, {0});
  }
  auto pager = open_pager(path);
  EXPECT_EQ(cached_fill(*pager, 0), 0x0C);
  // 0x1B here, or a page count of 3 below, would show that the leftovers had been adopted.
  EXPECT_EQ(cached_fill(*pager, 1), 0x1A);
  EXPECT_EQ(pager->page_count(), 2u);
}

TEST(Recovery, LeftoverFramesWithoutAnyCommitAreDropped) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  {
    auto pager = open_pager(path);
    ASSERT_TRUE(pager->allocate_page().ok());
    set_page(*pager, 0, 0x77);
    ASSERT_TRUE(pager->append_page_to_wal(0, 1).ok());
  }
  log::ScopedCapture capture;
  auto pager = open_pager(path);
  // Nothing was replayed, so no event is logged, yet the log is still cut back to its header.
  EXPECT_TRUE(capture.sink().find("WAL recovery performed").empty());
  EXPECT_EQ(log_size(path + ".wal"), 32u);
  EXPECT_EQ(pager->page_count(), 0u);
}

TEST(Recovery, ACrashDuringRecoveryIsRepairedByTheNextOpen) {
  struct Case {
    const char* name;
    FileOp op;
    bool on_log;
    int nth;
  };
  // Failing the second write leaves the file with only part of the images, which the next replay
  // has to complete.
  const Case cases[] = {
      {"second image write fails", FileOp::Write, false, 2},
      {"file sync fails", FileOp::Sync, false, 1},
      {"log reset fails", FileOp::Truncate, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    crash_after_two_commits(path);
    Bytes log = read_log(path + ".wal");
    {
      ScopedFaultHook hook(fail_nth(c.op, c.on_log ? path + ".wal" : path, c.nth));
      // Calls the pager directly because open_pager records a test failure when the open fails.
      auto failed = Pager::open_with_all_config(path, true, false, 64, true, std::nullopt);
      ASSERT_FALSE(failed.ok());
      EXPECT_TRUE(failed.error().is(ErrorKind::Io));
    }
    // The log must be unchanged byte for byte, as it is the only complete copy of both
    // transactions until recovery finishes.
    EXPECT_EQ(read_log(path + ".wal"), log);
    auto pager = open_pager(path);
    ASSERT_TRUE(pager);
    EXPECT_EQ(cached_fill(*pager, 0), 0x0A);
    EXPECT_EQ(cached_fill(*pager, 1), 0x1B);
    EXPECT_EQ(cached_fill(*pager, 2), 0x2B);
    EXPECT_EQ(file_size(path), 3 * kPageSize);
    EXPECT_EQ(log_size(path + ".wal"), 32u);
  }
}

TEST(Recovery, ALoggedImageWithADamagedTrailerFailsTheOpenBeforeAnythingIsWritten) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  {
    auto pager = open_pager(path);
    ASSERT_TRUE(pager->allocate_page().ok());
    set_page(*pager, 0, 0x0A);
    commit(*pager, 1, {0});
    Bytes bad = pattern(0x1A, 1);
    // Flips one bit in the page's own trailer. The frame is then appended straight to the log with
    // a commit frame, so the damage sits inside a committed image.
    bad[kPageSize - 1] ^= 1;
    ASSERT_TRUE(pager->wal().append_frame_inner(1, 2, false, bad).ok());
    ASSERT_TRUE(pager->wal().append_commit_frame(2).ok());
  }
  Bytes log = read_log(path + ".wal");
  auto failed = Pager::open_with_all_config(path, true, false, 64, true, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().detail(), "checksum mismatch detected on page 1");
  // Page 0 of tx 1 is sound, but even it may not be written: all images are checked before the
  // first write.
  EXPECT_EQ(file_size(path), 0u);
  EXPECT_EQ(read_log(path + ".wal"), log);
}

// The header page says which logged transactions the file holds, so a checkpoint or a recovery
// writes it only after every other page it writes is on stable storage: the file sees its pages,
// a sync, then page 0 and another sync.
TEST(Checkpoint, WritesTheHeaderPageLastAfterASync) {
  struct Case {
    const char* name;
    bool by_recovery;
  };
  for (const Case c : {Case{"checkpoint", false}, Case{"recovery", true}}) {
    SCOPED_TRACE(c.name);
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    std::string calls;
    // Only calls on the database file are recorded, so log writes and syncs do not appear in the
    // string.
    auto record = [&](FileOp op, const std::string& p) {
      if (p == path && op == FileOp::Write) calls += 'W';
      if (p == path && op == FileOp::Sync) calls += 'S';
      return FaultAction{};
    };
    auto pager = open_pager(path);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pager->allocate_page().ok());
    set_page(*pager, 0, 0x0A);
    set_page(*pager, 1, 0x1A);
    set_page(*pager, 2, 0x2A);
    commit(*pager, 1, {0, 1, 2});
    if (c.by_recovery) {
      // Closed before the hook is installed, which keeps the old pager's calls out of the record.
      pager.reset();
      ScopedFaultHook hook(record);
      pager = open_pager(path);
    } else {
      ScopedFaultHook hook(record);
      ASSERT_TRUE(pager->checkpoint().ok());
    }
    // (An empty page 0 may come first, filling the gap below page 1 of the empty file.)
    ASSERT_GE(calls.size(), 5u);
    // The shortest accepted order is WWSWS: pages 1 and 2, a sync, page 0, a sync. The size check
    // above also keeps the subtraction from wrapping around.
    EXPECT_EQ(calls, std::string(calls.size() - 3, 'W') + "SWS");
    EXPECT_EQ(cached_fill(*pager, 0), 0x0A);
  }
}

// A power cut soon after the first open must not lose the files themselves: the directory is
// synced after each is created, and only then.
TEST(FileCreation, SyncsTheDirectoryOfEachNewFile) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  const std::string directory = dir.path().string();
  // Counts the syncs of the directory itself made while `run` executes; the hook is removed when
  // the lambda returns.
  auto directory_syncs = [&](const std::function<void()>& run) {
    int syncs = 0;
    ScopedFaultHook hook([&](FileOp op, const std::string& p) {
      if (op == FileOp::Sync && p == directory) ++syncs;
      return FaultAction{};
    });
    run();
    return syncs;
  };
  // One sync for the database file and one for the log. The second open finds both and needs none,
  // and after the log is removed only its creation is synced.
  EXPECT_EQ(directory_syncs([&] { open_pager(path); }), 2);
  EXPECT_EQ(directory_syncs([&] { open_pager(path); }), 0);
  std::filesystem::remove(path + ".wal");
  EXPECT_EQ(directory_syncs([&] { open_pager(path); }), 1);

  // A directory that cannot be synced fails the open instead of leaving a file that may vanish.
  tandrel::testing::TempDir other;
  ScopedFaultHook hook(fail_nth(FileOp::Sync, other.path().string(), 1));
  auto failed = Pager::open_with_all_config(other.file("g.db"), true, false, 64, true, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(ErrorKind::Io));
}

}  // namespace
}  // namespace tandrel::pager
