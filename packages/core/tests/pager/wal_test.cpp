#include "pager/wal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pager/pager_test_support.h"
#include "support/temp_dir.h"
#include "util/crc32.h"

namespace tandrel::pager {
namespace {

using namespace tandrel::pager::testing;

std::unique_ptr<Wal> open_wal(const std::string& db_path) {
  auto wal = Wal::open_with_config(db_path, kPageSize, true);
  EXPECT_TRUE(wal.ok()) << (wal.ok() ? "" : wal.error().debug());
  return wal.ok() ? std::move(wal).value() : nullptr;
}

Bytes page_of(std::uint8_t fill) { return Bytes(kPageSize, fill); }

std::vector<std::pair<PageId, int>> delivered(const ReplayResult& r) {
  std::vector<std::pair<PageId, int>> out;
  for (const auto& e : r.entries) out.emplace_back(e.page_id, int(e.image[0]));
  return out;
}

using Delivered = std::vector<std::pair<PageId, int>>;

// The images a checkpoint would take from the log's record of each page's last committed frame.
Delivered last_images(Wal& wal) {
  Delivered out;
  auto frames = wal.last_committed_frames();
  EXPECT_TRUE(frames.ok());
  if (!frames.ok()) return out;
  Bytes image;
  for (const CommittedFrame& frame : *frames) {
    EXPECT_TRUE(wal.read_frame_image(frame, image).ok());
    out.emplace_back(frame.page_id, int(image[0]));
  }
  return out;
}

TEST(WalFormat, HeaderAndFramesMatchTheByteLayout) {
  tandrel::testing::TempDir dir;
  std::string db = dir.file("graph.db");
  auto wal = open_wal(db);
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->path(), db + ".wal");
  const std::uint8_t header[32] = {'K', 'E', 'L', 'V', 'W', 'A', 'L', 0, 1, 0, 0, 0, 0x00, 0x20, 0, 0};
  Bytes bytes = read_log(db + ".wal");
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), header, 32));

  Bytes payload(kPageSize);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 7 + 1);
  ASSERT_TRUE(wal->append_frame_inner(7, 0x0102030405060708ull, false, payload).ok());
  ASSERT_TRUE(wal->append_commit_frame(0x0102030405060708ull).ok());
  EXPECT_EQ(wal->length(), 32 + 2 * kFrameSize);
  EXPECT_EQ(wal->next_frame_number(), 3u);

  bytes = read_log(db + ".wal");
  ASSERT_EQ(bytes.size(), 32 + 2 * kFrameSize);
  const std::uint8_t page_frame[24] = {7, 0, 0, 0, 1, 0, 0, 0, 0x2e, 0x82, 0xb2, 0xb2,
                                       8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes.data() + 32, page_frame, 24));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 56, payload.data(), kPageSize));
  const std::uint8_t commit_frame[24] = {0, 0, 0, 0, 2, 0, 0, 0, 0x94, 0x99, 0xf4, 0xd8,
                                         8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes.data() + frame_offset(2), commit_frame, 24));
  Bytes zeros(kPageSize, 0);
  EXPECT_EQ(0, std::memcmp(bytes.data() + frame_offset(2) + 24, zeros.data(), kPageSize));

  auto wrong = wal->append_frame_inner(1, 1, false, Bytes(100, 0));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().detail(), "WAL frame size does not match pager page size");
  EXPECT_EQ(log_size(db + ".wal"), 32 + 2 * kFrameSize);
}

// A foreign header over frames may be our own log with one damaged byte: refused, never
// replaced. Only a log with nothing in it is replaced by a fresh one.
TEST(WalOpen, ForeignHeaderIsReplacedOnlyWhenTheLogHoldsNoFrames) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool holds_frames;
  };
  const Case cases[] = {
      {"wrong magic", [](Bytes& b) { b[0] = 'X'; }, true},
      {"major version 2", [](Bytes& b) { put_u16(b, 8, 2); }, true},
      {"minor version 1", [](Bytes& b) { put_u16(b, 10, 1); }, true},
      {"page size 4096", [](Bytes& b) { put_u32(b, 12, 4096); }, true},
      {"wrong magic, header only", [](Bytes& b) { b[0] = 'X', b.resize(32); }, false},
      {"major version 2, header only", [](Bytes& b) { put_u16(b, 8, 2), b.resize(32); }, false},
      {"page size 4096, header only", [](Bytes& b) { put_u32(b, 12, 4096), b.resize(32); }, false},
      {"shorter than a header", [](Bytes& b) { b.resize(20); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tandrel::testing::TempDir dir;
    std::string db = dir.file("g.db");
    {
      auto wal = open_wal(db);
      ASSERT_TRUE(wal->append_frame_inner(1, 1, false, page_of(1)).ok());
      ASSERT_TRUE(wal->append_commit_frame(1).ok());
    }
    Bytes bytes = read_log(db + ".wal");
    c.damage(bytes);
    write_file(db + ".wal", bytes);

    auto opened = Wal::open_with_config(db, kPageSize, true);
    if (c.holds_frames) {
      ASSERT_FALSE(opened.ok());
      EXPECT_TRUE(opened.error().is(ErrorKind::Corruption));
      EXPECT_NE(opened.error().detail().find(db + ".wal"), std::string::npos);
      EXPECT_NE(opened.error().detail().find("left untouched"), std::string::npos);
      EXPECT_EQ(read_file(db + ".wal"), bytes);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    auto& wal = *opened;
    EXPECT_EQ(wal->length(), 32u);
    EXPECT_EQ(wal->next_frame_number(), 1u);
    Bytes fresh = read_log(db + ".wal");
    ASSERT_EQ(fresh.size(), 32u);
    EXPECT_EQ(0, std::memcmp(fresh.data(), "KELVWAL", 8));
    EXPECT_EQ(get_u32(fresh, 12), kPageSize);
    EXPECT_TRUE(wal->replay()->entries.empty());
  }
}

TEST(WalReplay, DeliversCommittedTransactionsOnlyAndNeverWrites) {
  tandrel::testing::TempDir dir;
  std::string db = dir.file("g.db");
  auto wal = open_wal(db);
  // tx 1 commits page 1; tx 2 commits nothing; tx 5 stops before its commit frame and tx 6
  // follows it; tx 7 never commits.
  ASSERT_TRUE(wal->append_frame_inner(1, 1, false, page_of(0xA1)).ok());
  ASSERT_TRUE(wal->append_commit_frame(1).ok());
  ASSERT_TRUE(wal->append_commit_frame(2).ok());
  ASSERT_TRUE(wal->append_frame_inner(4, 5, false, page_of(0xA5)).ok());
  ASSERT_TRUE(wal->append_frame_inner(6, 6, false, page_of(0xA6)).ok());
  ASSERT_TRUE(wal->append_commit_frame(6).ok());
  ASSERT_TRUE(wal->append_frame_inner(2, 7, false, page_of(0xA7)).ok());
  ASSERT_TRUE(wal->append_frame_inner(3, 7, false, page_of(0xA7)).ok());
  Bytes before = read_log(db + ".wal");

  auto replayed = wal->replay();
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(delivered(*replayed), (Delivered{{1, 0xA1}, {6, 0xA6}}));
  EXPECT_FALSE(replayed->damaged_tail);
  EXPECT_EQ(replayed->valid_frames, 8u);
  EXPECT_EQ(replayed->committed_frames, 6u);
  EXPECT_EQ(replayed->committed_length, frame_offset(7));
  EXPECT_EQ(read_log(db + ".wal"), before);
  EXPECT_EQ(wal->next_frame_number(), 9u);
}

TEST(WalReplay, StopsAtAWrongChecksumWithoutTouchingTheLog) {
  tandrel::testing::TempDir dir;
  std::string db = dir.file("g.db");
  auto wal = open_wal(db);
  ASSERT_TRUE(wal->append_frame_inner(1, 1, false, page_of(0x11)).ok());
  ASSERT_TRUE(wal->append_commit_frame(1).ok());
  ASSERT_TRUE(wal->append_frame_inner(2, 2, false, page_of(0x22)).ok());
  ASSERT_TRUE(wal->append_commit_frame(2).ok());
  Bytes bytes = read_log(db + ".wal");
  bytes[frame_offset(3) + 24 + 100] ^= 0xFF;
  write_file(db + ".wal", bytes);

  auto replayed = wal->replay();
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(delivered(*replayed), (Delivered{{1, 0x11}}));
  EXPECT_TRUE(replayed->damaged_tail);
  EXPECT_EQ(replayed->valid_frames, 2u);
  EXPECT_EQ(replayed->valid_length, frame_offset(3));
  EXPECT_EQ(read_log(db + ".wal"), bytes);
}

TEST(WalOpen, KeepsTheCommittedPrefixOfADamagedLogAndContinuesAfterIt) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  // Frames: 1 page tx1, 2 commit tx1, 3 page tx2, 4 commit tx2, 5 page tx3 (no commit).
  const Case cases[] = {
      {"cut inside a frame header", [](Bytes& b) { b.resize(frame_offset(4) + 10); }},
      {"cut inside a payload", [](Bytes& b) { b.resize(frame_offset(4) + 24 + 10); }},
      {"wrong checksum", [](Bytes& b) { b[frame_offset(3) + 30] ^= 1; }},
      {"out-of-sequence number", [](Bytes& b) { put_u32(b, frame_offset(3) + 4, 9); }},
      {"unknown frame kind", [](Bytes& b) { put_u32(b, frame_offset(4) + 20, 2); }},
      {"commit frame with a page id", [](Bytes& b) { put_u32(b, frame_offset(4), 5); }},
      {"uncommitted frames at the end", [](Bytes& b) { b.resize(frame_offset(4)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tandrel::testing::TempDir dir;
    std::string db = dir.file("g.db");
    {
      auto wal = open_wal(db);
      for (TxId tx : {1, 2}) {
        ASSERT_TRUE(wal->append_frame_inner(PageId(tx), tx, false, page_of(std::uint8_t(tx))).ok());
        ASSERT_TRUE(wal->append_commit_frame(tx).ok());
      }
      ASSERT_TRUE(wal->append_frame_inner(3, 3, false, page_of(3)).ok());
    }
    Bytes bytes = read_log(db + ".wal");
    c.damage(bytes);
    write_file(db + ".wal", bytes);

    auto wal = open_wal(db);
    EXPECT_EQ(wal->length(), frame_offset(3));
    EXPECT_EQ(wal->next_frame_number(), 3u);
    // Opening writes nothing: the tail goes with the first append.
    EXPECT_EQ(read_file(db + ".wal"), bytes);
    // A transaction appended now joins the kept one; the lost tx 2 and tx 3 stay lost even
    // though tx 3 commits under the same id.
    ASSERT_TRUE(wal->append_frame_inner(8, 3, false, page_of(8)).ok());
    ASSERT_TRUE(wal->append_commit_frame(3).ok());
    auto replayed = wal->replay();
    ASSERT_TRUE(replayed.ok());
    EXPECT_EQ(delivered(*replayed), (Delivered{{1, 1}, {8, 8}}));
    EXPECT_FALSE(replayed->damaged_tail);
  }
}

TEST(WalAppend, AFailedTransactionLeavesNoFrameForALaterCommitOfTheSameId) {
  struct Case {
    const char* name;
    int failing_write;      // the log write that fails: 1 and 2 are page frames, 3 the commit
    bool truncate_fails;    // the cut that follows fails as well and must be repeated later
  };
  const Case cases[] = {
      {"second page frame fails", 2, false},
      {"commit frame fails", 3, false},
      {"commit frame and the cut fail", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tandrel::testing::TempDir dir;
    std::string db = dir.file("g.db");
    auto wal = open_wal(db);
    ASSERT_TRUE(wal->append_frame_inner(1, 4, false, page_of(0x41)).ok());
    ASSERT_TRUE(wal->append_commit_frame(4).ok());
    {
      std::string log = db + ".wal";
      int writes = 0;
      int truncates = 0;
      ScopedFaultHook hook([&](FileOp op, const std::string& path) {
        if (path != log) return FaultAction{};
        if (op == FileOp::Write && ++writes == c.failing_write) return FaultAction{FaultAction::Kind::ShortWrite};
        if (op == FileOp::Truncate && c.truncate_fails && ++truncates == 1)
          return FaultAction{FaultAction::Kind::Fail};
        return FaultAction{};
      });
      bool failed = false;
      if (!wal->append_frame_inner(2, 9, false, page_of(0x92)).ok()) failed = true;
      if (!failed && !wal->append_frame_inner(3, 9, false, page_of(0x93)).ok()) failed = true;
      if (!failed && !wal->append_commit_frame(9).ok()) failed = true;
      ASSERT_TRUE(failed);
    }
    ASSERT_TRUE(wal->append_frame_inner(5, 9, false, page_of(0x95)).ok());
    ASSERT_TRUE(wal->append_commit_frame(9).ok());
    auto replayed = wal->replay();
    ASSERT_TRUE(replayed.ok());
    EXPECT_EQ(delivered(*replayed), (Delivered{{1, 0x41}, {5, 0x95}}));
    EXPECT_FALSE(replayed->damaged_tail);
    EXPECT_EQ(replayed->valid_frames, 4u);
    // What a checkpoint writes: the frames the failed attempt left must not be among them.
    EXPECT_EQ(last_images(*wal), (Delivered{{1, 0x41}, {5, 0x95}}));
  }
}

// A running transaction reads its frames back, through the log's map or with plain reads: each
// read sees the newest write of the frame, a cut and a regrowth over the same numbers, a log
// grown past the first mapping, and refuses a frame damaged behind the log's back.
TEST(WalReadBack, FramesReadBackSeeEveryWriteWithOrWithoutTheMap) {
  for (bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "plain reads");
    tandrel::testing::TempDir dir;
    std::string db = dir.file("g.db");
    auto wal = open_wal(db);
    wal->set_read_mapping(mapped);
    Bytes image(kPageSize, 0);
    auto fill_of = [&](PageId id, std::uint32_t frame) -> int {
      auto read = wal->read_page_frame(id, frame, image);
      EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().debug());
      return read.ok() ? image[0] : -1;
    };
    ASSERT_TRUE(wal->append_frame_inner(1, 7, false, page_of(0x11)).ok());
    ASSERT_TRUE(wal->append_frame_inner(2, 7, false, page_of(0x12)).ok());
    EXPECT_EQ(fill_of(1, 1), 0x11);
    Bytes newer = page_of(0x21);
    ASSERT_TRUE(wal->rewrite_page_frame(1, 1, 7, newer, crc32(newer)).ok());
    EXPECT_EQ(fill_of(1, 1), 0x21);
    EXPECT_EQ(fill_of(2, 2), 0x12);

    ASSERT_TRUE(wal->truncate_to(kWalHeaderSize, 1).ok());
    EXPECT_FALSE(wal->read_page_frame(1, 1, image).ok());
    ASSERT_TRUE(wal->append_frame_inner(3, 8, false, page_of(0x33)).ok());
    EXPECT_EQ(fill_of(3, 1), 0x33);

    // Past 64 MiB, the least the first mapping covers.
    const std::uint32_t frames = std::uint32_t((std::uint64_t(80) << 20) / (kWalFrameHeaderSize + kPageSize));
    for (std::uint32_t n = 2; n <= frames; ++n) ASSERT_TRUE(wal->append_frame_inner(n, 8, false, page_of(n & 0xFF)).ok());
    EXPECT_EQ(fill_of(frames, frames), int(frames & 0xFF));
    EXPECT_EQ(fill_of(3, 1), 0x33);

    {
      File raw = std::move(File::open(db + ".wal", false)).value();
      const std::uint8_t flipped = 0x77;
      ASSERT_TRUE(raw.write_all_at(wal->frame_offset(frames) + kWalFrameHeaderSize + 5, {&flipped, 1}).ok());
    }
    auto damaged = wal->read_page_frame(frames, frames, image);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().detail(), "WAL frame checksum mismatch on reread");
    // A frame of another page, or one past the end, is refused without being read.
    EXPECT_FALSE(wal->read_page_frame(4, 1, image).ok());
    EXPECT_FALSE(wal->read_page_frame(1, frames + 1, image).ok());
  }
}

// An image stored over a frame in place keeps the frame's old CRC: the frame reads as damaged, so
// a crash before the commit seals it leaves a scan that ends there, after the last commit; sealed
// by a rewrite, it is whole again. A disk with no room refuses the store before any byte of it.
TEST(WalReadBack, AnImageStoredInPlaceReadsAsDamagedUntilItIsSealed) {
  tandrel::testing::TempDir dir;
  std::string db = dir.file("g.db");
  auto wal = open_wal(db);
  if (!wal->writes_in_place()) GTEST_SKIP() << "the log's file system is not written in place";
  ASSERT_TRUE(wal->append_frame_inner(1, 1, false, page_of(0x11)).ok());
  ASSERT_TRUE(wal->append_commit_frame(1).ok());
  ASSERT_TRUE(wal->append_frame_inner(1, 2, false, page_of(0x21)).ok());  // frame 3
  ASSERT_TRUE(wal->append_frame_inner(2, 2, false, page_of(0x22)).ok());  // frame 4
  Bytes image(kPageSize, 0);

  Bytes stored = page_of(0x31);
  auto done = wal->store_page_image(3, 1, stored);
  ASSERT_TRUE(done.ok() && *done);
  EXPECT_EQ(wal->read_page_frame(1, 3, image).error().detail(), "WAL frame checksum mismatch on reread");
  ASSERT_TRUE(wal->read_page_frame(1, 3, image, false).ok());
  EXPECT_EQ(image, stored);
  EXPECT_FALSE(wal->store_page_image(3, 2, stored).ok()) << "frame 3 holds page 1";
  {
    // What a crash right now leaves: the committed transaction, and a scan ending at frame 3.
    auto reopened = open_wal(db);
    EXPECT_EQ(reopened->opened().committed_in_order.size(), 1u);
    EXPECT_EQ(reopened->opened().valid_frames, 2u);
    EXPECT_TRUE(reopened->opened().damaged_tail);
  }

  ASSERT_TRUE(wal->rewrite_page_frame(3, 1, 2, stored, crc32(stored)).ok());
  ASSERT_TRUE(wal->read_page_frame(1, 3, image).ok());
  EXPECT_EQ(image, stored);
  ASSERT_TRUE(wal->append_commit_frame(2).ok());
  EXPECT_EQ(last_images(*wal), (Delivered{{1, 0x31}, {2, 0x22}}));

  ASSERT_TRUE(wal->append_frame_inner(3, 3, false, page_of(0x43)).ok());  // frame 6, not yet reserved
  {
    ScopedFaultHook hook([&](FileOp op, const std::string& p) {
      return op == FileOp::Write && p == db + ".wal" ? FaultAction{FaultAction::Kind::Fail, ENOSPC} : FaultAction{};
    });
    auto refused = wal->store_page_image(6, 3, page_of(0x53));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(ErrorKind::Io));
  }
  ASSERT_TRUE(wal->read_page_frame(3, 6, image).ok());
  EXPECT_EQ(image[0], 0x43);
}

// The file runs ahead of the frames in zeroed space. A crash leaves that tail behind: it reads as
// the log's end, not as damage, the first append after the next open cuts it, and stale bytes
// never follow a frame.
TEST(WalGrowth, TheZeroedTailReadsAsTheEndAndIsCutBeforeTheNextAppend) {
  tandrel::testing::TempDir dir;
  std::string db = dir.file("g.db");
  {
    auto wal = open_wal(db);
    ASSERT_TRUE(wal->append_frame_inner(1, 1, false, page_of(0x11)).ok());
    ASSERT_TRUE(wal->append_frame_inner(2, 1, false, page_of(0x12)).ok());
    ASSERT_TRUE(wal->append_commit_frame(1).ok());
    ASSERT_TRUE(wal->append_frame_inner(1, 2, false, page_of(0x21)).ok());
    ASSERT_TRUE(wal->append_commit_frame(2).ok());
    ASSERT_TRUE(wal->append_frame_inner(2, 3, false, page_of(0x32)).ok());  // never committed
    EXPECT_EQ(last_images(*wal), (Delivered{{2, 0x12}, {1, 0x21}}));

    Bytes file = read_file(db + ".wal");
    EXPECT_GT(file.size(), frame_offset(7));
    EXPECT_EQ((file.size() - kWalHeaderSize) % kFrameSize, 0u);
    EXPECT_TRUE(std::all_of(file.begin() + std::ptrdiff_t(frame_offset(7)), file.end(), [](std::uint8_t b) { return b == 0; }));
    auto replayed = wal->replay();
    ASSERT_TRUE(replayed.ok());
    EXPECT_FALSE(replayed->damaged_tail);
  }  // crash
  const std::uint64_t crashed_size = file_size(db + ".wal");
  auto wal = open_wal(db);
  EXPECT_EQ(wal->length(), frame_offset(6));
  EXPECT_EQ(file_size(db + ".wal"), crashed_size);
  EXPECT_EQ(wal->next_frame_number(), 6u);
  auto replayed = wal->replay();
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(delivered(*replayed), (Delivered{{1, 0x11}, {2, 0x12}, {1, 0x21}}));
  EXPECT_EQ(last_images(*wal), (Delivered{{2, 0x12}, {1, 0x21}}));
  // Appending after the reopen grows the file again; the record of last images carries on.
  ASSERT_TRUE(wal->append_frame_inner(2, 4, false, page_of(0x42)).ok());
  ASSERT_TRUE(wal->append_commit_frame(4).ok());
  EXPECT_EQ(last_images(*wal), (Delivered{{1, 0x21}, {2, 0x42}}));
  // Cut below that commit (a failed sync does this): the record is found again from the log.
  ASSERT_TRUE(wal->truncate_to(frame_offset(6), 6).ok());
  EXPECT_EQ(last_images(*wal), (Delivered{{2, 0x12}, {1, 0x21}}));
  ASSERT_TRUE(wal->reset().ok());
  EXPECT_EQ(file_size(db + ".wal"), 32u);
  EXPECT_EQ(last_images(*wal), Delivered{});
}

// No room for the zeroed step: the frame still goes in as a plain append, and the step is tried
// again by the next frame that passes the file's end.
TEST(WalGrowth, AStepWithoutRoomFallsBackToPlainAppendsAndIsRetried) {
  tandrel::testing::TempDir dir;
  std::string db = dir.file("g.db");
  std::string log = db + ".wal";
  auto wal = open_wal(db);
  {
    int writes = 0;
    // Each frame is one write; the step after it is the next one.
    ScopedFaultHook hook([&](FileOp op, const std::string& path) {
      if (path == log && op == FileOp::Write && ++writes == 2) return FaultAction{FaultAction::Kind::Fail, ENOSPC};
      return FaultAction{};
    });
    ASSERT_TRUE(wal->append_frame_inner(1, 1, false, page_of(0x11)).ok());
  }
  EXPECT_EQ(file_size(log), frame_offset(2));
  ASSERT_TRUE(wal->append_commit_frame(1).ok());
  EXPECT_GT(file_size(log), frame_offset(3));
  auto replayed = wal->replay();
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(delivered(*replayed), (Delivered{{1, 0x11}}));
}

TEST(WalReset, EmptiesToTheHeader) {
  tandrel::testing::TempDir dir;
  std::string db = dir.file("g.db");
  auto wal = open_wal(db);
  ASSERT_TRUE(wal->append_frame_inner(1, 1, false, page_of(1)).ok());
  ASSERT_TRUE(wal->append_commit_frame(1).ok());
  EXPECT_TRUE(wal->has_unsynced_frames());
  ASSERT_TRUE(wal->reset().ok());
  EXPECT_EQ(wal->length(), 32u);
  EXPECT_EQ(log_size(db + ".wal"), 32u);
  EXPECT_EQ(wal->next_frame_number(), 1u);
  EXPECT_FALSE(wal->has_unsynced_frames());
  ASSERT_TRUE(wal->append_commit_frame(2).ok());
  EXPECT_EQ(get_u32(read_log(db + ".wal"), 32 + 4), 1u);
}

}  // namespace
}  // namespace tandrel::pager
