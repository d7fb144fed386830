#include "util/list_pool.h"

#include <bit>

namespace tandrel {

std::size_t ListPool::size_class(std::size_t bytes) {
  if (bytes <= 16) return 0;
  // 2^(s-1) < bytes <= 2^s: the block is 1.5 * 2^(s-1) when that holds it, else 2^s.
  const std::size_t s = std::bit_width(bytes - 1);
  const std::size_t even = 2 * (s - 4);
  return bytes <= (std::size_t(3) << (s - 2)) ? even - 1 : even;
}

void* ListPool::allocate(std::size_t bytes) {
  if (bytes > kMaxBlock) return ::operator new(bytes);
  const std::size_t c = size_class(bytes);
  const std::size_t size = class_size(c);
  if (FreeBlock* block = free_[c]) {
    show_memory(block, size);
    free_[c] = block->next;
    return block;
  }
  return arena_.take(size, size % 16 == 0 ? 16 : 8);
}

void ListPool::deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes > kMaxBlock) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = size_class(bytes);
  auto* block = static_cast<FreeBlock*>(p);
  block->next = free_[c];
  free_[c] = block;
  // A free block is untouchable but for its link, so a use after free is caught as on the heap.
  hide_memory(static_cast<char*>(p) + sizeof(FreeBlock), class_size(c) - sizeof(FreeBlock));
}

void ListPool::clear() {
  arena_.release();
  free_.fill(nullptr);
}

}  // namespace tandrel
