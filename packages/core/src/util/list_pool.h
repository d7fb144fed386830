#pragma once
// Memory for many small lists that grow one element at a time (the engine's per-node edge-id
// and neighbour lists). A bulk load appends to two of them at random per edge; from the heap
// they lie scattered over 4 KiB pages and nearly every append also misses the TLB. Here they
// come in blocks carved from a HugeArena, reused through one free list per size, and all given
// back at once when the owner clears. Sizes go in steps of 2^k and 1.5 * 2^k bytes: a list
// that starts at three ids and doubles fills its block exactly, and one sized to a count
// wastes at most a third.

#include <array>
#include <cstddef>
#include <new>
#include <type_traits>

#include "util/huge_pages.h"

namespace tandrel {

class ListPool {
 public:
  ListPool() = default;
  ListPool(const ListPool&) = delete;
  ListPool& operator=(const ListPool&) = delete;

  // Throws std::bad_alloc as operator new does; sizes past the largest block go to the heap.
  void* allocate(std::size_t bytes);
  void deallocate(void* p, std::size_t bytes) noexcept;
  // Gives back every block; nothing allocated from the pool may be used afterwards.
  void clear();

  // The steps of block sizes: a request of `bytes` gets a block of class_size(size_class(bytes))
  // bytes. Past the largest pooled block the steps go on, for owners that round heap
  // allocations the same way.
  static std::size_t size_class(std::size_t bytes);
  static std::size_t class_size(std::size_t c) { return std::size_t(c % 2 == 0 ? 16 : 24) << (c / 2); }
  // Blocks larger than this come from the heap (larger lists are few).
  static constexpr std::size_t kMaxBlock = 4096;

 private:
  static constexpr std::size_t kClasses = 17;     // 16, 24, 32, 48, ... 4096 bytes

  struct FreeBlock {
    FreeBlock* next;
  };
  HugeArena arena_;
  std::array<FreeBlock*, kClasses> free_{};
};

// A container allocator that draws on one ListPool, or on the heap when it has none (a default
// one). Copies of a container go to the heap, so a copy handed out never depends on the pool
// outliving it; moves keep the pool.
template <class T>
struct ListAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ListPool* pool = nullptr;

  ListAllocator() = default;
  explicit ListAllocator(ListPool* p) : pool(p) {}
  template <class U>
  ListAllocator(const ListAllocator<U>& other) : pool(other.pool) {}

  ListAllocator select_on_container_copy_construction() const { return ListAllocator(); }

  T* allocate(std::size_t n) {
    if (pool == nullptr) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(pool->allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (pool == nullptr) ::operator delete(p);
    else pool->deallocate(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const ListAllocator<U>& other) const { return pool == other.pool; }
};

}  // namespace tandrel
