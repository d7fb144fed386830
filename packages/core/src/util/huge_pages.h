#pragma once
// Memory for the engine's large in-memory tables: the page cache, the id-indexed tables and the
// caches. A bulk load reads a dozen of them at random per record, and with 4 KiB mappings
// nearly every such read also misses the TLB. Memory from here is mapped in blocks of 2 MiB
// aligned to their size, which the kernel may back with one huge page each; without huge pages
// it works the same.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace tandrel {

inline constexpr std::size_t kHugeBlockSize = std::size_t(2) << 20;

// `bytes` rounded up to whole blocks, zero-filled; nullptr when the system has no more.
void* map_huge(std::size_t bytes);
// Gives back a mapping from map_huge; `bytes` as it was asked for.
void unmap_huge(void* p, std::size_t bytes);

// For memory carved into pieces: under the address sanitizer, marks a range as not to be
// touched (hide) or as usable again (show), so that an overrun of one piece is caught as on the
// heap. Without the sanitizer they do nothing and address_sanitized() is false.
void hide_memory(const void* p, std::size_t n);
void show_memory(const void* p, std::size_t n);
bool address_sanitized();

// An allocator for one large table (a std::vector that grows to megabytes): allocations from
// kHugeFrom bytes on are mapped as above, smaller ones come from the heap, so a small table
// claims no whole block. Deallocation tells the two apart by the size, as allocation did.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t kHugeFrom = std::size_t(1) << 20;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugeFrom) return static_cast<T*>(::operator new(bytes));
    if (void* p = map_huge(bytes)) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugeFrom) ::operator delete(p);
    else unmap_huge(p, bytes);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// Pieces of memory for an owner that gives them all back at once (a table's blocks, freed when
// the table is cleared). The first chunks are small and come from the heap, so a small table
// claims little; they double up to 2 MiB, and from there on chunks are mapped as above.
class HugeArena {
 public:
  HugeArena() = default;
  ~HugeArena() { release(); }
  HugeArena(const HugeArena&) = delete;
  HugeArena& operator=(const HugeArena&) = delete;

  // `bytes` of uninitialised memory aligned to `align` (a power of two up to 4096); throws
  // std::bad_alloc as operator new does.
  void* take(std::size_t bytes, std::size_t align);
  // Gives back every chunk; pieces taken so far must no longer be used.
  void release();

 private:
  struct Chunk {
    void* memory;
    std::size_t size;
  };
  std::vector<Chunk> chunks_;
  std::uintptr_t next_ = 0;  // the unused rest of the newest chunk
  std::uintptr_t end_ = 0;
  std::size_t next_size_ = kFirstChunk;
  static constexpr std::size_t kFirstChunk = std::size_t(64) << 10;
};

}  // namespace tandrel
