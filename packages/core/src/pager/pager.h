#pragma once
// The page file: fixed-size pages behind an LRU cache with CRC-32 trailers, the write-ahead log,
// and the shadow pages of the running transaction (rollback, checkpoint, recovery).
//
// A transaction may change more pages than the cache holds: when the least recently used page
// is one it changed, that page goes to the log as a frame of the transaction (no commit frame
// yet) and is read back from there. Its commit frame makes those frames committed (and they are
// read from there until a checkpoint copies them into the file); a rollback cuts them off. The
// file only ever receives committed images.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "model.h"
#include "pager/page_frames.h"
#include "pager/spill_map.h"
#include "pager/wal.h"
#include "util/bytes.h"
#include "util/file.h"
#include "util/lru_map.h"
#include "util/prefetch.h"
#include "util/result.h"

namespace tandrel::pager {

inline constexpr std::size_t kPageSize = 8192;
inline constexpr std::size_t kChecksumSize = 4;

struct Page {
  PageId id = 0;
  PageBytes data;      // exactly page-size bytes; the last 4 are the checksum trailer
  bool dirty = false;  // the cached bytes differ from the database file
  // The shadow transaction that last saw this page (the pager's count of them).
  std::uint64_t shadow_epoch = 0;
};

class Mmap;  // read-only shared mapping of the database file (pager.cpp)

class Pager {
 public:
  // Opens (creating, mode 0666) the file and its log, then replays committed log transactions.
  // The file is locked exclusively (advisory) before the log is touched: a second independent
  // open of the same file fails with InvalidArgument. A log path that names the database file
  // itself is refused before anything is written.
  //
  // `read_only` opens both files for reading without creating them and takes the lock shared,
  // so that read-only opens of the file may run together while none may write. Nothing is
  // recovered: the log's committed images are read in place of the file's pages they replace.
  static Result<std::unique_ptr<Pager>> open_with_all_config(const std::string& path, bool wal_sync,
                                                             bool use_mmap, std::uint64_t cache_size,
                                                             bool checksum_enabled,
                                                             std::optional<std::uint64_t> max_size,
                                                             bool read_only = false);
  // The same open in two steps, for a caller with more to load before the open counts as done:
  // the log is recovered into the file but kept as it was until `finish_open` empties it, so a
  // failure in between leaves it for the next open. A read-only open needs no second step.
  static Result<std::unique_ptr<Pager>> open_keeping_log(const std::string& path, bool wal_sync,
                                                         bool use_mmap, std::uint64_t cache_size,
                                                         bool checksum_enabled,
                                                         std::optional<std::uint64_t> max_size,
                                                         bool read_only = false);
  Status finish_open();
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  std::size_t page_size() const { return kPageSize; }
  std::uint64_t page_count() const { return (file_len_ + kPageSize - 1) / kPageSize; }
  // Cached pages dropped or replaced so far: a Page* from fetch_page stays valid while this
  // count holds.
  std::uint64_t cache_drops() const { return cache_->drops(); }
  std::uint64_t file_len() const { return file_len_; }
  bool checksum_enabled() const { return checksum_enabled_; }
  bool read_only() const { return read_only_; }

  // Mutable access to the cached page. The pointer is valid until the next call into the pager.
  // A caller that changes the bytes sets `dirty` (and reports the page to the transaction).
  Result<Page*> fetch_page(PageId id);
  // The bytes of a page for reading only, valid until the next call into the pager. A page the
  // cache does not hold and whose newest image is the file's is read where the memory map shows
  // it, neither copied nor cached; its checksum is verified the first time this map shows it
  // (the map is dropped whenever the pager writes the file, so what was verified cannot change
  // under it). Any other page comes through fetch_page.
  Result<ByteSpan> read_page(PageId id);
  // Starts loading the bytes at `offsets` of a page that is cached or mapped; does nothing for
  // any other. Leaves recency and contents alone.
  void prefetch(PageId id, std::initializer_list<std::size_t> offsets) const {
    const std::uint8_t* bytes = nullptr;
    if (const Page* page = cache_->peek(id)) {
      bytes = page->data.data();
    } else if (map_bytes_.size() / kPageSize > id) {
      bytes = map_bytes_.data() + std::size_t(id) * kPageSize;
    } else {
      return;
    }
    for (std::size_t offset : offsets) {
      if (offset < kPageSize) tandrel::prefetch(bytes + offset);
    }
  }
  // Zero-filled, checksummed, cached and dirty; ids are handed out consecutively.
  Result<PageId> allocate_page();
  // fetch_page, then `action` on the page bytes; returns what the action returns.
  template <class F>
  auto with_page(PageId id, F&& action) -> std::invoke_result_t<F, ByteSpan> {
    auto page = fetch_page(id);
    if (!page) return std::move(page).error();
    return action(ByteSpan((*page)->data));
  }
  // Reads one page image from the file (not cached), verifying its checksum.
  Result<Bytes> load_page_bytes(PageId id);
  // The same into `buffer`, which holds exactly one page.
  Status load_page_into(PageId id, MutableByteSpan buffer);
  // For a scan of the whole file while file_holds_uncached_pages() holds: reads the pages
  // first, first + 1, ... that fill `buffer` (whole pages) with one positional read, past the
  // cache, the log and the map, so that the file's pages do not stay mapped into the process.
  // Several threads may call it at once until the next call that writes the file. Returns how
  // many pages from the first on were read and verified (pages past the file's end read as
  // empty pages); when the first page itself fails, its failure.
  Result<std::size_t> read_file_pages(PageId first, MutableByteSpan buffer);
  // True when every page the cache does not hold has its newest image in the file: none lives
  // only in the log (a running transaction's spilled page, or a committed one not yet copied
  // into the file, which a read-only open reads from the log).
  bool file_holds_uncached_pages() const { return spilled_.empty() && logged_.empty() && committed_log_.empty(); }
  Status write_page_to_disk(PageId id, ByteSpan bytes);
  // The pages first, first + 1, ... from `images`, in one write.
  Status write_run_to_disk(PageId first, std::span<const ByteSpan> images);

  static Status apply_page_checksum(bool checksum_enabled, std::size_t page_size, PageId id,
                                    MutableByteSpan bytes);
  static Status verify_page_checksum(std::size_t page_size, bool checksum_enabled, PageId id,
                                     ByteSpan bytes);

  // Shadow transactions. Pages the cache has to give up while one runs go to the log as frames
  // of `tx`.
  void begin_shadow_transaction(TxId tx);
  // After the transaction's commit frame is in the log: its pages written early stay readable
  // as committed pages.
  void end_shadow_transaction();
  bool in_shadow_transaction() const { return tx_start_len_.has_value(); }
  // Where the log ended when the running transaction began.
  std::uint64_t transaction_log_start() const { return tx_log_length_; }
  // Puts every page the transaction touched back as it was before it (from its shadow copy, or
  // by dropping the page so that the file's committed image is read again), forgets the pages
  // allocated since it began and cuts the frames it wrote before a commit off the log (or, when
  // that fails, before the next frame is appended).
  Status rollback_shadow_transaction();
  // Copies one page image (cached, else from the file) into the log as a page frame of `tx`.
  // A page of the running transaction whose newest image is already in the log is skipped.
  Status append_page_to_wal(PageId id, TxId tx);
  // Writes every committed log image into the file, syncs it, then empties the log. A failure
  // leaves the log as it was, so the images stay recoverable.
  Status checkpoint();

  Wal& wal() { return *wal_; }
  // False once the database file has no name left (deleted while open).
  Result<bool> file_still_linked() const { return file_.still_linked(); }

  // Pages of the committed state: those of a running transaction's new pages are left out.
  std::uint64_t committed_page_count() const {
    return ((tx_start_len_ ? *tx_start_len_ : file_len_) + kPageSize - 1) / kPageSize;
  }
  // The committed image of a page, checksummed, as recovery would leave it in the file: the
  // copy taken before the running transaction touched it, else the cached page, else the file.
  Status copy_committed_page(PageId id, MutableByteSpan out);

  // Ids of the cached pages that are dirty.
  std::vector<PageId> dirty_page_ids() const;
  std::size_t dirty_page_count() const;

  // Asked before a dirty page is evicted to the file; a failure refuses the write and is
  // returned by the call that needed the room.
  void set_eviction_gate(std::function<Status()> gate) { eviction_gate_ = std::move(gate); }

  // Pages written to the file by eviction so far (for metrics).
  std::uint64_t evictions() const { return evictions_; }
  // Pages of running transactions written to the log to make room, so far.
  std::uint64_t spills() const { return spills_; }
  // Pages of the running transaction that have a frame in the log, ascending.
  std::vector<PageId> spilled_page_ids() const { return spilled_.pages(); }
  bool has_spilled_pages() const { return !spilled_.empty(); }
  // The newest image of such a page, from the log, without caching it.
  Status read_spilled_page(PageId id, MutableByteSpan image);
  // Called before the running transaction's commit frame is appended: writes again any of its
  // frames a failed write left torn, seals the frames stored in place (trailer and CRC) and, if
  // frames were rewritten, forces the log to stable storage, so that the commit frame can never
  // get there before the images it commits.
  Status settle_spilled_frames();

 private:
  Pager() = default;
  // Saves the page's first image (and dirty flag) of the running transaction, for rollback.
  // Inline: every fetch comes here, and the page's mark nearly always answers.
  void ensure_shadow(Page& page) {
    if (!tx_start_len_ || page.shadow_epoch == shadow_epoch_) return;
    shadow_first_touch(page);
  }
  void shadow_first_touch(Page& page);
  // Pages from the file's length at the transaction's start on were allocated by it.
  bool allocated_by_transaction(PageId id) const;
  // Makes room for one more cache entry by removing the least recently used one.
  Status make_room();
  Status evict_entry(Page& page);
  // A dirty page touched or allocated by the running transaction may hold its changes, which
  // must not reach the file: it leaves the cache through the log.
  bool held_by_transaction(const Page& page) const {
    return page.dirty && tx_start_len_ &&
           (page.shadow_epoch == shadow_epoch_ || allocated_by_transaction(page.id));
  }
  Status spill(Page& page);
  // A page image, given its trailer here, as a page frame of `tx`: appended, or written over
  // the page's frame of the running transaction.
  Status append_image(PageId id, TxId tx, MutableByteSpan image);
  Status rewrite_image(PageId id, std::uint32_t frame, MutableByteSpan image);
  // Puts a newer image of a spilled page into its frame: stored in place and sealed at the
  // commit where the log allows it, else rewritten whole.
  Status write_over_frame(PageId id, std::uint32_t frame, MutableByteSpan image);
  // CRC-32 of a checksummed page image, as a log frame carries it.
  std::uint32_t frame_crc(ByteSpan image) const;
  // Maps the file when it is to be read through a map and is not mapped yet (syncing it first,
  // so the map shows every write); a mapping failure leaves it unmapped.
  Status ensure_map();
  // Every write to the database file drops the map first: pages read through it were checked
  // against the file as it was.
  void drop_map();
  // Writes each page's last committed image from the log into the file, then syncs it.
  Status write_committed_frames(const std::vector<CommittedFrame>& frames);
  // Applies the committed images left in the log at open (the log itself is left alone).
  Status recover();
  // What the file's length and header tell the log's checks, read before the log is.
  Result<LogBounds> log_bounds(std::uint64_t length);
  bool verify_page_checksum_quietly(ByteSpan page) const;
  // Calls `write` for runs of the frames but page 0's, each run a few hundred pages of
  // consecutive ids at most (ascending), syncs the file, then writes page 0 and syncs.
  Status write_header_last(const std::vector<CommittedFrame>& frames,
                           const std::function<Status(std::span<const CommittedFrame>)>& write);
  // No page may reach the file before the log frames that commit it are on stable storage.
  Status make_log_durable();
  Status sync_file();
  // Read-only opens: takes the log's last committed image of each page as that page, after
  // checking every image as recovery would.
  Status adopt_committed_log();

  File file_;
  // Page images read from the log for one run of a checkpoint when the log is not mapped.
  std::vector<Bytes> run_copies_;
  bool read_only_ = false;
  // Read-only opens: where the last committed image of each page lies in the log.
  std::unordered_map<PageId, CommittedFrame> committed_log_;
  Bytes committed_log_image_;
  std::unique_ptr<Mmap> map_;
  // What map_ shows (empty without a map), and which of its pages have had their checksum
  // verified since it was made.
  ByteSpan map_bytes_;
  std::vector<bool> map_verified_;
  bool use_mmap_ = false;
  bool checksum_enabled_ = true;
  std::uint64_t file_len_ = 0;
  // Physical length of the file; pages between it and file_len_ live only in the cache.
  std::uint64_t disk_len_ = 0;
  // Pages were written since the file was last forced to stable storage.
  bool file_unsynced_ = false;
  // Before the cache and the shadow copies, whose buffers it holds.
  PageFrames frames_{kPageSize};
  std::unique_ptr<LruMap<PageId, Page>> cache_;
  struct Shadow {
    PageBytes image;
    // The committed image was only in the cache and the log, not in the file.
    bool was_dirty = false;
  };
  // Copies of pages as they were before the transaction. Pages that were dirty then always get
  // one (there are at most a cache's worth); others only up to the budget, beyond which a
  // rollback drops them and the file gives their committed image back.
  std::unordered_map<PageId, Shadow> shadow_;
  std::size_t shadow_budget_ = 0;
  std::optional<std::uint64_t> tx_start_len_;
  std::uint64_t shadow_epoch_ = 0;
  // The running transaction, and where the log ended when it began.
  TxId tx_ = 0;
  std::uint64_t tx_log_length_ = 0;
  std::uint32_t tx_log_next_frame_ = 1;
  // A page goes to the log once per transaction: when it leaves the cache again its frame is
  // written over, so the log grows by the pages changed, not by the times they were dropped.
  SpillMap spilled_;
  // Frames of the running transaction whose rewrite failed (their pages stay cached), and
  // whether any frame was rewritten at all.
  std::vector<std::pair<PageId, std::uint32_t>> torn_frames_;
  bool rewrote_frames_ = false;
  // Spilled pages whose image was stored in place since their frame was last sealed: the frame
  // has neither trailer nor CRC to match until settle_spilled_frames gives it both.
  SpillMap unsealed_;
  // Committed pages that left the cache through the log and have not reached the file since:
  // read from their committed frame until a checkpoint writes them.
  SpillMap logged_;
  std::uint64_t spills_ = 0;
  std::optional<std::uint64_t> max_size_;
  std::unique_ptr<Wal> wal_;
  std::uint64_t evictions_ = 0;
  // While recovery writes: how many missing pages below a written one may be filled.
  std::uint64_t fill_limit_ = 0;
  std::function<Status()> eviction_gate_;
  // The checksummed copy of a page on its way into the log, kept for the next page.
  Bytes wal_image_;
};

}  // namespace tandrel::pager
