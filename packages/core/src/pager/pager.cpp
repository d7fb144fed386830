#include "pager/pager.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "pager/mmap.h"
#include "storage/header.h"
#include "util/crc32.h"
#include "util/log.h"

namespace tandrel::pager {

namespace {

Result<std::uint64_t> page_offset(PageId id, std::size_t page_size) {
  std::uint64_t offset;
  if (__builtin_mul_overflow(std::uint64_t(id), std::uint64_t(page_size), &offset))
    return GraphError::invalid_argument("page offset overflow");
  return offset;
}

// One process per file: engines of one process share a single open, so whoever holds this lock
// is another process or an independent open that would corrupt the file and the log. Readers
// share it among themselves; a writer needs it alone.
Status lock_file(const File& file, bool shared) {
  int rc;
  do {
    rc = ::flock(file.fd(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno == EWOULDBLOCK) {
    return GraphError::invalid_argument(std::string(shared ? "database file is open for writing in another process: "
                                                           : "database file is already open in another process: ") +
                                        file.path());
  }
  return GraphError::io_from_errno(errno);
}

bool same_content(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() - std::min(a.size(), kChecksumSize)) == 0;
}

}  // namespace

Pager::~Pager() = default;

Result<std::unique_ptr<Pager>> Pager::open_with_all_config(const std::string& path, bool wal_sync,
                                                           bool use_mmap, std::uint64_t cache_size,
                                                           bool checksum_enabled,
                                                           std::optional<std::uint64_t> max_size,
                                                           bool read_only) {
  TRY_ASSIGN(std::unique_ptr<Pager> pager,
             open_keeping_log(path, wal_sync, use_mmap, cache_size, checksum_enabled, max_size, read_only));
  if (!read_only) TRY_STATUS(pager->finish_open());
  return pager;
}

Result<std::unique_ptr<Pager>> Pager::open_keeping_log(const std::string& path, bool wal_sync,
                                                       bool use_mmap, std::uint64_t cache_size,
                                                       bool checksum_enabled,
                                                       std::optional<std::uint64_t> max_size,
                                                       bool read_only) {
  // Refused before any file is created.
  if (cache_size == 0) return GraphError::invalid_argument("cache size must be greater than zero");
  if (cache_size > std::numeric_limits<std::size_t>::max())
    return GraphError::invalid_argument("cache size out of range");
  // The operating system reads a path only up to a NUL: the file and its log would be one.
  if (path.find('\0') != std::string::npos) return GraphError::invalid_argument("database path contains a NUL character");

  std::unique_ptr<Pager> pager(new Pager());
  pager->read_only_ = read_only;
  bool created = false;
  if (read_only) {
    TRY_ASSIGN(pager->file_, File::open_read_only(path));
  } else {
    TRY_ASSIGN(pager->file_, File::open(path, true, &created));
  }
  TRY_STATUS(lock_file(pager->file_, read_only));
  // A power cut soon after the first open must not lose the file's name.
  if (created) TRY_STATUS(sync_parent_directory(path));
  // Checked before the log is opened: a log that is the database file itself would be read
  // as a log of a foreign format, or replaced by an empty one.
  TRY_ASSIGN(bool log_is_database, pager->file_.same_file_as(Wal::path_for(path)));
  if (log_is_database) {
    return GraphError::invalid_argument("write-ahead log path names the database file itself: " + Wal::path_for(path));
  }
  TRY_ASSIGN(std::uint64_t length, pager->file_.size());
  pager->use_mmap_ = use_mmap;
  pager->checksum_enabled_ = checksum_enabled;
  pager->max_size_ = max_size;
  pager->cache_ = std::make_unique<LruMap<PageId, Page>>(std::size_t(cache_size));
  pager->shadow_budget_ = std::size_t(cache_size);
  TRY_ASSIGN(LogBounds bounds, pager->log_bounds(length));
  if (read_only) {
    TRY_ASSIGN(pager->wal_, Wal::open_read_only(path, kPageSize, std::move(bounds)));
  } else {
    TRY_ASSIGN(pager->wal_, Wal::open_with_config(path, kPageSize, wal_sync, std::move(bounds)));
    pager->wal_->set_read_mapping(use_mmap);
  }
  pager->file_len_ = length;
  pager->disk_len_ = length;
  // The memory map is built by the first read that needs it.
  TRY_STATUS(read_only ? pager->adopt_committed_log() : pager->recover());
  if (pager->file_len_ != 0) TRY_STATUS(pager->fetch_page(0));
  return pager;
}

Status Pager::finish_open() {
  // Any frame at all goes, committed or not: an uncommitted leftover must never be adopted by a
  // later commit reusing its transaction id.
  if (wal_->length() > kWalHeaderSize || wal_->has_uncut_tail()) return wal_->reset();
  return {};
}

Result<LogBounds> Pager::log_bounds(std::uint64_t length) {
  LogBounds bounds;
  bounds.file_pages = (length + kPageSize - 1) / kPageSize;
  if (length < kPageSize) return bounds;
  Bytes page(kPageSize, 0);
  TRY_ASSIGN(std::size_t got, file_.read_at(0, page));
  // A torn or damaged header page tells nothing; the log may well hold its repair.
  if (got != kPageSize || !verify_page_checksum_quietly(page)) return bounds;
  auto header = storage::Header::read(page);
  if (!header || !*header) return bounds;
  bounds.checkpointed_tx = (*header)->last_committed_tx_id;
  bounds.header_page = std::move(page);
  return bounds;
}

bool Pager::verify_page_checksum_quietly(ByteSpan page) const {
  if (!checksum_enabled_) return true;
  const std::size_t body = page.size() - kChecksumSize;
  return get_u32(page, body) == crc32(page.first(body));
}

Result<Page*> Pager::fetch_page(PageId id) {
  // Hits are the common case (every record access comes here), so they take one cache lookup.
  Page* page = cache_->get(id);
  if (!page) {
    PageBytes data(kPageSize, FrameAllocator<std::uint8_t>(&frames_));
    bool dirty = false;
    const std::uint32_t committed_frame = logged_.frame(id);
    if (const std::uint32_t frame = spilled_.frame(id)) {
      // Clean as long as it equals its frame: dropping it again writes nothing. Copied straight
      // from the log into the new buffer, which is not zeroed first.
      TRY_ASSIGN(ByteSpan image, wal_->view_page_frame(id, frame, !unsealed_.contains(id)));
      std::memcpy(data.data(), image.data(), kPageSize);
    } else if (committed_frame != 0) {
      // Committed, and newer than the file: dirty like any page committed since the checkpoint.
      TRY_ASSIGN(ByteSpan image, wal_->view_page_frame(id, committed_frame));
      std::memcpy(data.data(), image.data(), kPageSize);
      dirty = true;
    } else {
      std::memset(data.data(), 0, kPageSize);
      TRY_STATUS(load_page_into(id, data));
    }
    TRY_STATUS(make_room());
    cache_->insert(id, Page{id, std::move(data), dirty});
    if (committed_frame != 0) logged_.erase(id);
    page = cache_->get(id);
    if (!page) return GraphError::corruption("Page unexpectedly evicted");
  }
  ensure_shadow(*page);
  return page;
}

Result<PageId> Pager::allocate_page() {
  if (file_len_ % kPageSize != 0)
    return GraphError::corruption("underlying file length is not page aligned");
  std::uint64_t next = file_len_ / kPageSize;
  if (next > std::numeric_limits<PageId>::max())
    return GraphError::invalid_argument("page id space exhausted");
  std::uint64_t new_len = (next + 1) * kPageSize;
  if (max_size_ && new_len > *max_size_) {
    log::emit(log::Level::Warn, log::kTargetPager, "Database size limit exceeded",
              {{"current_size", file_len_}, {"max_size", *max_size_}});
    return GraphError::invalid_argument("Database size limit exceeded");
  }
  PageId id = PageId(next);
  PageBytes data(kPageSize, 0, FrameAllocator<std::uint8_t>(&frames_));
  TRY_STATUS(apply_page_checksum(checksum_enabled_, kPageSize, id, data));
  // A page fetched beyond the end earlier is replaced in place.
  if (!cache_->peek(id)) TRY_STATUS(make_room());
  cache_->insert(id, Page{id, std::move(data), true});
  // Nothing is written, so a memory map stays valid.
  file_len_ = new_len;
  return id;
}

Result<Bytes> Pager::load_page_bytes(PageId id) {
  Bytes buffer(kPageSize, 0);
  TRY_STATUS(load_page_into(id, buffer));
  return buffer;
}

Status Pager::load_page_into(PageId id, MutableByteSpan buffer) {
  if (!committed_log_.empty()) {
    if (auto found = committed_log_.find(id); found != committed_log_.end()) {
      TRY_STATUS(wal_->read_frame_image(found->second, committed_log_image_));
      std::memcpy(buffer.data(), committed_log_image_.data(), std::min(buffer.size(), committed_log_image_.size()));
      return verify_page_checksum(kPageSize, checksum_enabled_, id, buffer);
    }
  }
  TRY_ASSIGN(std::uint64_t offset, page_offset(id, kPageSize));
  // A read-only open writes no empty pages into a gap below the log's pages: it reads them so.
  if (offset >= file_len_ || (read_only_ && offset >= disk_len_)) {
    return apply_page_checksum(checksum_enabled_, kPageSize, id, buffer);
  }
  TRY_STATUS(ensure_map());
  if (map_) {
    ByteSpan mapped = map_->bytes();
    if (offset < mapped.size()) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(kPageSize, mapped.size() - offset));
      std::memcpy(buffer.data(), mapped.data() + offset, n);
    }
  } else {
    TRY_STATUS(file_.read_at(offset, buffer));
  }
  return verify_page_checksum(kPageSize, checksum_enabled_, id, buffer);
}

Result<std::size_t> Pager::read_file_pages(PageId first, MutableByteSpan buffer) {
  const std::size_t count = buffer.size() / kPageSize;
  if (count == 0) return std::size_t(0);
  TRY_ASSIGN(std::uint64_t offset, page_offset(first, kPageSize));
  // As load_page_into: a read-only open reads pages past the file on disk as empty ones.
  const std::uint64_t readable = read_only_ ? std::min(file_len_, disk_len_) : file_len_;
  std::size_t got = 0;
  if (offset < readable) {
    Result<std::size_t> read = file_.read_at(offset, buffer.first(std::size_t(std::min<std::uint64_t>(
                                                         count * kPageSize, readable - offset))));
    // Which page failed is not known: the first alone tells whether it did.
    if (!read && count > 1) return read_file_pages(first, buffer.first(kPageSize));
    TRY_ASSIGN(got, std::move(read));
  }
  std::fill(buffer.begin() + std::ptrdiff_t(got), buffer.begin() + std::ptrdiff_t(count * kPageSize), 0);
  for (std::size_t i = 0; i < count; ++i) {
    MutableByteSpan page = buffer.subspan(i * kPageSize, kPageSize);
    const PageId id = PageId(first + i);
    if (offset + i * kPageSize >= readable) {
      TRY_STATUS(apply_page_checksum(checksum_enabled_, kPageSize, id, page));
    } else if (!verify_page_checksum_quietly(page)) {
      // The pages before it are good; the caller asks for this one again and gets its failure.
      if (i > 0) return i;
      TRY_STATUS(verify_page_checksum(kPageSize, checksum_enabled_, id, page));
    }
  }
  return count;
}

Result<ByteSpan> Pager::read_page(PageId id) {
  if (Page* page = cache_->get(id)) {
    ensure_shadow(*page);
    return ByteSpan(page->data);
  }
  // The same sources as a cache miss, in the same order: a page with an image in the log, or
  // one the file does not hold whole, is fetched.
  const std::uint64_t end = (std::uint64_t(id) + 1) * kPageSize;
  if (use_mmap_ && committed_log_.empty() && !spilled_.contains(id) && !logged_.contains(id) &&
      end <= std::min(file_len_, disk_len_)) {
    TRY_STATUS(ensure_map());
    if (end <= map_bytes_.size()) {
      const ByteSpan bytes = map_bytes_.subspan(end - kPageSize, kPageSize);
      if (checksum_enabled_ && !map_verified_[id]) {
        TRY_STATUS(verify_page_checksum(kPageSize, checksum_enabled_, id, bytes));
        map_verified_[id] = true;
      }
      return bytes;
    }
  }
  TRY_ASSIGN(Page* page, fetch_page(id));
  return ByteSpan(page->data);
}

Status Pager::write_page_to_disk(PageId id, ByteSpan bytes) { return write_run_to_disk(id, {&bytes, 1}); }

Status Pager::write_run_to_disk(PageId first, std::span<const ByteSpan> images) {
  for (ByteSpan bytes : images) {
    if (bytes.size() != kPageSize) return GraphError::invalid_argument("page size mismatch during flush");
  }
  if (images.empty()) return {};
  if (std::uint64_t(first) + images.size() - 1 > std::numeric_limits<PageId>::max())
    return GraphError::invalid_argument("page offset overflow");
  TRY_ASSIGN(std::uint64_t offset, page_offset(first, kPageSize));
  drop_map();
  // Allocated pages below this one that never reached the file would read back as holes of
  // zeros that fail their checksum; they get an empty page until their own image arrives.
  // Such pages are cached ones, so a real gap is never longer than the cache: a page id from
  // the log that lies further out is written without filling.
  std::uint64_t gap = (disk_len_ + kPageSize - 1) / kPageSize * kPageSize;
  if (gap < offset && (offset - gap) / kPageSize <= std::max<std::uint64_t>(cache_->capacity(), fill_limit_)) {
    Bytes empty(kPageSize, 0);
    for (; gap < offset; gap += kPageSize) {
      TRY_STATUS(apply_page_checksum(checksum_enabled_, kPageSize, PageId(gap / kPageSize), empty));
      TRY_STATUS(file_.write_all_at(gap, empty));
      file_unsynced_ = true;
      disk_len_ = gap + kPageSize;
    }
  }
  if (images.size() == 1) {
    TRY_STATUS(file_.write_all_at(offset, images.front()));
  } else {
    TRY_STATUS(file_.write_all_at(offset, images));
  }
  const std::uint64_t end = offset + images.size() * kPageSize;
  file_unsynced_ = true;
  disk_len_ = std::max(disk_len_, end);
  file_len_ = std::max(file_len_, end);
  return {};
}

Status Pager::apply_page_checksum(bool checksum_enabled, std::size_t page_size, PageId id,
                                  MutableByteSpan bytes) {
  if (bytes.size() != page_size)
    return GraphError::corruption("page " + std::to_string(id) +
                                  " size mismatch during checksum application");
  if (bytes.size() < kChecksumSize)
    return GraphError::corruption("page smaller than checksum metadata region");
  std::size_t body = bytes.size() - kChecksumSize;
  put_u32(bytes, body, checksum_enabled ? crc32(bytes.first(body)) : 0u);
  return {};
}

Status Pager::verify_page_checksum(std::size_t page_size, bool checksum_enabled, PageId id,
                                   ByteSpan bytes) {
  if (!checksum_enabled) return {};
  if (bytes.size() != page_size) {
    log::emit(log::Level::Error, log::kTargetPager, "Page size mismatch during checksum verification",
              {{"page_id", id}});
    return GraphError::corruption("page " + std::to_string(id) +
                                  " size mismatch during checksum verification");
  }
  if (bytes.size() < kChecksumSize)
    return GraphError::corruption("page smaller than checksum metadata region");
  std::size_t body = bytes.size() - kChecksumSize;
  std::uint32_t expected = get_u32(bytes, body);
  std::uint32_t actual = crc32(bytes.first(body));
  if (expected != actual) {
    log::emit(log::Level::Error, log::kTargetPager, "Checksum mismatch detected",
              {{"page_id", id}, {"expected", expected}, {"actual", actual}});
    return GraphError::corruption("checksum mismatch detected on page " + std::to_string(id));
  }
  return {};
}

void Pager::begin_shadow_transaction(TxId tx) {
  shadow_.clear();
  spilled_.clear();
  unsealed_.clear();
  torn_frames_.clear();
  rewrote_frames_ = false;
  tx_ = tx;
  tx_start_len_ = file_len_;
  tx_log_length_ = wal_->length();
  tx_log_next_frame_ = wal_->next_frame_number();
  ++shadow_epoch_;
}

void Pager::end_shadow_transaction() {
  // The transaction's frames are committed now, and newer than the file: a page read back from
  // its frame is dirty, one that is not cached is read from that frame.
  spilled_.for_each([&](PageId id, std::uint32_t frame) {
    if (Page* page = cache_->peek(id)) {
      page->dirty = true;
    } else {
      logged_.put(id, frame);
    }
  });
  spilled_.clear();
  unsealed_.clear();
  torn_frames_.clear();
  shadow_.clear();
  tx_start_len_.reset();
  wal_->release_uncommitted_frames();
}

Status Pager::copy_committed_page(PageId id, MutableByteSpan out) {
  if (out.size() != kPageSize || id >= committed_page_count()) {
    return GraphError::invalid_argument("page " + std::to_string(id) + " is not a committed page");
  }
  if (auto shadow = shadow_.find(id); tx_start_len_ && shadow != shadow_.end()) {
    std::memcpy(out.data(), shadow->second.image.data(), kPageSize);
  } else if (const Page* page = cache_->peek(id)) {
    std::memcpy(out.data(), page->data.data(), kPageSize);
  } else {
    TRY_STATUS(load_page_into(id, out));
  }
  return apply_page_checksum(checksum_enabled_, kPageSize, id, out);
}

bool Pager::allocated_by_transaction(PageId id) const {
  return tx_start_len_ && id >= *tx_start_len_ / kPageSize;
}

void Pager::shadow_first_touch(Page& page) {
  page.shadow_epoch = shadow_epoch_;
  // Rollback forgets pages the transaction allocated, so they need no copy.
  if (allocated_by_transaction(page.id)) return;
  // A page evicted clean and read again keeps its first copy; one read back from the log holds
  // the transaction's bytes, and its image from before is in the file.
  if (shadow_.count(page.id) || spilled_.contains(page.id)) return;
  // Without a copy a rollback reads the page from the file again, which only holds the image
  // from before the transaction if the page was clean.
  if (page.dirty || shadow_.size() < shadow_budget_) shadow_.emplace(page.id, Shadow{page.data, page.dirty});
}

Status Pager::rollback_shadow_transaction() {
  auto shadows = std::move(shadow_);
  shadow_.clear();
  for (auto& [id, shadow] : shadows) {
    if (Page* page = cache_->get(id)) {
      page->data = std::move(shadow.image);
      page->dirty = shadow.was_dirty;
    }
  }
  auto start = tx_start_len_;
  tx_start_len_.reset();
  if (start) {
    // Pages the transaction touched without keeping a copy were clean then, so the file holds
    // their image from before; a cached one that may have changed since is dropped for it. So
    // are the pages the transaction allocated.
    const bool allocated = *start < file_len_;
    const std::uint64_t first = *start / kPageSize;
    std::vector<PageId> dropped;
    cache_->for_each([&](PageId id, const Page& page) {
      if (allocated && id >= first) {
        dropped.push_back(id);
      } else if (page.shadow_epoch == shadow_epoch_ && !shadows.count(id) &&
                 (page.dirty || spilled_.contains(id))) {
        dropped.push_back(id);
      }
    });
    for (PageId id : dropped) cache_->erase(id);
    if (allocated) file_len_ = *start;
  }
  const bool spilled = !spilled_.empty();
  spilled_.clear();
  unsealed_.clear();
  torn_frames_.clear();
  wal_->release_uncommitted_frames();
  // The frames the transaction wrote early go. They can never be replayed without a commit
  // frame, so a cut that fails is only armed to be repeated before the next frame is written
  // (whose write then reports the cause): the pages are back as they were either way.
  if (start && spilled && wal_->length() > tx_log_length_) {
    if (!wal_->truncate_to(tx_log_length_, tx_log_next_frame_)) static_cast<void>(wal_->discard_uncommitted());
  }
  return {};
}

Status Pager::spill(Page& page) {
  if (auto shadow = shadow_.find(page.id); shadow != shadow_.end() && shadow->second.was_dirty) {
    // Its image from before the transaction is committed but not yet in the file: it goes
    // there first, where a rollback finds it once this page has left the cache.
    TRY_STATUS(make_log_durable());
    TRY_STATUS(apply_page_checksum(checksum_enabled_, kPageSize, page.id, shadow->second.image));
    TRY_STATUS(write_page_to_disk(page.id, shadow->second.image));
    shadow->second.was_dirty = false;
    ++evictions_;
  }
  if (const std::uint32_t frame = spilled_.frame(page.id)) {
    TRY_STATUS(write_over_frame(page.id, frame, page.data));
  } else {
    // The page is leaving the cache, so its own bytes take the trailer (as in an eviction).
    TRY_STATUS(append_image(page.id, tx_, page.data));
    spilled_.put(page.id, wal_->next_frame_number() - 1);
    wal_->keep_uncommitted_frames();
  }
  ++spills_;
  return {};
}

Status Pager::write_over_frame(PageId id, std::uint32_t frame, MutableByteSpan image) {
  // A page that keeps leaving the cache is written over its frame again and again; only the
  // last image is committed, so the trailer and the frame's CRC wait for the commit.
  auto stored = wal_->store_page_image(frame, id, image);
  std::erase_if(torn_frames_, [&](const auto& torn) { return torn.second == frame; });
  if (!stored) {
    // The frame is whole but older than the page, which stays cached: like a torn one, it is
    // written from the cache before any commit frame.
    torn_frames_.emplace_back(id, frame);
    return std::move(stored).error();
  }
  if (!*stored) return rewrite_image(id, frame, image);
  rewrote_frames_ = true;
  unsealed_.put(id, frame);
  return {};
}

Status Pager::rewrite_image(PageId id, std::uint32_t frame, MutableByteSpan image) {
  TRY_STATUS(apply_page_checksum(checksum_enabled_, kPageSize, id, image));
  rewrote_frames_ = true;
  std::erase_if(torn_frames_, [&](const auto& torn) { return torn.second == frame; });
  Status written = wal_->rewrite_page_frame(frame, id, tx_, image, frame_crc(image));
  if (!written) {
    torn_frames_.emplace_back(id, frame);
    return written;
  }
  unsealed_.erase(id);
  return written;
}

Status Pager::settle_spilled_frames() {
  while (!torn_frames_.empty()) {
    const auto [id, frame] = torn_frames_.back();
    Page* page = cache_->peek(id);
    if (!page) return GraphError::corruption("page " + std::to_string(id) + " left the cache with a torn log frame");
    wal_image_.assign(page->data.begin(), page->data.end());
    TRY_STATUS(rewrite_image(id, frame, wal_image_));
  }
  // Frames whose image was stored in place get their trailer and CRC from the image in the log.
  // Rewriting one writes the same image bytes again, so even a write torn halfway leaves an
  // image that this reads and seals again.
  std::vector<std::pair<PageId, std::uint32_t>> unsealed;
  unsealed.reserve(unsealed_.size());
  unsealed_.for_each([&](PageId id, std::uint32_t frame) { unsealed.emplace_back(id, frame); });
  wal_image_.resize(kPageSize);
  for (const auto& [id, frame] : unsealed) {
    TRY_STATUS(wal_->read_page_frame(id, frame, wal_image_, false));
    TRY_STATUS(apply_page_checksum(checksum_enabled_, kPageSize, id, wal_image_));
    TRY_STATUS(wal_->rewrite_page_frame(frame, id, tx_, wal_image_, frame_crc(wal_image_)));
    unsealed_.erase(id);
  }
  if (rewrote_frames_) TRY_STATUS(wal_->sync());
  return {};
}

Status Pager::read_spilled_page(PageId id, MutableByteSpan image) {
  const std::uint32_t frame = spilled_.frame(id);
  if (frame == 0) return GraphError::invalid_argument("page " + std::to_string(id) + " has no frame in the log");
  return wal_->read_page_frame(id, frame, image, !unsealed_.contains(id));
}

Status Pager::append_page_to_wal(PageId id, TxId tx) {
  // A commit that stops halfway must not leave its frames for a later commit of the same id.
  auto give_up = [this](GraphError error) -> Status {
    static_cast<void>(wal_->discard_uncommitted());
    return error;
  };
  Bytes& image = wal_image_;
  Page* page = cache_->get(id);
  if (const std::uint32_t frame = spilled_.frame(id)) {
    // Its newest image is the transaction's frame already in the log, or goes there.
    if (!page || !page->dirty) return {};
    image.assign(page->data.begin(), page->data.end());
    return write_over_frame(id, frame, image);
  }
  if (page) {
    image.assign(page->data.begin(), page->data.end());
  } else if (const std::uint32_t frame = logged_.frame(id)) {
    image.resize(kPageSize);
    if (auto read = wal_->read_page_frame(id, frame, image); !read) return give_up(std::move(read).error());
  } else {
    auto loaded = load_page_bytes(id);
    if (!loaded) return give_up(std::move(loaded).error());
    image = std::move(loaded).value();
  }
  Status appended = append_image(id, tx, image);
  if (!appended) return give_up(std::move(appended).error());
  return {};
}

Status Pager::append_image(PageId id, TxId tx, MutableByteSpan image) {
  TRY_STATUS(apply_page_checksum(checksum_enabled_, kPageSize, id, image));
  return wal_->append_frame_with_crc(id, tx, false, image, frame_crc(image));
}

std::uint32_t Pager::frame_crc(ByteSpan image) const {
  if (!checksum_enabled_) return crc32(image);
  // The trailer holds the CRC of the body, so the frame's CRC over the whole page continues it.
  const std::size_t body = kPageSize - kChecksumSize;
  return crc32_update(get_u32(image, body), image.subspan(body));
}

Status Pager::checkpoint() {
  TRY_ASSIGN(std::vector<CommittedFrame> frames, wal_->last_committed_frames());
  TRY_STATUS(write_committed_frames(frames));
  logged_.clear();
  // Frames no commit frame follows are dropped as well: they can never be applied.
  if (wal_->length() > kWalHeaderSize) TRY_STATUS(wal_->reset());
  return {};
}

Status Pager::write_committed_frames(const std::vector<CommittedFrame>& frames) {
  if (frames.empty()) return {};
  TRY_STATUS(make_log_durable());
  // Only the last committed image of a page decides what the file holds; a page that many
  // commits touched is written once. Runs of consecutive pages go into the file in one write,
  // straight from the log's map: a checkpoint after a few large commits writes thousands of
  // pages, and a call, a buffer and a copy for each cost as much as the writing itself.
  std::vector<ByteSpan> images;
  auto write = [&](std::span<const CommittedFrame> run) -> Status {
    images.clear();
    run_copies_.resize(std::max(run_copies_.size(), run.size()));
    for (std::size_t i = 0; i < run.size(); ++i) {
      TRY_ASSIGN(ByteSpan image, wal_->committed_frame_view(run[i], run_copies_[i]));
      images.push_back(image);
    }
    TRY_STATUS(write_run_to_disk(run.front().page_id, images));
    // Clean only when the cache holds exactly what the file now holds.
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (Page* page = cache_->get(run[i].page_id)) page->dirty = !same_content(page->data, images[i]);
    }
    wal_->release_frame_views(run);
    return {};
  };
  Status written = write_header_last(frames, write);
  // Copies are only needed when the log cannot be mapped; they are not kept past the checkpoint.
  run_copies_.clear();
  return written;
}

Status Pager::write_header_last(const std::vector<CommittedFrame>& frames,
                                const std::function<Status(std::span<const CommittedFrame>)>& write) {
  // The header's last committed transaction id tells recovery which logged transactions the
  // file already holds, so it may reach the file only after every other page is durable.
  // Each page is listed once, so the order among the others is free: ascending, in runs.
  constexpr std::size_t kMaxRunPages = 256;
  std::vector<CommittedFrame> body;
  body.reserve(frames.size());
  std::optional<CommittedFrame> header;
  for (const CommittedFrame& frame : frames) {
    if (frame.page_id == 0) {
      header = frame;
    } else {
      body.push_back(frame);
    }
  }
  std::sort(body.begin(), body.end(),
            [](const CommittedFrame& a, const CommittedFrame& b) { return a.page_id < b.page_id; });
  for (std::size_t begin = 0; begin < body.size();) {
    std::size_t end = begin + 1;
    while (end < body.size() && end - begin < kMaxRunPages && body[end].page_id == body[end - 1].page_id + 1) ++end;
    TRY_STATUS(write(std::span<const CommittedFrame>(body).subspan(begin, end - begin)));
    begin = end;
  }
  if (header) {
    TRY_STATUS(sync_file());
    TRY_STATUS(write(std::span<const CommittedFrame>(&*header, 1)));
  }
  return sync_file();
}

Status Pager::recover() {
  // Image by image from the log, so that a crash after a large transaction does not need its
  // whole log in memory to recover.
  const ReplayResult& scanned = wal_->opened();
  const std::vector<CommittedFrame>& frames = scanned.committed_in_order;
  if (!frames.empty()) {
    Bytes image;
    // Refuse a damaged image before anything is written, so the file is left as it was.
    for (const CommittedFrame& frame : frames) {
      TRY_STATUS(wal_->read_frame_image(frame, image));
      TRY_STATUS(verify_page_checksum(kPageSize, checksum_enabled_, frame.page_id, image));
    }
    TRY_STATUS(make_log_durable());
    TRY_ASSIGN(std::vector<CommittedFrame> last, wal_->last_committed_frames());
    // Pages the log's transactions allocated may lie past the file's end; the frame checks
    // bound them by the log's own frame count, and the gaps below them are filled.
    fill_limit_ = scanned.valid_frames;
    auto write = [&](std::span<const CommittedFrame> run) -> Status {
      for (const CommittedFrame& frame : run) {
        TRY_STATUS(wal_->read_frame_image(frame, image));
        TRY_STATUS(apply_page_checksum(checksum_enabled_, kPageSize, frame.page_id, image));
        TRY_STATUS(write_page_to_disk(frame.page_id, image));
        if (Page* page = cache_->get(frame.page_id)) {
          page->data.assign(image.begin(), image.end());
          page->dirty = false;
        }
      }
      return {};
    };
    Status written = write_header_last(last, write);
    fill_limit_ = 0;
    TRY_STATUS(std::move(written));
    log::emit(log::Level::Warn, log::kTargetPager, "WAL recovery performed",
              {{"frames_replayed", std::uint64_t(frames.size())},
               {"stale_transactions_skipped", scanned.stale_transactions},
               {"stale_frames_skipped", scanned.stale_frames}});
  } else if (scanned.stale_frames > 0) {
    log::emit(log::Level::Warn, log::kTargetPager, "WAL recovery performed",
              {{"frames_replayed", std::uint64_t(0)},
               {"stale_transactions_skipped", scanned.stale_transactions},
               {"stale_frames_skipped", scanned.stale_frames}});
  }
  // The log is emptied only once the whole open has succeeded (finish_open): until then a
  // failure leaves it as found, for the next open to recover from.
  return {};
}

Status Pager::adopt_committed_log() {
  // Every committed image is checked, as recovery checks them before it writes any.
  for (const CommittedFrame& frame : wal_->opened().committed_in_order) {
    TRY_STATUS(wal_->read_frame_image(frame, committed_log_image_));
    TRY_STATUS(verify_page_checksum(kPageSize, checksum_enabled_, frame.page_id, committed_log_image_));
  }
  TRY_ASSIGN(std::vector<CommittedFrame> last, wal_->last_committed_frames());
  for (const CommittedFrame& frame : last) {
    committed_log_.emplace(frame.page_id, frame);
    file_len_ = std::max(file_len_, (std::uint64_t(frame.page_id) + 1) * kPageSize);
  }
  return {};
}

Status Pager::make_room() {
  if (!cache_->full()) return {};
  // The least recently used page goes, whoever changed it; a failure keeps it cached.
  auto* victim = cache_->lru();
  const PageId id = victim->first;
  Page& page = victim->second;
  TRY_STATUS(held_by_transaction(page) ? spill(page) : evict_entry(page));
  cache_->erase(id);
  return {};
}

Status Pager::evict_entry(Page& page) {
  if (!page.dirty) return {};
  if (eviction_gate_) TRY_STATUS(eviction_gate_());
  TRY_STATUS(make_log_durable());
  TRY_STATUS(apply_page_checksum(checksum_enabled_, kPageSize, page.id, page.data));
  TRY_STATUS(write_page_to_disk(page.id, page.data));
  ++evictions_;
  return {};
}

Status Pager::make_log_durable() {
  if (wal_->wal_sync() && wal_->has_unsynced_commits()) return wal_->sync();
  return {};
}

Status Pager::sync_file() {
  if (!file_unsynced_) return {};
  TRY_STATUS(file_.sync_data());
  file_unsynced_ = false;
  return {};
}

Status Pager::ensure_map() {
  if (!use_mmap_ || map_) return {};
  TRY_STATUS(sync_file());
  if (auto size = file_.size(); size && *size > 0) {
    if (auto mapped = Mmap::map(file_, *size)) {
      map_ = std::move(mapped).value();
      map_bytes_ = map_->bytes();
      map_verified_.assign(map_bytes_.size() / kPageSize, false);
    }
  }
  return {};
}

void Pager::drop_map() {
  map_.reset();
  map_bytes_ = {};
  map_verified_.clear();
}

std::vector<PageId> Pager::dirty_page_ids() const {
  std::vector<PageId> ids;
  cache_->for_each([&](PageId id, const Page& page) {
    if (page.dirty) ids.push_back(id);
  });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::size_t Pager::dirty_page_count() const {
  std::size_t count = 0;
  cache_->for_each([&](PageId, const Page& page) { count += page.dirty ? 1 : 0; });
  return count;
}

}  // namespace tandrel::pager
