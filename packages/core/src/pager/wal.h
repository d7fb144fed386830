#pragma once
// The write-ahead log beside the database file: a 32-byte header, then frames of a 24-byte
// header and one page image. Replay only reads; emptying the log is the caller's decision.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model.h"
#include "util/bytes.h"
#include "util/file.h"
#include "util/result.h"

namespace tandrel::pager {

inline constexpr std::size_t kWalHeaderSize = 32;
inline constexpr std::size_t kWalFrameHeaderSize = 24;

struct WalEntry {
  PageId page_id;
  Bytes image;
};

struct ReplayResult {
  std::vector<WalEntry> entries;  // committed page images in commit order
  // Byte length of the log up to and including the last frame that was read intact; a damaged
  // or torn tail starts there.
  std::uint64_t valid_length = kWalHeaderSize;
  std::uint32_t valid_frames = 0;
  bool damaged_tail = false;
};

class Wal {
 public:
  static std::string path_for(const std::string& database_path) { return database_path + ".wal"; }

  static Result<std::unique_ptr<Wal>> open_with_config(const std::string& database_path,
                                                       std::size_t page_size, bool wal_sync);

  Status append_frame_inner(PageId page_id, TxId tx, bool commit, ByteSpan payload);
  Status append_commit_frame(TxId tx);
  // Reads the log; never writes it.
  Result<ReplayResult> replay();
  // Truncates to the header, next frame 1, data sync.
  Status reset();
  // Cuts the log back to `length` bytes (a frame boundary) with `next_frame` as the next number.
  Status truncate_to(std::uint64_t length, std::uint32_t next_frame);
  Status write_header();
  Status sync();

  bool wal_sync() const { return wal_sync_; }
  std::uint32_t next_frame_number() const { return next_frame_; }
  std::uint64_t length() const { return length_; }
  File& file() { return file_; }
  const std::string& path() const { return file_.path(); }

 private:
  Wal() = default;
  File file_;
  std::size_t page_size_ = 0;
  std::uint32_t next_frame_ = 1;
  std::uint64_t length_ = kWalHeaderSize;
  bool wal_sync_ = true;
};

}  // namespace tandrel::pager
