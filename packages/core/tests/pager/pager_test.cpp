#include "pager/pager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "pager/pager_test_support.h"
#include "support/temp_dir.h"
#include "util/crc32.h"
#include "util/log.h"

namespace tandrel::pager {
namespace {

using namespace tandrel::pager::testing;

// Writes pages 0..count-1 with bodies 10, 11, ... straight to a new file.
void make_file(const std::string& path, PageId count) {
  Bytes bytes;
  for (PageId id = 0; id < count; ++id) {
    Bytes page = pattern(std::uint8_t(10 + id), id);
    bytes.insert(bytes.end(), page.begin(), page.end());
  }
  write_file(path, bytes);
}

TEST(PagerOpen, RefusesACacheOfZeroPagesBeforeCreatingAnything) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  auto pager = Pager::open_with_all_config(path, true, false, 0, true, std::nullopt);
  ASSERT_FALSE(pager.ok());
  EXPECT_TRUE(pager.error().is(ErrorKind::InvalidArgument));
  EXPECT_EQ(pager.error().detail(), "cache size must be greater than zero");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PagerOpen, ASecondOpenOfTheSameFileIsRefusedWithoutTouchingTheLog) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  auto first = open_pager(path);
  ASSERT_TRUE(first->allocate_page().ok());
  set_page(*first, 0, 0x33);
  commit(*first, 1, {0});
  Bytes log = read_log(path + ".wal");

  auto second = Pager::open_with_all_config(path, true, false, 64, true, std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(ErrorKind::InvalidArgument));
  EXPECT_EQ(second.error().detail(), "database file is already open in another process: " + path);
  EXPECT_EQ(read_log(path + ".wal"), log);
  EXPECT_EQ(file_size(path), 0u);

  first.reset();
  auto reopened = open_pager(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(cached_fill(*reopened, 0), 0x33);
}

// When a process dies, its memory map can be torn down after its descriptors are closed and
// even after the process is reported gone. A child that has mapped the file and then closed
// every descriptor stands for that moment: the file must be free to open at once, as a
// restart right after a crash would open it.
TEST(PagerOpen, AMappingThatOutlivesItsDescriptorsHoldsNoLock) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  make_file(path, 2);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto pager = Pager::open_with_all_config(path, true, true, 64, true, std::nullopt);
    // Reading an uncached page builds the mapping.
    if (!pager || !(*pager)->fetch_page(1)) ::_exit(2);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ready[1]) ::close(fd);
    }
    const char done = 1;
    if (::write(ready[1], &done, 1) != 1) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char done = 0;
  ASSERT_EQ(::read(ready[0], &done, 1), 1) << "the child could not map the file";
  auto reopened = Pager::open_with_all_config(path, true, true, 64, true, std::nullopt);
  EXPECT_TRUE(reopened.ok()) << (reopened.ok() ? "" : reopened.error().display());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
}

TEST(PagerAllocation, HandsOutConsecutiveZeroPages) {
  tandrel::testing::TempDir dir;
  auto pager = open_pager(dir.file("g.db"));
  EXPECT_EQ(pager->page_count(), 0u);
  for (PageId expected : {0u, 1u, 2u}) {
    auto id = pager->allocate_page();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, expected);
    EXPECT_EQ(pager->page_count(), expected + 1);
  }
  Page* page = *pager->fetch_page(1);
  EXPECT_TRUE(page->dirty);
  EXPECT_EQ(body_fill(page->data), 0);
  EXPECT_TRUE(Pager::verify_page_checksum(kPageSize, true, 1, page->data).ok());
  EXPECT_EQ(pager->dirty_page_ids(), (std::vector<PageId>{0, 1, 2}));
  EXPECT_EQ(pager->dirty_page_count(), 3u);
  // Nothing reaches the file at allocation.
  EXPECT_EQ(file_size(dir.file("g.db")), 0u);
}

TEST(PagerAllocation, RefusesAnUnalignedFile) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  make_file(path, 1);
  Bytes bytes = read_file(path);
  bytes.resize(kPageSize + 100);
  write_file(path, bytes);
  auto pager = open_pager(path);
  auto id = pager->allocate_page();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().detail(), "underlying file length is not page aligned");
}

TEST(PagerAllocation, StopsAtTheSizeLimitWithoutChangingAnything) {
  tandrel::testing::TempDir dir;
  Options options;
  options.max_size = 16384;
  auto pager = open_pager(dir.file("g.db"), options);
  ASSERT_TRUE(pager->allocate_page().ok());
  ASSERT_TRUE(pager->allocate_page().ok());
  log::ScopedCapture capture;
  auto third = pager->allocate_page();
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(third.error().is(ErrorKind::InvalidArgument));
  EXPECT_EQ(third.error().detail(), "Database size limit exceeded");
  auto events = capture.sink().find("Database size limit exceeded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, log::kTargetPager);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("current_size")), 16384u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("max_size")), 16384u);
  EXPECT_EQ(pager->page_count(), 2u);
  EXPECT_EQ(pager->dirty_page_ids(), (std::vector<PageId>{0, 1}));
}

TEST(PagerFetch, APageBeyondTheEndIsAZeroPageWithAValidTrailer) {
  tandrel::testing::TempDir dir;
  auto pager = open_pager(dir.file("g.db"));
  auto page = pager->fetch_page(5);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(body_fill((*page)->data), 0);
  EXPECT_FALSE((*page)->dirty);
  EXPECT_TRUE(Pager::verify_page_checksum(kPageSize, true, 5, (*page)->data).ok());
  EXPECT_EQ(pager->page_count(), 0u);
}

TEST(PagerChecksum, ADamagedPageIsCorruptionAndNeverReturned) {
  for (bool mmap : {false, true}) {
    SCOPED_TRACE(mmap ? "memory map" : "plain reads");
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    make_file(path, 3);
    Bytes bytes = read_file(path);
    std::uint32_t stored = get_u32(bytes, 2 * kPageSize - kChecksumSize);
    bytes[kPageSize + 17] ^= 0x40;
    write_file(path, bytes);
    std::uint32_t computed = crc32(ByteSpan(bytes).subspan(kPageSize, kPageSize - kChecksumSize));

    Options options;
    options.use_mmap = mmap;
    auto pager = open_pager(path, options);
    log::ScopedCapture capture;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto page = pager->fetch_page(1);
      ASSERT_FALSE(page.ok());
      EXPECT_TRUE(page.error().is(ErrorKind::Corruption));
      EXPECT_EQ(page.error().detail(), "checksum mismatch detected on page 1");
    }
    // Refused twice from the file: the damaged bytes were never cached.
    auto events = capture.sink().find("Checksum mismatch detected");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("page_id")), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("expected")), stored);
    EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("actual")), computed);
    EXPECT_FALSE(pager->load_page_bytes(1).ok());
    EXPECT_EQ(cached_fill(*pager, 2), 12);
    pager.reset();

    options.checksums = false;
    auto unchecked = open_pager(path, options);
    auto page = unchecked->fetch_page(1);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)->data[17], 11 ^ 0x40);
  }
}

TEST(PagerChecksum, TrailerRulesAndSizeChecks) {
  Bytes page(kPageSize, 0x5A);
  ASSERT_TRUE(Pager::apply_page_checksum(true, kPageSize, 3, page).ok());
  EXPECT_EQ(get_u32(page, kPageSize - 4), crc32(ByteSpan(page).first(kPageSize - 4)));
  ASSERT_TRUE(Pager::apply_page_checksum(false, kPageSize, 3, page).ok());
  EXPECT_EQ(get_u32(page, kPageSize - 4), 0u);
  EXPECT_TRUE(Pager::verify_page_checksum(kPageSize, false, 3, page).ok());
  EXPECT_FALSE(Pager::verify_page_checksum(kPageSize, true, 3, page).ok());

  Bytes small(100, 0);
  EXPECT_EQ(Pager::apply_page_checksum(true, kPageSize, 4, small).error().detail(),
            "page 4 size mismatch during checksum application");
  log::ScopedCapture capture;
  EXPECT_EQ(Pager::verify_page_checksum(kPageSize, true, 4, small).error().detail(),
            "page 4 size mismatch during checksum verification");
  EXPECT_EQ(capture.sink().find("Page size mismatch during checksum verification").size(), 1u);
}

TEST(PagerEviction, ADirtyPageIsWrittenAndReadBackWithACacheOfOne) {
  for (bool mmap : {false, true}) {
    SCOPED_TRACE(mmap ? "memory map" : "plain reads");
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    make_file(path, 1);
    Options options;
    options.use_mmap = mmap;
    options.cache_size = 1;
    auto pager = open_pager(path, options);
    // Page 1 lies beyond whatever was mapped when page 0 was read at open.
    ASSERT_EQ(*pager->allocate_page(), 1u);
    set_page(*pager, 1, 0xA1);
    ASSERT_EQ(*pager->allocate_page(), 2u);
    EXPECT_EQ(pager->evictions(), 1u);
    Bytes on_disk = read_file(path);
    ASSERT_EQ(on_disk.size(), 2 * kPageSize);
    EXPECT_TRUE(Pager::verify_page_checksum(kPageSize, true, 1, ByteSpan(on_disk).subspan(kPageSize)).ok());
    EXPECT_EQ(cached_fill(*pager, 1), 0xA1);
    EXPECT_EQ(pager->evictions(), 2u);  // page 2, allocated and dirty, went to the file too
    EXPECT_EQ(cached_fill(*pager, 2), 0);
    EXPECT_EQ(cached_fill(*pager, 0), 10);
  }
}

// Five pages with bodies 10..14 in the file, a cache of two pages, a transaction begun. With
// `mapped`, the log is read back, and written over in place, through a memory map.
std::unique_ptr<Pager> two_page_cache_in_transaction(const std::string& path, bool mapped = false) {
  make_file(path, 5);
  Options options;
  options.cache_size = 2;
  options.use_mmap = mapped;
  auto pager = open_pager(path, options);  // page 0 cached at open
  pager->begin_shadow_transaction(1);
  return pager;
}

// A page changed by the transaction that has to leave the cache goes to the log as a frame of the
// transaction, never to the file, and is read back from there; a rollback cuts the frame off.
TEST(PagerEviction, PagesChangedByTheTransactionGoToTheLog) {
  for (auto [commit_it, mapped] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(commit_it ? "committed" : "rolled back") + (mapped ? ", mapped" : ""));
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    const Bytes file = [&] {
      make_file(path, 5);
      return read_file(path);
    }();
    {
      auto pager = two_page_cache_in_transaction(path, mapped);
      set_page(*pager, 1, 0x71);
      set_page(*pager, 3, 0x73);
      ASSERT_TRUE(pager->fetch_page(4).ok());  // page 1 goes to the log
      EXPECT_EQ(pager->spilled_page_ids(), (std::vector<PageId>{1}));
      EXPECT_EQ(log_size(path + ".wal"), kWalHeaderSize + kFrameSize);
      EXPECT_EQ(cached_fill(*pager, 1), 0x71);  // read back; page 3 goes
      EXPECT_EQ(cached_fill(*pager, 3), 0x73);
      set_page(*pager, 3, 0x83);  // changed again after its frame was written
      EXPECT_EQ(pager->spilled_page_ids(), (std::vector<PageId>{1, 3}));
      // Out again over its frame, and read back from there.
      ASSERT_TRUE(pager->fetch_page(2).ok());
      ASSERT_TRUE(pager->fetch_page(4).ok());
      EXPECT_EQ(cached_fill(*pager, 3), 0x83);
      EXPECT_EQ(cached_fill(*pager, 1), 0x71);
      set_page(*pager, 3, 0x83);
      EXPECT_EQ(pager->evictions(), 0u);
      EXPECT_EQ(read_file(path), file);
      if (commit_it) {
        // Page 3 is written again into its frame; page 1, clean beside its frame, is not.
        commit(*pager, 1, {1, 3});
        pager->end_shadow_transaction();
        EXPECT_EQ(log_size(path + ".wal"), kWalHeaderSize + 3 * kFrameSize);
        EXPECT_EQ(pager->dirty_page_ids(), (std::vector<PageId>{1, 3}));
      } else {
        ASSERT_TRUE(pager->rollback_shadow_transaction().ok());
        EXPECT_EQ(log_size(path + ".wal"), kWalHeaderSize);
        EXPECT_EQ(cached_fill(*pager, 1), 11);
        EXPECT_EQ(cached_fill(*pager, 3), 13);
        EXPECT_TRUE(pager->dirty_page_ids().empty());
      }
      EXPECT_EQ(read_file(path), file);
    }
    auto pager = open_pager(path);
    EXPECT_EQ(cached_fill(*pager, 1), commit_it ? 0x71 : 11);
    EXPECT_EQ(cached_fill(*pager, 3), commit_it ? 0x83 : 13);
  }
}

// Writing a page over its frame can fail halfway and leave the frame torn (or, written in place
// through the map, fail before it starts): the page stays cached, and the frame is whole again
// before any commit frame follows it.
TEST(PagerEviction, AFrameTornByAFailedRewriteIsWrittenAgainBeforeTheCommit) {
  for (bool mapped : {false, true}) {
  SCOPED_TRACE(mapped ? "mapped" : "plain writes");
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  {
    auto pager = two_page_cache_in_transaction(path, mapped);
    set_page(*pager, 1, 0x71);
    set_page(*pager, 3, 0x73);
    ASSERT_TRUE(pager->fetch_page(4).ok());  // page 1 to the log
    set_page(*pager, 1, 0x91);               // read back (page 3 to the log), changed again
    ASSERT_TRUE(pager->fetch_page(3).ok());
    {
      ScopedFaultHook hook([&](FileOp op, const std::string& p) {
        if (op == FileOp::Write && p == path + ".wal") return FaultAction{FaultAction::Kind::ShortWrite, 0};
        return FaultAction{};
      });
      auto failed = pager->fetch_page(4);  // page 1 over its frame, torn
      ASSERT_FALSE(failed.ok());
      EXPECT_TRUE(failed.error().is(ErrorKind::Io));
    }
    EXPECT_EQ(cached_fill(*pager, 1), 0x91);
    commit(*pager, 1, {3});  // page 1 not even listed
    pager->end_shadow_transaction();
  }
  auto pager = open_pager(path);
  EXPECT_EQ(cached_fill(*pager, 1), 0x91);
  EXPECT_EQ(cached_fill(*pager, 3), 0x73);
  }
}

// A page the transaction allocated holds nothing committed: it must not reach the file before the
// commit, whether or not it was fetched again since, and a rollback leaves the file as it was.
TEST(PagerEviction, PagesAllocatedByTheTransactionNeverReachTheFile) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  auto pager = two_page_cache_in_transaction(path);
  ASSERT_EQ(*pager->allocate_page(), 5u);
  set_page(*pager, 5, 0x75);
  for (PageId id = 1; id < 5; ++id) ASSERT_TRUE(pager->fetch_page(id).ok());
  ASSERT_EQ(*pager->allocate_page(), 6u);
  set_page(*pager, 6, 0x76);
  ASSERT_TRUE(pager->fetch_page(1).ok());
  ASSERT_TRUE(pager->fetch_page(2).ok());
  EXPECT_EQ(pager->spilled_page_ids(), (std::vector<PageId>{5, 6}));
  EXPECT_EQ(cached_fill(*pager, 5), 0x75);
  EXPECT_EQ(pager->evictions(), 0u);
  EXPECT_EQ(read_file(path).size(), 5 * kPageSize);
  ASSERT_TRUE(pager->rollback_shadow_transaction().ok());
  EXPECT_EQ(pager->page_count(), 5u);
  EXPECT_EQ(read_file(path).size(), 5 * kPageSize);
  EXPECT_EQ(cached_fill(*pager, 1), 11);
  EXPECT_EQ(log_size(path + ".wal"), kWalHeaderSize);
}

// Rollback puts back what every touched page held before the transaction, however the page
// left the cache: pages committed but only in the log (their image goes to the file before the
// transaction's own leaves for the log), and pages beyond the budget of shadow copies.
TEST(PagerRollback, RestoresPagesThatLeftTheCacheOrHadNoCopy) {
  struct Case {
    const char* name;
    std::uint64_t cache_size;
    bool committed_first;  // pages 1 to 4 committed into the log (dirty in the cache) first
  };
  const Case cases[] = {
      {"clean pages, copies for all", 8, false},
      {"clean pages, more than the copies", 2, false},
      {"committed pages only in the log", 4, true},
      {"committed pages only in the log, small cache", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    make_file(path, 5);
    Options options;
    options.cache_size = c.cache_size;
    int expected[5] = {10, 11, 12, 13, 14};
    {
      auto pager = open_pager(path, options);
      if (c.committed_first) {
        pager->begin_shadow_transaction(1);
        for (PageId id = 1; id < 5; ++id) {
          set_page(*pager, id, std::uint8_t(0x50 + id));
          expected[id] = 0x50 + int(id);
        }
        commit(*pager, 1, {1, 2, 3, 4});
        pager->end_shadow_transaction();
      }
      pager->begin_shadow_transaction(2);
      for (int round = 0; round < 2; ++round) {
        for (PageId id = 1; id < 5; ++id) set_page(*pager, id, std::uint8_t(0x90 + round * 8 + id));
      }
      ASSERT_TRUE(pager->allocate_page().ok());
      ASSERT_TRUE(pager->rollback_shadow_transaction().ok());
      for (PageId id = 0; id < 5; ++id) EXPECT_EQ(cached_fill(*pager, id), expected[id]) << "page " << id;
      EXPECT_EQ(pager->page_count(), 5u);
      // Dropped from the cache again, every page still reads as before.
      for (PageId id = 0; id < 5; ++id) EXPECT_EQ(cached_fill(*pager, id), expected[id]) << "page " << id;
    }
    auto pager = open_pager(path, options);
    for (PageId id = 0; id < 5; ++id) EXPECT_EQ(cached_fill(*pager, id), expected[id]) << "reopened, page " << id;
  }
}

TEST(PagerEviction, TheLogReachesStableStorageBeforeAnEvictedPageIsWritten) {
  for (bool wal_sync : {true, false}) {
    SCOPED_TRACE(wal_sync ? "wal_sync on" : "wal_sync off");
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    Options options;
    options.wal_sync = wal_sync;
    options.cache_size = 1;
    auto pager = open_pager(path, options);
    ASSERT_TRUE(pager->allocate_page().ok());
    set_page(*pager, 0, 0x44);
    commit(*pager, 1, {0});

    std::vector<std::string> calls;
    {
      ScopedFaultHook hook([&](FileOp op, const std::string& p) {
        if (op == FileOp::Sync && p == path + ".wal") calls.push_back("log sync");
        if (op == FileOp::Write && p == path) calls.push_back("file write");
        return FaultAction{};
      });
      ASSERT_TRUE(pager->allocate_page().ok());
    }
    if (wal_sync)
      EXPECT_EQ(calls, (std::vector<std::string>{"log sync", "file write"}));
    else
      EXPECT_EQ(calls, (std::vector<std::string>{"file write"}));
  }
}

TEST(PagerEviction, AFailedWriteKeepsThePageCached) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  Options options;
  options.cache_size = 1;
  auto pager = open_pager(path, options);
  ASSERT_TRUE(pager->allocate_page().ok());
  set_page(*pager, 0, 0x55);
  {
    ScopedFaultHook hook(fail_nth(FileOp::Write, path, 1));
    auto failed = pager->allocate_page();
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is(ErrorKind::Io));
  }
  EXPECT_EQ(pager->page_count(), 1u);
  EXPECT_EQ(pager->dirty_page_ids(), (std::vector<PageId>{0}));
  EXPECT_EQ(cached_fill(*pager, 0), 0x55);
}

TEST(PagerWrite, UnwrittenPagesBelowAWrittenOneReadBackAsEmptyPages) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  {
    auto pager = open_pager(path);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pager->allocate_page().ok());
    ASSERT_TRUE(pager->write_page_to_disk(3, pattern(0x33, 3)).ok());
  }
  EXPECT_EQ(file_size(path), 4 * kPageSize);
  auto pager = open_pager(path);
  EXPECT_EQ(cached_fill(*pager, 1), 0);
  EXPECT_EQ(cached_fill(*pager, 2), 0);
  EXPECT_EQ(cached_fill(*pager, 3), 0x33);

  EXPECT_EQ(pager->write_page_to_disk(1, Bytes(10, 0)).error().detail(), "page size mismatch during flush");
}

// 700 pages checkpointed, then a commit that leaves a few of them out, so the second
// checkpoint's runs break at gaps as well as at their length limit; read back from the file
// page by page, with the log read through its map and without one.
TEST(PagerCheckpoint, WritesEachLastImageThroughRunsOfConsecutivePages) {
  for (bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "log mapped" : "log read");
    tandrel::testing::TempDir dir;
    const std::string path = dir.file("g.db");
    constexpr PageId kPages = 700;
    auto pager = open_pager(path, Options{.use_mmap = mapped, .cache_size = kPages + 10});
    ASSERT_TRUE(pager);
    std::vector<PageId> all;
    for (PageId id = 0; id <= kPages; ++id) {
      ASSERT_EQ(pager->allocate_page().value(), id);
      set_page(*pager, id, std::uint8_t(1 + id % 100));
      all.push_back(id);
    }
    commit(*pager, 1, all);
    ASSERT_TRUE(pager->wal().sync().ok());
    ASSERT_TRUE(pager->checkpoint().ok());
    auto left_out = [](PageId id) { return id == 300 || id == 301 || id == 557 || id > 650; };
    std::vector<PageId> second;
    for (PageId id = 1; id <= kPages; ++id) {
      if (left_out(id)) continue;
      set_page(*pager, id, std::uint8_t(101 + id % 100));
      second.push_back(id);
    }
    commit(*pager, 2, second);
    ASSERT_TRUE(pager->wal().sync().ok());
    ASSERT_TRUE(pager->checkpoint().ok());
    EXPECT_TRUE(pager->dirty_page_ids().empty());

    const Bytes file = read_file(path);
    ASSERT_EQ(file.size(), (kPages + 1) * kPageSize);
    for (PageId id = 0; id <= kPages; ++id) {
      const ByteSpan page = ByteSpan(file).subspan(id * kPageSize, kPageSize);
      const int want = id == 0 || left_out(id) ? 1 + id % 100 : 101 + id % 100;
      ASSERT_EQ(body_fill(page), want) << "page " << id;
      ASSERT_TRUE(Pager::verify_page_checksum(kPageSize, true, id, page).ok()) << "page " << id;
    }
  }
}

// read_page serves a page the cache lacks straight from the file map, verified once per map;
// whatever changed the page since must be what the next read_page shows.
TEST(PagerReadPage, AfterAnyChangeShowsWhatAFetchShows) {
  struct Case {
    const char* name;
    std::function<void(Pager&)> change;
  };
  // Pages 2 and 3 fill the cache of two, so page 1 leaves it.
  auto push_out = [](Pager& p) {
    cached_fill(p, 2);
    cached_fill(p, 3);
  };
  const Case cases[] = {
      {"changed in the cache", [](Pager& p) { set_page(p, 1, 0xB1); }},
      {"changed, then evicted to the file",
       [&](Pager& p) {
         set_page(p, 1, 0xB1);
         push_out(p);
       }},
      {"committed, checkpointed, then dropped",
       [&](Pager& p) {
         set_page(p, 1, 0xB1);
         commit(p, 1, {1});
         ASSERT_TRUE(p.checkpoint().ok());
         push_out(p);
       }},
      {"changed by a running transaction that gave it up to the log",
       [&](Pager& p) {
         p.begin_shadow_transaction(1);
         set_page(p, 1, 0xB1);
         push_out(p);
         ASSERT_TRUE(p.has_spilled_pages());
       }},
      {"committed after leaving the cache through the log",
       [&](Pager& p) {
         p.begin_shadow_transaction(1);
         set_page(p, 1, 0xB1);
         push_out(p);
         commit(p, 1, {});
         p.end_shadow_transaction();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tandrel::testing::TempDir dir;
    std::string path = dir.file("g.db");
    make_file(path, 5);
    Options options;
    options.use_mmap = true;
    options.cache_size = 2;
    auto pager = open_pager(path, options);
    auto before = pager->read_page(1);
    ASSERT_TRUE(before.ok()) << before.error().debug();
    EXPECT_EQ(body_fill(*before), 11);
    c.change(*pager);
    auto after = pager->read_page(1);
    ASSERT_TRUE(after.ok()) << after.error().debug();
    EXPECT_EQ(body_fill(*after), 0xB1);
    EXPECT_EQ(cached_fill(*pager, 1), 0xB1);
  }
}

TEST(PagerReadPage, ADamagedPageFailsEveryReadAsAFetchDoes) {
  tandrel::testing::TempDir dir;
  std::string path = dir.file("g.db");
  make_file(path, 3);
  Bytes bytes = read_file(path);
  bytes[2 * kPageSize + 5] ^= 0x01;
  write_file(path, bytes);
  Options options;
  options.use_mmap = true;
  auto pager = open_pager(path, options);
  log::ScopedCapture capture;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto page = pager->read_page(2);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().detail(), "checksum mismatch detected on page 2");
  }
  EXPECT_EQ(capture.sink().find("Checksum mismatch detected").size(), 2u);
  auto sound = pager->read_page(1);
  ASSERT_TRUE(sound.ok());
  EXPECT_EQ(body_fill(*sound), 11);
}

}  // namespace
}  // namespace tandrel::pager
