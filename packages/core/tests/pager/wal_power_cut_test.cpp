// A log whose space is kept across resets, cut off by a power failure at every write, sync and
// truncation it makes: whatever part of the unsynced writes reached the disk, a reader that
// follows the format's replay to the letter (and our own) must find the database at a state
// some prefix of the commits made, never with a frame of an earlier round replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <unordered_map>

#include "pager/pager_test_support.h"
#include "pager/wal.h"
#include "support/temp_dir.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace tandrel::pager {
namespace {

using namespace tandrel::pager::testing;

// Small pages keep a round longer than the log's zeroing step cheap to replay thousands of times.
constexpr std::size_t kSmallPage = 64;
constexpr std::size_t kSlot = kWalFrameHeaderSize + kSmallPage;
constexpr int kRoundCommits = 48;  // 144 frames: past one zeroing step of 128

using Pages = std::map<PageId, int>;

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(in ? std::size_t(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

// Replay exactly as the format describes it: frames from offset 32 with consecutive numbers
// from 1, payload CRC checked, a commit frame delivering the page frames its transaction logged
// before it; the first frame out of sequence or damaged ends the log.
Pages literal_replay(const Bytes& log, Pages pages) {
  std::unordered_map<TxId, std::vector<std::pair<PageId, int>>> awaiting;
  std::uint64_t at = kWalHeaderSize;
  std::uint32_t expected = 1;
  while (at + kWalFrameHeaderSize <= log.size()) {
    ByteSpan header(log.data() + at, kWalFrameHeaderSize);
    if (get_u32(header, 4) != expected || at + kSlot > log.size()) break;
    ByteSpan payload(log.data() + at + kWalFrameHeaderSize, kSmallPage);
    if (crc32(payload) != get_u32(header, 8)) break;
    const TxId tx = get_u64(header, 12);
    if (get_u32(header, 20) == 1) {
      for (auto [id, fill] : awaiting[tx]) pages[id] = fill;
      awaiting.erase(tx);
    } else {
      awaiting[tx].emplace_back(get_u32(header, 0), payload[0]);
    }
    ++expected;
    at += kSlot;
  }
  return pages;
}

// Records every mutating call on the log: the file as it was before each call since the last
// sync, so that any mix of those calls' effects can be rebuilt. From the `crash_at`-th call on,
// every call fails, as if the machine had stopped there.
class PowerCut {
 public:
  PowerCut(std::string path, int crash_at) : path_(std::move(path)), crash_at_(crash_at) {
    durable_ = read_bytes(path_);
  }

  FaultAction on_call(FileOp op, const std::string& path) {
    if (path != path_ || op == FileOp::Read || op == FileOp::Open) return {};
    if (++calls_ >= crash_at_) return FaultAction{FaultAction::Kind::Fail, 5};
    Bytes now = read_bytes(path_);
    if (op == FileOp::Sync) {
      durable_ = std::move(now);
      before_.clear();
    } else {
      before_.push_back(std::move(now));
    }
    return {};
  }

  bool crashed() const { return calls_ >= crash_at_; }

  // The files a power cut could leave: the last synced file with any mix of what the calls
  // since changed, taken per unit (the log header, and each slot's frame header and payload),
  // each unit as it was at the sync or after any later call. Every mix when few units changed;
  // otherwise, for each changed unit in file order, it in each of its versions, the units before
  // it all as synced or all as written last, and so the units after it.
  std::vector<Bytes> survivors() const {
    std::vector<Bytes> states = before_;
    states.push_back(read_bytes(path_));
    states.insert(states.begin(), durable_);
    std::size_t size = 0;
    for (const Bytes& state : states) size = std::max(size, state.size());
    // Unit boundaries; a shorter state reads as zeros past its end.
    std::vector<std::pair<std::size_t, std::size_t>> units{{0, std::min(size, kWalHeaderSize)}};
    for (std::size_t at = kWalHeaderSize; at < size; at += kSlot) {
      units.emplace_back(at, std::min(size, at + kWalFrameHeaderSize));
      if (at + kWalFrameHeaderSize < size) units.emplace_back(at + kWalFrameHeaderSize, std::min(size, at + kSlot));
    }
    auto slice = [](const Bytes& state, std::pair<std::size_t, std::size_t> u) {
      Bytes out(u.second - u.first, 0);
      for (std::size_t i = u.first; i < std::min(u.second, state.size()); ++i) out[i - u.first] = state[i];
      return out;
    };
    struct Changed {
      std::size_t unit;
      std::vector<Bytes> versions;  // [0] as synced, back() as written last
    };
    std::vector<Changed> changed;
    for (std::size_t u = 0; u < units.size(); ++u) {
      Changed c{u, {slice(states.front(), units[u])}};
      for (const Bytes& state : states) {
        Bytes v = slice(state, units[u]);
        if (v != c.versions.back()) c.versions.push_back(std::move(v));
      }
      if (c.versions.size() > 1) changed.push_back(std::move(c));
    }
    const std::size_t kept_size = std::max(durable_.size(), states.back().size());
    auto build = [&](const std::vector<std::size_t>& pick) {
      Bytes file = durable_;
      file.resize(kept_size, 0);
      for (std::size_t i = 0; i < changed.size(); ++i) {
        const Bytes& v = changed[i].versions[pick[i]];
        std::copy(v.begin(), v.end(), file.begin() + std::ptrdiff_t(units[changed[i].unit].first));
      }
      return file;
    };
    std::vector<Bytes> out;
    const std::size_t n = changed.size();
    if (n <= 10) {
      for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
        std::vector<std::size_t> pick(n, 0);
        for (std::size_t i = 0; i < n; ++i)
          if ((mask >> i) & 1) pick[i] = changed[i].versions.size() - 1;
        out.push_back(build(pick));
      }
      return out;
    }
    for (std::size_t c = 0; c < n; ++c) {
      for (std::size_t v = 0; v < changed[c].versions.size(); ++v) {
        for (int sides = 0; sides < 4; ++sides) {
          const bool before_written = sides & 1;
          const bool after_written = sides & 2;
          std::vector<std::size_t> pick(n, 0);
          for (std::size_t i = 0; i < n; ++i)
            if ((i < c && before_written) || (i > c && after_written)) pick[i] = changed[i].versions.size() - 1;
          pick[c] = v;
          out.push_back(build(pick));
        }
      }
    }
    return out;
  }

 private:
  std::string path_;
  int crash_at_;
  int calls_ = 0;
  Bytes durable_;
  std::vector<Bytes> before_;
};

Bytes small_page(int fill) { return Bytes(kSmallPage, std::uint8_t(fill)); }

// Each commit writes pages 1 and 2 with the same fill, so a state is one number. Its sync is
// the log's own, or one made through another handle of the file and counted for the log, as the
// group-commit thread does.
struct Syncer {
  File* other = nullptr;
  std::shared_ptr<std::uint64_t> count;
};

Status commit(Wal& wal, TxId tx, int fill, const Syncer& syncer = {}) {
  TRY_STATUS(wal.append_frame_inner(1, tx, false, small_page(fill)));
  TRY_STATUS(wal.append_frame_inner(2, tx, false, small_page(fill)));
  TRY_STATUS(wal.append_commit_frame(tx));
  if (!syncer.other) return wal.sync();
  TRY_STATUS(syncer.other->sync_data());
  ++*syncer.count;
  return {};
}

Status append_only(Wal& wal, TxId tx, int fill) {
  TRY_STATUS(wal.append_frame_inner(1, tx, false, small_page(fill)));
  TRY_STATUS(wal.append_frame_inner(2, tx, false, small_page(fill)));
  return wal.append_commit_frame(tx);
}

std::unique_ptr<Wal> open_small(const std::string& db) {
  auto wal = Wal::open_with_config(db, kSmallPage, true);
  EXPECT_TRUE(wal.ok()) << (wal.ok() ? "" : wal.error().debug());
  return wal.ok() ? std::move(wal).value() : nullptr;
}

TEST(WalKeptSpace, APowerCutAtAnyCallOfAResetAndTheRoundAfterItNeverReplaysAStaleFrame) {
  for (bool external : {false, true}) {
    SCOPED_TRACE(external ? "synced by another handle" : "synced by the log");
    int last_crash = 0;
    for (int crash_at = 1;; ++crash_at) {
      tandrel::testing::TempDir dir("/dev/shm");
      const std::string db = dir.file("g.db");
      const std::string log = db + ".wal";
      auto wal = open_small(db);
      ASSERT_TRUE(wal);
      wal->keep_space_on_reset(true);
      Syncer syncer;
      File other;
      if (external) {
        auto opened = File::open(log, false);
        ASSERT_TRUE(opened.ok());
        other = std::move(opened).value();
        syncer = Syncer{&other, std::make_shared<std::uint64_t>(0)};
        wal->set_external_syncs([count = syncer.count] { return *count; });
      }
      // The first round (the power cut below starts from it as written), then its checkpoint: the
      // database file holds its last state, fill 48.
      for (int i = 1; i <= kRoundCommits; ++i) ASSERT_TRUE(append_only(*wal, TxId(i), i).ok());
      const Pages checkpointed{{1, kRoundCommits}, {2, kRoundCommits}};
      const std::uint64_t kept_size = read_bytes(log).size();

      int acknowledged = 0;
      int written = 0;
      {
        auto cut = std::make_shared<PowerCut>(log, crash_at);
        ScopedFaultHook hook([cut](FileOp op, const std::string& path) { return cut->on_call(op, path); });
        if (wal->reset()) {
          for (int i = 1; i <= kRoundCommits; ++i) {
            const std::uint64_t commits_before = wal->commits_appended();
            Status done = commit(*wal, TxId(kRoundCommits + i), 100 + i, syncer);
            if (wal->commits_appended() > commits_before) written = i;
            if (!done) break;
            acknowledged = i;
          }
        }
        if (!cut->crashed()) {
          // Every call went through: the round reused the first round's space.
          EXPECT_EQ(read_bytes(log).size(), kept_size);
          last_crash = crash_at;
          break;
        }
        wal = nullptr;
        std::vector<Bytes> survivors = cut->survivors();
      std::sort(survivors.begin(), survivors.end());
      survivors.erase(std::unique(survivors.begin(), survivors.end()), survivors.end());
      for (const Bytes& survivor : survivors) {
          const Pages literal = literal_replay(survivor, checkpointed);
          ASSERT_EQ(literal.size(), 2u);
          const int state = literal.at(1);
          ASSERT_EQ(literal.at(2), state) << "crash at call " << crash_at;
          const bool round_two_prefix = state > 100 && state - 100 >= acknowledged && state - 100 <= written;
          const bool nothing_new = state == kRoundCommits && acknowledged == 0;
          ASSERT_TRUE(round_two_prefix || nothing_new)
              << "crash at call " << crash_at << ": replay left fill " << state << " with " << acknowledged
              << " commits acknowledged and " << written << " written";

          // Our own reader on the same file agrees.
          write_file(log, survivor);
          auto reopened = open_small(db);
          ASSERT_TRUE(reopened);
          auto replayed = reopened->replay();
          ASSERT_TRUE(replayed.ok()) << replayed.error().debug();
          Pages ours = checkpointed;
          for (const WalEntry& e : replayed->entries) ours[e.page_id] = e.image[0];
          ASSERT_EQ(ours, literal) << "crash at call " << crash_at;
        }
      }
    }
    // The loop reached a run without a crash, after crashing at every call before it.
    EXPECT_GT(last_crash, 4 * kRoundCommits);
  }
}

// A kept log file, emptied: every reader sees the empty log at once, the next frames overwrite
// the old space, and a log that outgrew the limit is truncated as before.
TEST(WalKeptSpace, ResetKeepsTheFileBelowTheLimitAndTruncatesAboveIt) {
  tandrel::testing::TempDir dir;
  const std::string db = dir.file("g.db");
  const std::string log = db + ".wal";
  auto wal = open_small(db);
  ASSERT_TRUE(wal);
  wal->keep_space_on_reset(true);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(commit(*wal, TxId(i), i).ok());
  const std::uint64_t size = read_bytes(log).size();
  ASSERT_GT(size, kWalHeaderSize + 9 * kSlot);
  ASSERT_TRUE(wal->reset().ok());
  EXPECT_EQ(wal->length(), kWalHeaderSize);
  EXPECT_EQ(wal->next_frame_number(), 1u);
  EXPECT_FALSE(wal->has_unsynced_frames());
  EXPECT_EQ(read_bytes(log).size(), size);
  EXPECT_EQ(literal_replay(read_bytes(log), {}), Pages{});
  {
    auto reopened = open_small(db);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->length(), kWalHeaderSize);
  }

  ASSERT_TRUE(commit(*wal, 4, 40).ok());
  EXPECT_EQ(read_bytes(log).size(), size);
  EXPECT_EQ(literal_replay(read_bytes(log), {}), (Pages{{1, 40}, {2, 40}}));
  auto replayed = wal->replay();
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(replayed->entries.size(), 2u);

  // Without kept space (or when it is switched off again) reset truncates.
  wal->keep_space_on_reset(false);
  ASSERT_TRUE(wal->reset().ok());
  EXPECT_EQ(read_bytes(log).size(), kWalHeaderSize);
  // A log without syncs never keeps space: nothing would order the zeroing before new frames.
  auto unsynced = Wal::open_with_config(dir.file("h.db"), kSmallPage, false);
  ASSERT_TRUE(unsynced.ok());
  (*unsynced)->keep_space_on_reset(true);
  ASSERT_TRUE((*unsynced)->append_frame_inner(1, 1, false, small_page(1)).ok());
  ASSERT_TRUE((*unsynced)->append_commit_frame(1).ok());
  ASSERT_TRUE((*unsynced)->reset().ok());
  EXPECT_EQ(read_bytes(dir.file("h.db") + ".wal").size(), kWalHeaderSize);
}

// A reset whose zeroing or sync fails leaves a log that may already read as empty: the old
// frames must not be followed by new ones, so the next append truncates for real first.
TEST(WalKeptSpace, AFailedResetTruncatesBeforeTheNextAppend) {
  for (FileOp failing : {FileOp::Write, FileOp::Sync}) {
    tandrel::testing::TempDir dir;
    const std::string db = dir.file("g.db");
    const std::string log = db + ".wal";
    auto wal = open_small(db);
    ASSERT_TRUE(wal);
    wal->keep_space_on_reset(true);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(commit(*wal, TxId(i), i).ok());
    {
      ScopedFaultHook hook(fail_nth(failing, log, 1));
      EXPECT_FALSE(wal->reset().ok());
    }
    EXPECT_EQ(wal->length(), kWalHeaderSize);
    ASSERT_TRUE(commit(*wal, 4, 40).ok());
    // Cut to the header, then grown again by the first frame.
    EXPECT_EQ(read_bytes(log).size(), kWalHeaderSize + 129 * kSlot);
    EXPECT_EQ(literal_replay(read_bytes(log), {}), (Pages{{1, 40}, {2, 40}}));
  }
}

}  // namespace
}  // namespace tandrel::pager
