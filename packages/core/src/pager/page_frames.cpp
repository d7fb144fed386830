#include "pager/page_frames.h"

#include "util/huge_pages.h"

namespace tandrel::pager {

namespace {

// Under the address sanitizer a frame is only addressable while it is taken, and a poisoned
// gap follows each one, so that an overrun of a page buffer is caught as it is on the heap.
std::size_t guard() { return address_sanitized() ? 64 : 0; }

}  // namespace

PageFrames::~PageFrames() {
  for (void* block : blocks_) unmap_huge(block, kHugeBlockSize);
}

std::uint8_t* PageFrames::take() {
  if (!free_.empty()) {
    std::uint8_t* frame = free_.back();
    free_.pop_back();
    show_memory(frame, frame_size_);
    return frame;
  }
  const std::size_t stride = frame_size_ + guard();
  if (std::size_t(end_ - next_) < stride) {
    if (frame_size_ == 0 || stride > kHugeBlockSize) return nullptr;
    // Room for every frame there will be, so that give() never allocates.
    blocks_.reserve(blocks_.size() + 1);
    free_.reserve((blocks_.size() + 1) * (kHugeBlockSize / stride));
    void* block = map_huge(kHugeBlockSize);
    if (!block) return nullptr;
    hide_memory(block, kHugeBlockSize);
    blocks_.push_back(block);
    next_ = static_cast<std::uint8_t*>(block);
    end_ = next_ + kHugeBlockSize;
  }
  std::uint8_t* frame = next_;
  next_ += stride;
  show_memory(frame, frame_size_);
  return frame;
}

void PageFrames::give(std::uint8_t* frame) {
  hide_memory(frame, frame_size_);
  free_.push_back(frame);
}

}  // namespace tandrel::pager
