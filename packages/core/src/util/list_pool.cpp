#include "util/list_pool.h"

#include <algorithm>
#include <bit>

namespace tandrel {

std::size_t ListPool::size_class(std::size_t bytes) {
  const std::size_t shift = std::max<std::size_t>(kMinShift, std::bit_width(bytes - 1));
  return shift - kMinShift;
}

void* ListPool::allocate(std::size_t bytes) {
  if (bytes > (std::size_t(1) << kMaxShift)) return ::operator new(bytes);
  const std::size_t c = size_class(bytes);
  if (FreeBlock* block = free_[c]) {
    show_memory(block, std::size_t(1) << (c + kMinShift));
    free_[c] = block->next;
    return block;
  }
  const std::size_t size = std::size_t(1) << (c + kMinShift);
  return arena_.take(size, size < 64 ? size : 64);
}

void ListPool::deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes > (std::size_t(1) << kMaxShift)) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = size_class(bytes);
  auto* block = static_cast<FreeBlock*>(p);
  block->next = free_[c];
  free_[c] = block;
  // A free block is untouchable but for its link, so a use after free is caught as on the heap.
  hide_memory(static_cast<char*>(p) + sizeof(FreeBlock), (std::size_t(1) << (c + kMinShift)) - sizeof(FreeBlock));
}

void ListPool::clear() {
  arena_.release();
  free_.fill(nullptr);
}

}  // namespace tandrel
