#include "pager/frame_check.h"

#include <algorithm>
#include <cstring>

namespace tandrel::pager {

namespace {

// The database header's magic and major version: only page 0 holds them, and in a file that has
// its header every logged image of page 0 does too (every commit writes the header).
constexpr char kHeaderMagic[8] = {'K', 'E', 'L', 'V', 'A', 'N', 'E', '\0'};
constexpr std::uint16_t kHeaderMajor = 1;

bool is_header_image(ByteSpan image) {
  return image.size() >= 10 && std::memcmp(image.data(), kHeaderMagic, sizeof kHeaderMagic) == 0 &&
         get_u16(image, 8) == kHeaderMajor;
}

bool all_zero(ByteSpan data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

FrameHeader decode_frame_header(ByteSpan bytes) {
  return FrameHeader{get_u32(bytes, 0), get_u32(bytes, 4), get_u32(bytes, 8), get_u64(bytes, 12),
                     get_u32(bytes, 20)};
}

bool FrameCheck::accept(const FrameHeader& frame, ByteSpan payload) {
  if (frame.flag > 1) return false;
  const bool commit = frame.flag == 1;
  if (commit) {
    if (frame.page_id != 0 || !all_zero(payload)) return false;
  } else if (frame.page_id == 0 ? header_in_file() && !is_header_image(payload) : is_header_image(payload)) {
    return false;
  }

  // Frames of one transaction run back to back, closed by its commit frame; a run left without
  // one (an append that failed, a rollback) may be followed by a later transaction. The
  // checkpoint logs as transaction 0 wherever it runs.
  const bool continues = open_tx_ && *open_tx_ == frame.tx;
  bool retry = false;
  if (!continues) {
    if (open_tx_ && open_is_retry_) return false;
    // A commit frame closes the run before it; one with another id has lost its own.
    if (open_tx_ && commit) return false;
    if (frame.tx != 0 && frame.tx <= last_tx_) {
      if (just_committed_ != frame.tx) return false;
      retry = true;
    }
  }

  const std::uint64_t frames = frames_ + 1;
  if (commit) {
    if (continues && bounds_ && std::uint64_t(open_max_page_) >= bounds_->file_pages + frames) return false;
    open_tx_.reset();
    open_is_retry_ = false;
    just_committed_ = frame.tx;
  } else {
    if (continues) {
      open_max_page_ = std::max(open_max_page_, frame.page_id);
    } else {
      open_tx_ = frame.tx;
      open_max_page_ = frame.page_id;
      open_is_retry_ = retry;
    }
    just_committed_.reset();
  }
  last_tx_ = std::max(last_tx_, frame.tx);
  frames_ = frames;
  return true;
}

}  // namespace tandrel::pager
