#pragma once

// Page buffers for the page cache, carved from 2 MiB blocks that ask the kernel for huge pages
// (util/huge_pages.h).
// The cache is read at random (an edge touches both endpoints' pages), and with 4 KiB mappings
// nearly every such read also misses the TLB; one block maps 256 pages with one entry.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tandrel::pager {

class PageFrames {
 public:
  explicit PageFrames(std::size_t frame_size) : frame_size_(frame_size) {}
  ~PageFrames();
  PageFrames(const PageFrames&) = delete;
  PageFrames& operator=(const PageFrames&) = delete;

  std::size_t frame_size() const { return frame_size_; }
  // One frame of frame_size() bytes, contents unspecified; nullptr when no memory is left.
  std::uint8_t* take();
  // Returns a frame from take() for reuse; frames go back to the system with the blocks.
  void give(std::uint8_t* frame);

 private:
  std::size_t frame_size_;
  std::vector<void*> blocks_;
  std::vector<std::uint8_t*> free_;
  std::uint8_t* next_ = nullptr;  // the unused rest of the newest block
  std::uint8_t* end_ = nullptr;
};

// Serves allocations of exactly one frame from `frames`, any other size (and any allocation of a
// default-made allocator) from the heap. `PageBytes(n, allocator)` and `resize(n)` leave the
// bytes unset: give a value (`resize(n, 0)`) where zeros are meant. It moves, copies and swaps along with its container,
// so a buffer always goes back where it came from.
template <class T>
struct FrameAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  PageFrames* frames = nullptr;

  FrameAllocator() = default;
  explicit FrameAllocator(PageFrames* f) : frames(f) {}
  template <class U>
  FrameAllocator(const FrameAllocator<U>& other) : frames(other.frames) {}

  T* allocate(std::size_t n) {
    if (frames && n * sizeof(T) == frames->frame_size()) {
      if (std::uint8_t* frame = frames->take()) return reinterpret_cast<T*>(frame);
      throw std::bad_alloc();
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (frames && n * sizeof(T) == frames->frame_size()) {
      frames->give(reinterpret_cast<std::uint8_t*>(p));
      return;
    }
    ::operator delete(p);
  }
  // Elements made without a value are left as they are (a page about to be filled by a copy is
  // not zeroed first); every other construction is the usual one.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const FrameAllocator<U>& other) const { return frames == other.frames; }
};

using PageBytes = std::vector<std::uint8_t, FrameAllocator<std::uint8_t>>;

}  // namespace tandrel::pager
