#include "pager/wal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "util/crc32.h"
#include "util/stream_copy.h"

namespace tandrel::pager {

namespace {

constexpr char kWalMagic[8] = {'K', 'E', 'L', 'V', 'W', 'A', 'L', '\0'};
constexpr std::uint16_t kWalMajor = 1;
constexpr std::uint16_t kWalMinor = 0;
constexpr std::uint32_t kMaxFrameNumber = std::numeric_limits<std::uint32_t>::max();
// Zeroed frames written past the end whenever the log outgrows its file: about a megabyte, so a
// run of single-page commits extends the file once every few dozen commits.
constexpr std::uint64_t kGrowthFrames = 128;

Bytes header_bytes(std::size_t page_size) {
  Bytes h(kWalHeaderSize, 0);
  std::memcpy(h.data(), kWalMagic, sizeof kWalMagic);
  put_u16(h, 8, kWalMajor);
  put_u16(h, 10, kWalMinor);
  put_u32(h, 12, std::uint32_t(page_size));
  return h;
}

bool header_matches(ByteSpan h, std::size_t page_size) {
  return std::memcmp(h.data(), kWalMagic, sizeof kWalMagic) == 0 && get_u16(h, 8) == kWalMajor &&
         get_u16(h, 10) == kWalMinor && get_u32(h, 12) == page_size;
}

// The offset of each page's last frame among committed frames given in log order.
std::unordered_map<PageId, std::uint64_t> last_offsets(const std::vector<CommittedFrame>& in_order) {
  std::unordered_map<PageId, std::uint64_t> last;
  for (const CommittedFrame& frame : in_order) last[frame.page_id] = frame.offset;
  return last;
}

// File systems that write a block over where it lies once it is allocated: a store through a
// shared map into a range written (or reserved) before never needs new space there, so it
// cannot fail. Copy-on-write file systems allocate anew on every overwrite, and a full disk
// would then arrive as a signal in the middle of a store; their logs are written with writes.
// Data syncs of the file cover pages changed through a shared map on Linux, which is the only
// place the kind is known.
bool overwrites_in_place(std::uint32_t file_system) {
  constexpr std::uint32_t kExt = 0xEF53;  // ext2, ext3, ext4
  constexpr std::uint32_t kXfs = 0x58465342;
  constexpr std::uint32_t kTmpfs = 0x01021994;
  return file_system == kExt || file_system == kXfs || file_system == kTmpfs;
}

bool all_zero(ByteSpan data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether the log starts with our header for this page size. Another format, version or page
// size is no error without frames, as there is nothing to lose; over frames it may be our own
// log with a damaged header, whose commits only a person can save.
Result<bool> header_recognised(const File& file, std::uint64_t size, std::size_t page_size) {
  Bytes header(kWalHeaderSize, 0);
  TRY_ASSIGN(std::size_t got, file.read_at(0, header));
  if (got >= kWalHeaderSize && header_matches(header, page_size)) return true;
  Bytes first(kWalFrameHeaderSize, 0);
  std::size_t first_got = 0;
  if (size > kWalHeaderSize) {
    TRY_ASSIGN(first_got, file.read_at(kWalHeaderSize, first));
  }
  if (first_got > 0 && !all_zero(ByteSpan(first).first(first_got))) {
    return GraphError::corruption("the log file " + file.path() +
                                  " has an unrecognised header but holds frames; it was left untouched");
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Wal>> Wal::open_with_config(const std::string& database_path,
                                                   std::size_t page_size, bool wal_sync,
                                                   std::optional<LogBounds> bounds) {
  if (page_size == 0 || page_size > std::numeric_limits<std::uint32_t>::max())
    return GraphError::invalid_argument("WAL page size out of range");
  std::unique_ptr<Wal> wal(new Wal());
  wal->page_size_ = page_size;
  wal->wal_sync_ = wal_sync;
  wal->zero_page_.assign(page_size, 0);
  wal->zero_page_crc_ = crc32(wal->zero_page_);
  bool created = false;
  TRY_ASSIGN(wal->file_, File::open(path_for(database_path), true, &created));
  wal->in_place_ = overwrites_in_place(wal->file_.file_system_type());
  TRY_ASSIGN(std::uint64_t size, wal->file_.size());
  if (size == 0) {
    TRY_STATUS(wal->write_fresh());
    // The new file's name must survive a power cut as well as its header.
    if (created) TRY_STATUS(sync_parent_directory(wal->file_.path()));
    return wal;
  }

  TRY_ASSIGN(bool recognised, header_recognised(wal->file_, size, page_size));
  if (!recognised) {
    TRY_STATUS(wal->write_fresh());
    return wal;
  }

  TRY_ASSIGN(ReplayResult scanned, wal->scan(size, false, bounds));
  wal->length_ = scanned.committed_length;
  wal->file_size_ = size;
  wal->next_frame_ = scanned.committed_frames + 1;
  wal->committed_length_ = scanned.committed_length;
  wal->committed_next_frame_ = scanned.committed_frames + 1;
  // Everything past the last commit frame kept (damage, frames never committed, zeroed space
  // the file grew into) is cut before the next append; the file is not written here.
  wal->needs_discard_ = size != scanned.committed_length;
  wal->set_clean(scanned.committed_length);
  // Stale transactions were left out of the scan's list but are still in the log: a checkpoint
  // of this log must not write them either.
  wal->last_committed_ = last_offsets(scanned.committed_in_order);
  wal->last_committed_known_ = true;
  // Whether a crashed writer synced these frames is unknown.
  wal->unsynced_ = wal->length_ > kWalHeaderSize;
  wal->opened_ = std::move(scanned);
  return wal;
}

Result<std::unique_ptr<Wal>> Wal::open_read_only(const std::string& database_path, std::size_t page_size,
                                                 std::optional<LogBounds> bounds) {
  if (page_size == 0 || page_size > std::numeric_limits<std::uint32_t>::max())
    return GraphError::invalid_argument("WAL page size out of range");
  std::unique_ptr<Wal> wal(new Wal());
  wal->page_size_ = page_size;
  wal->wal_sync_ = false;
  auto opened = File::open_read_only(path_for(database_path));
  if (!opened) {
    const IoError* io = opened.error().io();
    if (io && io->os_code == ENOENT) return wal;
    return std::move(opened).error();
  }
  wal->file_ = std::move(opened).value();
  TRY_ASSIGN(std::uint64_t size, wal->file_.size());
  if (size == 0) return wal;
  // As for a writer: without frames there is nothing to read, over frames nothing to trust.
  TRY_ASSIGN(bool recognised, header_recognised(wal->file_, size, page_size));
  if (!recognised) return wal;
  TRY_ASSIGN(ReplayResult scanned, wal->scan(size, false, bounds));
  wal->length_ = scanned.committed_length;
  wal->file_size_ = size;
  wal->next_frame_ = wal->committed_next_frame_ = scanned.committed_frames + 1;
  wal->committed_length_ = scanned.committed_length;
  wal->last_committed_ = last_offsets(scanned.committed_in_order);
  wal->last_committed_known_ = true;
  wal->opened_ = std::move(scanned);
  return wal;
}

Status Wal::write_fresh() {
  TRY_STATUS(file_.set_len(0));
  length_ = 0;
  file_size_ = 0;
  reserved_until_ = kWalHeaderSize;
  pending_.clear();
  last_committed_.clear();
  last_committed_known_ = true;
  TRY_STATUS(write_header());
  length_ = kWalHeaderSize;
  file_size_ = kWalHeaderSize;
  set_clean(kWalHeaderSize);
  next_frame_ = 1;
  committed_length_ = kWalHeaderSize;
  committed_next_frame_ = 1;
  unsynced_ = false;
  synced_length_ = kWalHeaderSize;
  needs_discard_ = false;
  return {};
}

Status Wal::write_header() {
  TRY_STATUS(file_.write_all_at(0, header_bytes(page_size_)));
  return file_.sync_data();
}

Status Wal::append_frame_inner(PageId page_id, TxId tx, bool commit, ByteSpan payload) {
  return append_frame_with_crc(page_id, tx, commit, payload, crc32(payload));
}

Status Wal::append_frame_with_crc(PageId page_id, TxId tx, bool commit, ByteSpan payload,
                                  std::uint32_t payload_crc) {
  if (payload.size() != page_size_)
    return GraphError::invalid_argument("WAL frame size does not match pager page size");
  if (needs_discard_) TRY_STATUS(discard_uncommitted());
  // Checked before writing: a frame carrying the last number would be refused by every reader.
  if (next_frame_ == kMaxFrameNumber) return GraphError::corruption("WAL frame number overflow");

  build_frame(next_frame_, page_id, tx, commit, payload, payload_crc);
  const Bytes& frame = frame_buffer_;
  if (auto written = write_frame(frame); !written) {
    needs_discard_ = true;
    static_cast<void>(discard_uncommitted());
    return std::move(written).error();
  }
  const std::uint64_t offset = length_;
  length_ += frame.size();
  ++next_frame_;
  unsynced_ = true;
  if (commit) {
    committed_length_ = length_;
    committed_next_frame_ = next_frame_;
    // Frames of other transactions stay pending, as replay would keep them awaiting.
    std::erase_if(pending_, [&](const PendingFrame& f) {
      if (f.tx != tx) return false;
      last_committed_[f.page_id] = f.offset;
      return true;
    });
  } else {
    pending_.push_back(PendingFrame{tx, page_id, offset});
  }
  return {};
}

void Wal::build_frame(std::uint32_t number, PageId page_id, TxId tx, bool commit, ByteSpan payload,
                      std::uint32_t payload_crc) {
  // One buffer for every frame: a commit's frames are built and written one after another.
  Bytes& frame = frame_buffer_;
  frame.resize(kWalFrameHeaderSize + page_size_);
  put_u32(frame, 0, page_id);
  put_u32(frame, 4, number);
  put_u32(frame, 8, payload_crc);
  put_u64(frame, 12, tx);
  put_u32(frame, 20, commit ? 1u : 0u);
  std::memcpy(frame.data() + kWalFrameHeaderSize, payload.data(), payload.size());
}

Status Wal::rewrite_page_frame(std::uint32_t frame, PageId page_id, TxId tx, ByteSpan payload,
                               std::uint32_t payload_crc) {
  if (payload.size() != page_size_)
    return GraphError::invalid_argument("WAL frame size does not match pager page size");
  if (frame == 0 || frame_offset(frame) + kWalFrameHeaderSize + page_size_ > length_)
    return GraphError::invalid_argument("WAL frame to rewrite lies beyond the log's end");
  TRY_ASSIGN(std::uint8_t* at, writable_frame(frame));
  unsynced_ = true;
  if (at) {
    MutableByteSpan frame_bytes(at, kWalFrameHeaderSize + page_size_);
    put_u32(frame_bytes, 0, page_id);
    put_u32(frame_bytes, 4, frame);
    put_u32(frame_bytes, 8, payload_crc);
    put_u64(frame_bytes, 12, tx);
    put_u32(frame_bytes, 20, 0);
    std::memcpy(at + kWalFrameHeaderSize, payload.data(), payload.size());
    return {};
  }
  build_frame(frame, page_id, tx, false, payload, payload_crc);
  return file_.write_all_at(frame_offset(frame), frame_buffer_);
}

Result<bool> Wal::store_page_image(std::uint32_t frame, PageId page_id, ByteSpan payload) {
  if (payload.size() != page_size_)
    return GraphError::invalid_argument("WAL frame size does not match pager page size");
  if (frame == 0 || frame_offset(frame) + kWalFrameHeaderSize + page_size_ > length_)
    return GraphError::invalid_argument("WAL frame to rewrite lies beyond the log's end");
  TRY_ASSIGN(std::uint8_t* at, writable_frame(frame));
  if (!at) return false;
  if (get_u32(ByteSpan(at, kWalFrameHeaderSize), 0) != page_id || get_u32(ByteSpan(at, kWalFrameHeaderSize), 4) != frame)
    return GraphError::corruption("WAL frame to rewrite belongs to another page");
  copy_streaming(at + kWalFrameHeaderSize, payload.data(), payload.size());
  unsynced_ = true;
  return true;
}

Result<std::uint8_t*> Wal::writable_frame(std::uint32_t frame) {
  if (!writes_in_place()) return nullptr;
  const std::uint64_t offset = frame_offset(frame);
  const std::size_t size = kWalFrameHeaderSize + page_size_;
  // Every byte below length_ was written once, which on these file systems already holds its
  // blocks; allocating them explicitly makes sure, and a full disk is reported here, as Io,
  // before a single byte is stored. Committed frames are never written again, so the range
  // starts after them.
  if (offset + size > reserved_until_) {
    const std::uint64_t from = std::max(reserved_until_, committed_length_);
    if (auto reserved = file_.reserve(from, length_ - from); !reserved) {
      // A file system that cannot allocate ahead is written with writes from now on.
      const IoError* io = reserved.error().io();
      const int code = io && io->os_code ? *io->os_code : 0;
      if (code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS) {
        in_place_ = false;
        map_.reset();
        return nullptr;
      }
      return std::move(reserved).error();
    }
    reserved_until_ = length_;
  }
  // The map is writable whenever frames are written in place.
  if (!mapped(offset, size)) return nullptr;
  return map_->writable_bytes().data() + offset;
}

Status Wal::write_frame(ByteSpan frame) {
  // Written at the logical end: a torn earlier attempt is overwritten, never appended after.
  const std::uint64_t end = length_ + frame.size();
  // The frame and the header after it must lie in durably zeroed space: a stale frame there
  // carries the very number a reader expects next.
  if (clean_end_ < file_size_) {
    absorb_external_syncs();
    if (end + kWalFrameHeaderSize > clean_end_) {
      TRY_STATUS(clear_ahead(end + kWalFrameHeaderSize));
    } else if (zeroed_end_ == clean_end_ && clean_end_ - end < kGrowthFrames / 2 * frame.size()) {
      zero_ahead();
    }
  }
  if (end <= file_size_) return file_.write_all_at(length_, frame);
  // The size is unknown after a failed write; the caller cuts the file back.
  file_size_ = length_;
  set_clean(length_);
  TRY_STATUS(file_.write_all_at(length_, frame));
  file_size_ = end;
  set_clean(end);
  // The zeroes come from one buffer made at the first growth, not from a fresh copy per growth.
  if (growth_zeros_.empty()) growth_zeros_.assign(std::size_t(kGrowthFrames * frame.size()), 0);
  if (file_.write_all_at(end, growth_zeros_)) {
    // Space the file grows into never held a frame: it counts as clean at once.
    file_size_ = end + growth_zeros_.size();
    set_clean(file_size_);
    return {};
  }
  // No room for the step (a full disk, a file-size limit): the frame itself is written, so the
  // commit goes on with plain appends and the next growth tries the step again. Whatever part of
  // the step did land is zeros and counts as room for the next frames.
  if (auto size = file_.size(); size && *size > end) {
    file_size_ = *size;
    set_clean(file_size_);
  }
  return {};
}

Status Wal::clear_ahead(std::uint64_t need) {
  const std::uint64_t frame_size = kWalFrameHeaderSize + page_size_;
  if (growth_zeros_.empty()) growth_zeros_.assign(std::size_t(kGrowthFrames * frame_size), 0);
  const std::uint64_t target =
      std::max(zeroed_end_, std::min(file_size_, std::max(need, clean_end_ + growth_zeros_.size())));
  for (std::uint64_t at = zeroed_end_; at < target;) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(target - at, growth_zeros_.size()));
    TRY_STATUS(file_.write_all_at(at, ByteSpan(growth_zeros_).first(n)));
    at += n;
    zeroed_end_ = at;
  }
  TRY_STATUS(file_.sync_data());
  clean_end_ = zeroed_end_;
  // The sync covered every frame written so far as well.
  synced_length_ = length_;
  unsynced_ = false;
  return {};
}

void Wal::zero_ahead() {
  if (growth_zeros_.empty()) growth_zeros_.assign(std::size_t(kGrowthFrames * (kWalFrameHeaderSize + page_size_)), 0);
  const std::uint64_t target = std::min(file_size_, zeroed_end_ + growth_zeros_.size());
  // A failed write leaves zeros or stale frames where neither counts as clean: the frames'
  // clear_ahead writes them again.
  if (!file_.write_all_at(zeroed_end_, ByteSpan(growth_zeros_).first(std::size_t(target - zeroed_end_)))) return;
  zeroed_end_ = target;
  // Read after the write: of the syncs not yet returned now, the second began after it.
  zeroed_at_syncs_ = external_syncs_ ? external_syncs_() : 0;
}

void Wal::absorb_external_syncs() {
  if (external_syncs_ && zeroed_end_ > clean_end_ && external_syncs_() >= zeroed_at_syncs_ + 2)
    clean_end_ = zeroed_end_;
}

Status Wal::append_commit_frame(TxId tx) {
  // Counted even when the append fails: its frame may have reached the log.
  ++commits_appended_;
  return append_frame_with_crc(0, tx, true, zero_page_, zero_page_crc_);
}

Result<ReplayResult> Wal::scan(std::uint64_t limit, bool collect, const std::optional<LogBounds>& bounds) {
  ReplayResult result;
  const std::uint64_t frame_size = kWalFrameHeaderSize + page_size_;
  std::unordered_map<TxId, std::vector<WalEntry>> awaiting;
  std::unordered_map<TxId, std::vector<CommittedFrame>> awaiting_frames;
  // The transaction of each delivered frame and image, for leaving stale ones out at the end.
  std::vector<TxId> frame_tx;
  std::vector<TxId> entry_tx;
  FrameCheck check(bounds);
  const TxId checkpointed = bounds ? bounds->checkpointed_tx : 0;
  // Whether the last logged page 0 of the checkpointed transaction is the file's page 0.
  bool header_seen_in_log = false;
  bool pending_header_match = false;
  bool in_run = false;
  TxId run_tx = 0;
  Bytes frame(frame_size);
  std::uint64_t offset = kWalHeaderSize;
  std::uint32_t expected = 1;

  while (offset < limit) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(frame_size, limit - offset));
    TRY_ASSIGN(std::size_t got, file_.read_at(offset, {frame.data(), want}));
    if (got == 0) break;
    ByteSpan view(frame.data(), got);
    // Every check below marks the first damaged frame; nothing from it onwards is used.
    if (got < kWalFrameHeaderSize) {
      result.damaged_tail = true;
      break;
    }
    // Zeroed space the log grew into: nothing was ever written from here on.
    if (all_zero(view.first(kWalFrameHeaderSize))) break;
    const FrameHeader header = decode_frame_header(view);
    if (header.number != expected || header.number == kMaxFrameNumber || got < frame_size) {
      result.damaged_tail = true;
      break;
    }
    ByteSpan payload = view.subspan(kWalFrameHeaderSize, page_size_);
    if (crc32(payload) != header.crc || !check.accept(header, payload)) {
      result.damaged_tail = true;
      break;
    }
    const bool commit = header.flag == 1;
    const TxId tx = header.tx;

    const std::uint64_t frame_offset = offset;
    ++expected;
    offset += frame_size;
    result.valid_length = offset;
    ++result.valid_frames;
    if (commit) {
      result.committed_length = offset;
      result.committed_frames = result.valid_frames;
      in_run = false;
      if (tx != 0 && tx == checkpointed) header_seen_in_log = pending_header_match;
      if (auto it = awaiting_frames.find(tx); it != awaiting_frames.end()) {
        result.committed_in_order.insert(result.committed_in_order.end(), it->second.begin(), it->second.end());
        frame_tx.insert(frame_tx.end(), it->second.size(), tx);
        awaiting_frames.erase(it);
      }
      if (collect) {
        auto it = awaiting.find(tx);
        if (it != awaiting.end()) {
          for (auto& entry : it->second) result.entries.push_back(std::move(entry));
          entry_tx.insert(entry_tx.end(), it->second.size(), tx);
          awaiting.erase(it);
        }
      }
    } else {
      if (header.page_id == 0 && tx != 0 && tx == checkpointed) {
        pending_header_match = std::equal(payload.begin(), payload.end(), bounds->header_page.begin(),
                                          bounds->header_page.end());
      }
      // A new run of an id never joins frames an earlier, unfinished run of it left (a failed
      // checkpoint's, say): those would be written over everything committed since.
      if (!in_run || run_tx != tx) {
        awaiting_frames.erase(tx);
        awaiting.erase(tx);
      }
      in_run = true;
      run_tx = tx;
      awaiting_frames[tx].push_back(CommittedFrame{header.page_id, frame_offset});
      if (collect) awaiting[tx].push_back(WalEntry{header.page_id, Bytes(payload.begin(), payload.end())});
    }
  }

  if (checkpointed != 0 && !header_seen_in_log) {
    auto stale = [&](TxId tx) { return tx != 0 && tx <= checkpointed; };
    std::vector<CommittedFrame> kept;
    std::optional<TxId> last_stale;
    for (std::size_t i = 0; i < result.committed_in_order.size(); ++i) {
      if (!stale(frame_tx[i])) {
        kept.push_back(result.committed_in_order[i]);
        continue;
      }
      ++result.stale_frames;
      if (last_stale != frame_tx[i]) ++result.stale_transactions;
      last_stale = frame_tx[i];
    }
    result.committed_in_order = std::move(kept);
    if (collect) {
      std::vector<WalEntry> entries;
      for (std::size_t i = 0; i < result.entries.size(); ++i)
        if (!stale(entry_tx[i])) entries.push_back(std::move(result.entries[i]));
      result.entries = std::move(entries);
    }
  }
  return result;
}

Result<ReplayResult> Wal::replay() { return scan(length_, true, std::nullopt); }

Result<ReplayResult> Wal::replay_frames() { return scan(length_, false, std::nullopt); }

Result<std::vector<CommittedFrame>> Wal::last_committed_frames() {
  if (!last_committed_known_) {
    TRY_ASSIGN(ReplayResult scanned, replay_frames());
    last_committed_ = last_offsets(scanned.committed_in_order);
    last_committed_known_ = true;
  }
  std::vector<CommittedFrame> frames;
  frames.reserve(last_committed_.size());
  for (const auto& [page_id, offset] : last_committed_) frames.push_back(CommittedFrame{page_id, offset});
  std::sort(frames.begin(), frames.end(),
            [](const CommittedFrame& a, const CommittedFrame& b) { return a.offset < b.offset; });
  return frames;
}

Status Wal::read_frame_image(const CommittedFrame& frame, Bytes& image) {
  Bytes bytes(kWalFrameHeaderSize + page_size_);
  if (frame.offset < kWalHeaderSize || frame.offset + bytes.size() > committed_length_)
    return GraphError::corruption("WAL frame offset outside the committed log");
  TRY_ASSIGN(std::size_t got, file_.read_at(frame.offset, bytes));
  if (got != bytes.size()) return GraphError::corruption("WAL contains partial frame data");
  ByteSpan payload = ByteSpan(bytes).subspan(kWalFrameHeaderSize);
  if (get_u32(bytes, 0) != frame.page_id || get_u32(bytes, 20) != 0 ||
      crc32(payload) != get_u32(bytes, 8))
    return GraphError::corruption("WAL frame checksum mismatch on reread");
  image.assign(payload.begin(), payload.end());
  return {};
}

Result<ByteSpan> Wal::committed_frame_view(const CommittedFrame& frame, Bytes& fallback) {
  const std::size_t size = kWalFrameHeaderSize + page_size_;
  if (frame.offset < kWalHeaderSize || frame.offset + size > committed_length_)
    return GraphError::corruption("WAL frame offset outside the committed log");
  // The whole committed log is mapped at once, so that no later view moves the map under an
  // earlier one.
  const std::uint8_t* at = nullptr;
  if (mapped(kWalHeaderSize, std::size_t(committed_length_ - kWalHeaderSize))) at = mapped(frame.offset, size);
  ByteSpan bytes;
  if (at) {
    bytes = ByteSpan(at, size);
  } else {
    fallback.resize(size);
    TRY_ASSIGN(std::size_t got, file_.read_at(frame.offset, fallback));
    if (got != size) return GraphError::corruption("WAL contains partial frame data");
    bytes = fallback;
  }
  ByteSpan payload = bytes.subspan(kWalFrameHeaderSize);
  if (get_u32(bytes, 0) != frame.page_id || get_u32(bytes, 20) != 0 || crc32(payload) != get_u32(bytes, 8))
    return GraphError::corruption("WAL frame checksum mismatch on reread");
  return payload;
}

void Wal::release_frame_views(std::span<const CommittedFrame> frames) {
  if (!map_) return;
  for (const CommittedFrame& frame : frames) map_->release(frame.offset, kWalFrameHeaderSize + page_size_);
}

Status Wal::reset() {
  if (keep_space_ && !needs_discard_ && file_size_ > kWalHeaderSize + kWalFrameHeaderSize &&
      file_size_ <= kMaxKeptLogBytes)
    return recycle();
  return truncate_to(kWalHeaderSize, 1);
}

Status Wal::recycle() {
  // Until the zeroed header is durable every old frame stays whole, and those are all in the
  // database file already: a crash replays them all or none. Zeroing more in the same sync
  // could land without the header and leave a prefix of them to replay over newer pages.
  const Bytes zero_header(kWalFrameHeaderSize, 0);
  Status cleared = file_.write_all_at(kWalHeaderSize, zero_header);
  if (cleared) cleared = file_.sync_data();
  length_ = kWalHeaderSize;
  next_frame_ = 1;
  committed_length_ = kWalHeaderSize;
  committed_next_frame_ = 1;
  pending_.clear();
  last_committed_.clear();
  last_committed_known_ = true;
  set_clean(kWalHeaderSize + kWalFrameHeaderSize);
  if (!cleared) {
    // Whether the header was zeroed is unknown: the old frames may be cut off from a reader
    // already, so nothing may follow them. The next append truncates for real.
    needs_discard_ = true;
    return cleared;
  }
  unsynced_ = false;
  synced_length_ = kWalHeaderSize;
  return {};
}

Status Wal::truncate_to(std::uint64_t length, std::uint32_t next_frame) {
  if (length < kWalHeaderSize || (length - kWalHeaderSize) % (kWalFrameHeaderSize + page_size_) != 0)
    return GraphError::invalid_argument("WAL truncation length is not a frame boundary");
  TRY_STATUS(file_.set_len(length));
  length_ = length;
  file_size_ = length;
  reserved_until_ = std::min(reserved_until_, length);
  set_clean(length);
  next_frame_ = next_frame;
  std::erase_if(pending_, [&](const PendingFrame& f) { return f.offset >= length; });
  if (committed_length_ > length) {
    committed_length_ = length;
    committed_next_frame_ = next_frame;
    // Only the last committed frame of each page is known: an earlier one may now be the last.
    last_committed_.clear();
    last_committed_known_ = length == kWalHeaderSize;
  }
  if (length == kWalHeaderSize) unsynced_ = false;
  synced_length_ = std::min(synced_length_, length);
  // Durable before any new frame lands where the old ones were: a lost truncation under fresh
  // frames would let stale frames with matching numbers rejoin the sequence. Until the sync
  // succeeds the next append repeats the cut.
  auto synced = file_.sync_data();
  needs_discard_ = !synced.ok();
  return synced;
}

Status Wal::discard_uncommitted() {
  std::uint64_t keep = committed_length_;
  std::uint32_t next = committed_next_frame_;
  if (kept_length_ > keep && kept_length_ <= length_) {
    keep = kept_length_;
    next = kept_next_frame_;
  }
  if (!needs_discard_ && length_ == keep) return {};
  needs_discard_ = true;
  return truncate_to(keep, next);
}

void Wal::keep_uncommitted_frames() {
  kept_length_ = length_;
  kept_next_frame_ = next_frame_;
}

void Wal::release_uncommitted_frames() {
  kept_length_ = 0;
  kept_next_frame_ = 0;
}

Status Wal::read_page_frame(PageId page_id, std::uint32_t frame, MutableByteSpan payload, bool check_crc) {
  if (payload.size() != page_size_)
    return GraphError::invalid_argument("WAL frame size does not match pager page size");
  TRY_ASSIGN(ByteSpan read, view_page_frame(page_id, frame, check_crc));
  std::copy(read.begin(), read.end(), payload.begin());
  return {};
}

Result<ByteSpan> Wal::view_page_frame(PageId page_id, std::uint32_t frame, bool check_crc) {
  const std::uint64_t offset = frame == 0 ? 0 : frame_offset(frame);
  const std::size_t size = kWalFrameHeaderSize + page_size_;
  if (frame == 0 || offset + size > length_) return GraphError::corruption("WAL frame offset outside the log");
  // A running transaction reads back every page it had to give up, most of them many times:
  // through the map that costs no system call and no copy into a buffer first.
  ByteSpan bytes;
  if (const std::uint8_t* at = mapped(offset, size)) {
    bytes = ByteSpan(at, size);
  } else {
    read_buffer_.resize(size);
    TRY_ASSIGN(std::size_t got, file_.read_at(offset, read_buffer_));
    if (got != size) return GraphError::corruption("WAL contains partial frame data");
    bytes = read_buffer_;
  }
  const ByteSpan read = bytes.subspan(kWalFrameHeaderSize);
  if (get_u32(bytes, 0) != page_id || get_u32(bytes, 4) != frame || get_u32(bytes, 20) != 0 ||
      (check_crc && crc32(read) != get_u32(bytes, 8)))
    return GraphError::corruption("WAL frame checksum mismatch on reread");
  return read;
}

const std::uint8_t* Wal::mapped(std::uint64_t offset, std::size_t size) {
  if (!map_allowed_) return nullptr;
  if (!map_ || offset + size > map_->bytes().size()) {
    map_.reset();
    // Twice the log, and at least 64 MiB: address space only, pages come in as they are read.
    constexpr std::uint64_t kMinMap = std::uint64_t(64) << 20;
    auto map = Mmap::map(file_, std::max(std::max(length_, offset + size) * 2, kMinMap), in_place_);
    if (!map) {
      // Plain reads and writes from here on; a failed mapping is not an error.
      map_allowed_ = false;
      return nullptr;
    }
    map_ = std::move(map).value();
  }
  return map_->bytes().data() + offset;
}

Status Wal::sync() {
  if (!wal_sync_) return {};
  TRY_STATUS(file_.sync_data());
  unsynced_ = false;
  synced_length_ = length_;
  clean_end_ = std::max(clean_end_, zeroed_end_);
  return {};
}

}  // namespace tandrel::pager
