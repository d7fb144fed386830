#include "util/huge_pages.h"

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

namespace tandrel {

namespace {

std::size_t whole_blocks(std::size_t bytes) {
  return (bytes + kHugeBlockSize - 1) / kHugeBlockSize * kHugeBlockSize;
}

}  // namespace

#ifdef TANDREL_ASAN
void hide_memory(const void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void show_memory(const void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
bool address_sanitized() { return true; }
#else
void hide_memory(const void*, std::size_t) {}
void show_memory(const void*, std::size_t) {}
bool address_sanitized() { return false; }
#endif

void* map_huge(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugeBlockSize) return nullptr;
  const std::size_t size = whole_blocks(bytes);
  // Mapped with a block to spare, then trimmed to a block boundary at both ends.
  void* raw = ::mmap(nullptr, size + kHugeBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugeBlockSize - 1) & ~(kHugeBlockSize - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + size;
  const std::uintptr_t raw_end = start + size + kHugeBlockSize;
  if (raw_end > tail) ::munmap(reinterpret_cast<void*>(tail), raw_end - tail);
  void* memory = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the memory works the same.
  ::madvise(memory, size, MADV_HUGEPAGE);
#endif
  // The rounding's slack is not the caller's: an overrun into it is caught as on the heap.
  hide_memory(static_cast<char*>(memory) + bytes, size - bytes);
  return memory;
}

void unmap_huge(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  const std::size_t size = whole_blocks(bytes);
  show_memory(p, size);  // the sanitizer's marks outlive a mapping
  ::munmap(p, size);
}

void* HugeArena::take(std::size_t bytes, std::size_t align) {
  std::uintptr_t at = (next_ + align - 1) & ~std::uintptr_t(align - 1);
  if (next_ == 0 || at > end_ || end_ - at < bytes) {
    std::size_t size = next_size_;
    while (size < bytes + align) size *= 2;
    chunks_.reserve(chunks_.size() + 1);  // so that the push below cannot throw
    void* memory = size >= kHugeBlockSize ? map_huge(size) : ::operator new(size, std::nothrow);
    if (memory == nullptr) throw std::bad_alloc();
    // Only what is taken is addressable, so an overrun of one piece is caught as on the heap.
    hide_memory(memory, size);
    chunks_.push_back(Chunk{memory, size});
    if (next_size_ < kHugeBlockSize) next_size_ *= 2;
    next_ = reinterpret_cast<std::uintptr_t>(memory);
    end_ = next_ + size;
    at = (next_ + align - 1) & ~std::uintptr_t(align - 1);
  }
  next_ = at + bytes;
  show_memory(reinterpret_cast<void*>(at), bytes);
  return reinterpret_cast<void*>(at);
}

void HugeArena::release() {
  for (const Chunk& chunk : chunks_) {
    show_memory(chunk.memory, chunk.size);
    if (chunk.size >= kHugeBlockSize) unmap_huge(chunk.memory, chunk.size);
    else ::operator delete(chunk.memory);
  }
  chunks_.clear();
  next_ = end_ = 0;
  next_size_ = kFirstChunk;
}

}  // namespace tandrel
