#include "pager/page_frames.h"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define TANDREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDREL_ASAN 1
#endif
#endif
#ifdef TANDREL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tandrel::pager {

namespace {

constexpr std::size_t kBlockSize = std::size_t(2) << 20;

#ifdef TANDREL_ASAN
// Under the address sanitizer a frame is only addressable while it is taken, and a poisoned
// gap follows each one, so that an overrun of a page buffer is caught as it is on the heap.
constexpr std::size_t kGuard = 64;
void hide(const void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void show(const void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
constexpr std::size_t kGuard = 0;
void hide(const void*, std::size_t) {}
void show(const void*, std::size_t) {}
#endif

// A block aligned to its own size, so that the kernel can back it with one huge page.
void* map_block() {
  void* raw = ::mmap(nullptr, 2 * kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kBlockSize - 1) & ~(kBlockSize - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + kBlockSize;
  ::munmap(reinterpret_cast<void*>(tail), start + 2 * kBlockSize - tail);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the block works the same.
  ::madvise(block, kBlockSize, MADV_HUGEPAGE);
#endif
  return block;
}

}  // namespace

PageFrames::~PageFrames() {
  for (void* block : blocks_) {
    show(block, kBlockSize);  // the sanitizer's marks outlive a mapping
    ::munmap(block, kBlockSize);
  }
}

std::uint8_t* PageFrames::take() {
  if (!free_.empty()) {
    std::uint8_t* frame = free_.back();
    free_.pop_back();
    show(frame, frame_size_);
    return frame;
  }
  const std::size_t stride = frame_size_ + kGuard;
  if (std::size_t(end_ - next_) < stride) {
    if (frame_size_ == 0 || stride > kBlockSize) return nullptr;
    // Room for every frame there will be, so that give() never allocates.
    blocks_.reserve(blocks_.size() + 1);
    free_.reserve((blocks_.size() + 1) * (kBlockSize / stride));
    void* block = map_block();
    if (!block) return nullptr;
    hide(block, kBlockSize);
    blocks_.push_back(block);
    next_ = static_cast<std::uint8_t*>(block);
    end_ = next_ + kBlockSize;
  }
  std::uint8_t* frame = next_;
  next_ += stride;
  show(frame, frame_size_);
  return frame;
}

void PageFrames::give(std::uint8_t* frame) {
  hide(frame, frame_size_);
  free_.push_back(frame);
}

}  // namespace tandrel::pager
