#pragma once
// Judges the frames of a log one by one, in log order, against the ways a commit can write
// them. The frame checksum covers only the page image, so every header field is checked here
// before an image is used; the first frame refused ends the log's usable prefix.

#include <cstdint>
#include <optional>

#include "model.h"
#include "util/bytes.h"

namespace tandrel::pager {

struct FrameHeader {
  PageId page_id = 0;
  std::uint32_t number = 0;
  std::uint32_t crc = 0;
  TxId tx = 0;
  std::uint32_t flag = 0;
};

FrameHeader decode_frame_header(ByteSpan bytes);

// What the database file tells about the log beside it, read before the log is.
struct LogBounds {
  // Pages in the file: every page id a logged transaction wrote lies below this plus the
  // number of frames logged up to its commit (each frame can stand for at most one new page).
  std::uint64_t file_pages = 0;
  // The file header's last committed transaction: transactions up to it are in the file.
  TxId checkpointed_tx = 0;
  // The file's page 0 as stored (empty when unreadable). When it equals the last logged image of
  // page 0 of that transaction, the page reached the file ahead of a checkpoint (a cache
  // eviction), and nothing in the log is taken to be in the file already.
  Bytes header_page;
};

class FrameCheck {
 public:
  // Without bounds the page-id limit is not applied (a log read on its own).
  explicit FrameCheck(std::optional<LogBounds> bounds) : bounds_(bounds) {}

  // Whether the next frame (CRC already verified) could have been written here. A refused
  // frame leaves the state unchanged.
  bool accept(const FrameHeader& frame, ByteSpan payload);

 private:
  bool header_in_file() const { return bounds_ && !bounds_->header_page.empty(); }

  std::optional<LogBounds> bounds_;
  std::uint64_t frames_ = 0;
  // Highest non-zero transaction id seen so far; ids grow from one transaction to the next.
  TxId last_tx_ = 0;
  // The transaction whose page frames are being read (no commit frame yet).
  std::optional<TxId> open_tx_;
  PageId open_max_page_ = 0;
  // The open run repeats a transaction whose commit frame came just before it (a commit
  // retried after its sync failed); such a run cannot be left unfinished for another one.
  bool open_is_retry_ = false;
  // The previous frame was the commit frame of this transaction.
  std::optional<TxId> just_committed_;
};

}  // namespace tandrel::pager
