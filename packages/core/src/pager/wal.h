#pragma once
// The write-ahead log beside the database file: a 32-byte header, then frames of a 24-byte
// header and one page image. Replay only reads; emptying the log is the caller's decision.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model.h"
#include "pager/frame_check.h"
#include "pager/mmap.h"
#include "util/bytes.h"
#include "util/file.h"
#include "util/result.h"

namespace tandrel::pager {

inline constexpr std::size_t kWalHeaderSize = 32;
inline constexpr std::size_t kWalFrameHeaderSize = 24;
// A log file larger than this is truncated by `reset` even when space is kept.
inline constexpr std::uint64_t kMaxKeptLogBytes = std::uint64_t(64) << 20;

struct WalEntry {
  PageId page_id;
  Bytes image;
};

// Where a committed page image sits in the log.
struct CommittedFrame {
  PageId page_id;
  std::uint64_t offset;
};

struct ReplayResult {
  std::vector<WalEntry> entries;  // committed page images in commit order
  // Byte length of the log up to and including the last frame that was read intact; a damaged
  // or torn tail starts there.
  std::uint64_t valid_length = kWalHeaderSize;
  std::uint32_t valid_frames = 0;
  bool damaged_tail = false;
  // Byte length and frame count up to and including the last intact commit frame: everything
  // after it can never be delivered.
  std::uint64_t committed_length = kWalHeaderSize;
  std::uint32_t committed_frames = 0;
  // Every committed page frame, in the order replay delivers their images.
  std::vector<CommittedFrame> committed_in_order;
  // Committed transactions (and their page frames) left out because the database file already
  // holds them: their ids are at most the file header's last committed one.
  std::uint64_t stale_transactions = 0;
  std::uint64_t stale_frames = 0;
};

class Wal {
 public:
  static std::string path_for(const std::string& database_path) { return database_path + ".wal"; }

  // An empty log, or one of a foreign format that holds no frames, is replaced by an empty one;
  // a foreign header over frames is Corruption and the file is left as it was. Of a log whose
  // frames end in damage (torn, wrong checksum, out of sequence, a header field no commit could
  // have written) or in frames no commit frame follows, the committed prefix is kept. Opening
  // never writes a log that holds frames: what lies past that prefix is cut off by the first
  // append (or by `reset`), so the next frame follows the last one kept.
  // `bounds`, read from the database file, add the page-id limit and leave out the committed
  // transactions the file already holds.
  static Result<std::unique_ptr<Wal>> open_with_config(const std::string& database_path,
                                                       std::size_t page_size, bool wal_sync,
                                                       std::optional<LogBounds> bounds = std::nullopt);
  // What the open's scan found (committed images in order, stale ones left out).
  const ReplayResult& opened() const { return opened_; }
  // Reads the log without creating or changing it. A missing or empty log, or a foreign one
  // without frames, counts as empty; a foreign header over frames is Corruption, as for a
  // writer; of a damaged or unfinished tail only the committed prefix counts. Nothing may be
  // appended to such a log.
  static Result<std::unique_ptr<Wal>> open_read_only(const std::string& database_path, std::size_t page_size,
                                                     std::optional<LogBounds> bounds);

  // A failed append leaves no frame of the unfinished transaction behind: the log is cut back to
  // its last commit frame, now or (if that cut fails too) before the next append.
  Status append_frame_inner(PageId page_id, TxId tx, bool commit, ByteSpan payload);
  // The same with the payload's CRC-32 already known to the caller (it must be exactly that).
  Status append_frame_with_crc(PageId page_id, TxId tx, bool commit, ByteSpan payload,
                               std::uint32_t payload_crc);
  Status append_commit_frame(TxId tx);
  // Reads the log; never writes it.
  Result<ReplayResult> replay();
  // The same walk keeping no images, only where each committed one lies (`committed_in_order`).
  Result<ReplayResult> replay_frames();
  // The last committed frame of every page, in log order. Kept up to date by the appends; only
  // after the log was cut below a commit is it found again by reading the log.
  Result<std::vector<CommittedFrame>> last_committed_frames();
  // Reads the page image of the frame at `frame.offset` into `image`, checking that the frame
  // is an intact page frame of that page.
  Status read_frame_image(const CommittedFrame& frame, Bytes& image);
  // Empties the log: next frame 1, made durable before it returns. Truncates to the header,
  // unless space is kept (below).
  Status reset();
  // With `on`, `reset` keeps a log file of up to `kMaxKeptLogBytes` at its length, so that the
  // next commits overwrite space the file already has instead of growing it again: it zeroes
  // the first frame header and syncs, and the stale frames behind are zeroed step by step, each
  // step durable before any frame lands in it. Commits that sync anyway pay for that with one
  // small sync per step instead of a growing file's metadata and a truncation per checkpoint.
  void keep_space_on_reset(bool on) { keep_space_ = on && wal_sync_; }
  bool keeps_space() const { return keep_space_; }
  // Counts the syncs of this log file that someone else makes (the group-commit thread): once
  // each has returned, and never again after one failed. Zeros written ahead of the frames
  // count as durable after two more of them, or after a sync of our own.
  void set_external_syncs(std::function<std::uint64_t()> count) { external_syncs_ = std::move(count); }
  // Cuts the log back to `length` bytes (a frame boundary) with `next_frame` as the next number.
  Status truncate_to(std::uint64_t length, std::uint32_t next_frame);
  // Drops the frames appended after the last commit frame (and after the kept frames, below).
  // Commit paths call it when they give up halfway, so that a later commit frame of the same
  // transaction id cannot adopt them.
  Status discard_uncommitted();
  // The frames appended so far belong to the running transaction, which has not ended: a failed
  // append or discard cuts back to here, not to the last commit frame, until they are released.
  void keep_uncommitted_frames();
  void release_uncommitted_frames();
  // Writes a new image (its CRC-32 given) into the page frame numbered `frame` of an unfinished
  // transaction, keeping its number. Until it succeeds the frame may be torn: the caller writes
  // it again before any commit frame follows it.
  Status rewrite_page_frame(std::uint32_t frame, PageId page_id, TxId tx, ByteSpan payload,
                            std::uint32_t payload_crc);
  // Copies `payload` over the image of page frame `frame` of an unfinished transaction through
  // the log's shared map, leaving the frame header, and so its CRC, as it was: the frame reads
  // as damaged (which only ends a scan, as it follows the last commit frame) until
  // rewrite_page_frame seals it. False, with nothing written, when the log is not written in
  // place (see writes_in_place); Io when the file system cannot hold the frame.
  Result<bool> store_page_image(std::uint32_t frame, PageId page_id, ByteSpan payload);
  // Frames are written in place through a shared map: the log is mapped, and its file system
  // overwrites blocks where they are (a store cannot need new space, so it cannot fail).
  bool writes_in_place() const { return in_place_ && map_allowed_; }
  // The payload of a committed page frame, checked as read_frame_image checks it, without a
  // copy: a view into the log's memory map that stays valid until the log is next written, cut
  // or mapped again (viewing another committed frame does neither). Without a map it is read
  // into `fallback`, which the view then shows.
  Result<ByteSpan> committed_frame_view(const CommittedFrame& frame, Bytes& fallback);
  // Done with the views of these frames: the pages they were read through leave the process's
  // resident set (a checkpoint reads the whole log once and need not hold it all resident).
  void release_frame_views(std::span<const CommittedFrame> frames);
  // Reads the payload of the page frame numbered `frame`, which lies before the log's end, into
  // `payload` (one page), checking that it is an intact page frame of `page_id` (its CRC only
  // when `check_crc`: not for a frame whose image was stored since it was last sealed).
  Status read_page_frame(PageId page_id, std::uint32_t frame, MutableByteSpan payload, bool check_crc = true);
  // The same checks, handing back the payload where it lies (the map, or a buffer of the log's
  // own); valid until the next call on the log.
  Result<ByteSpan> view_page_frame(PageId page_id, std::uint32_t frame, bool check_crc = true);
  // Byte offset of frame number `frame`.
  std::uint64_t frame_offset(std::uint32_t frame) const {
    return kWalHeaderSize + std::uint64_t(frame - 1) * (kWalFrameHeaderSize + page_size_);
  }
  Status write_header();
  // Whether frames are read back through a memory map of the log (on unless the caller turns
  // it off, as it does when the database is opened without memory maps).
  void set_read_mapping(bool on) {
    map_allowed_ = on;
    if (!on) map_.reset();
  }
  // A data sync of the log file when `wal_sync` is on; nothing otherwise.
  Status sync();

  bool wal_sync() const { return wal_sync_; }
  // Frames were appended (or found at open) since the log was last forced to stable storage.
  bool has_unsynced_frames() const { return unsynced_; }
  // Some committed frame may not be on stable storage yet (frames of an unfinished transaction
  // do not count).
  bool has_unsynced_commits() const { return unsynced_ && committed_length_ > synced_length_; }
  std::uint32_t next_frame_number() const { return next_frame_; }
  // Commit frames appended since the log was opened: a change of the committed state.
  std::uint64_t commits_appended() const { return commits_appended_; }
  std::uint64_t length() const { return length_; }
  // Bytes past the kept frames wait to be cut off.
  bool has_uncut_tail() const { return needs_discard_; }
  File& file() { return file_; }
  const std::string& path() const { return file_.path(); }

 private:
  Wal() = default;
  Status write_fresh();
  // `reset` for a kept file: zeroes the first frame header alone, then syncs.
  Status recycle();
  // Zeroes stale bytes up to at least `need` (a step at a time, past what zero_ahead wrote)
  // and syncs.
  Status clear_ahead(std::uint64_t need);
  // Writes the next step of zeros without a sync, for a later sync to make durable before the
  // frames reach it.
  void zero_ahead();
  void absorb_external_syncs();
  void set_clean(std::uint64_t end) { clean_end_ = zeroed_end_ = end; }
  // Writes `frame` at the logical end; past the file's end it also writes zeroed frames after
  // it, so that the next commits overwrite allocated space and their data sync need not wait
  // for the file's size to reach stable storage. A zeroed frame header reads as the log's end.
  Status write_frame(ByteSpan frame);
  // Fills frame_buffer_ with one frame.
  void build_frame(std::uint32_t number, PageId page_id, TxId tx, bool commit, ByteSpan payload,
                   std::uint32_t payload_crc);
  // The `size` bytes at `offset` (below length_) through the log's memory map, mapped or
  // widened on the way; nullptr when no map can be had.
  const std::uint8_t* mapped(std::uint64_t offset, std::size_t size);
  // The frame numbered `frame` (below length_) through the map, for writing, once the file
  // system has allocated it; nullptr when the log is not written in place.
  Result<std::uint8_t*> writable_frame(std::uint32_t frame);
  // Walks the frames in [header, limit); collects committed images when `collect` is set.
  Result<ReplayResult> scan(std::uint64_t limit, bool collect, const std::optional<LogBounds>& bounds);

  File file_;
  std::size_t page_size_ = 0;
  std::uint32_t next_frame_ = 1;
  std::uint64_t commits_appended_ = 0;
  std::uint64_t length_ = kWalHeaderSize;
  // Physical length. Bytes in [length_, clean_end_) are zero on stable storage; past clean_end_
  // (when it is below file_size_) lie stale frames of an earlier round of a kept file.
  std::uint64_t file_size_ = kWalHeaderSize;
  std::uint64_t clean_end_ = kWalHeaderSize;
  // Zeros are written up to here, durable once a sync that began after them returned.
  std::uint64_t zeroed_end_ = kWalHeaderSize;
  std::uint64_t zeroed_at_syncs_ = 0;
  std::function<std::uint64_t()> external_syncs_;
  bool keep_space_ = false;
  // End of the last commit frame and the frame number that follows it.
  std::uint64_t committed_length_ = kWalHeaderSize;
  std::uint32_t committed_next_frame_ = 1;
  bool unsynced_ = false;
  // The log up to here was forced to stable storage by the last sync.
  std::uint64_t synced_length_ = kWalHeaderSize;
  // A failed append or cut left bytes past the last commit frame that must go first.
  bool needs_discard_ = false;
  // End of the running transaction's kept frames and the frame number that follows it; 0 when
  // none are kept.
  std::uint64_t kept_length_ = 0;
  std::uint32_t kept_next_frame_ = 0;
  bool wal_sync_ = true;
  // Page frames no commit frame has claimed yet, and the last committed frame of each page.
  struct PendingFrame {
    TxId tx;
    PageId page_id;
    std::uint64_t offset;
  };
  std::vector<PendingFrame> pending_;
  std::unordered_map<PageId, std::uint64_t> last_committed_;
  // False once a cut below a commit left last_committed_ unknown.
  bool last_committed_known_ = true;
  Bytes frame_buffer_;
  Bytes read_buffer_;
  // A read-only map of the log reaching past its end, so that a growing log is mapped again
  // only when it doubles. Only bytes below length_, which were all written and are never cut
  // while they count, are read through it; it sees every write as the file does.
  std::unique_ptr<Mmap> map_;
  bool map_allowed_ = true;
  // Writes frames through the map (writable then); decided at open by the file system's kind.
  bool in_place_ = false;
  // The file system has allocated the log's blocks below here (see writable_frame).
  std::uint64_t reserved_until_ = kWalHeaderSize;
  // A commit frame's payload and its checksum, the same for every commit.
  Bytes zero_page_;
  std::uint32_t zero_page_crc_ = 0;
  // The zeroed frames written after a frame that grows the file, made once.
  Bytes growth_zeros_;
  ReplayResult opened_;
};

}  // namespace tandrel::pager
