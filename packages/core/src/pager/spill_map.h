#pragma once
// Page id -> number of a frame in the log that holds the page's newest image (frames sit at
// fixed strides, so the number names the offset). The pager keeps two: the pages the running
// transaction wrote to the log before its commit, and committed pages whose newest image is in
// the log but neither in the file nor in the cache. An entry is 4 bytes in a table indexed by
// page id, so a large transaction costs a few bytes per page instead of the page itself.

#include <cstdint>
#include <vector>

#include "model.h"

namespace tandrel::pager {

class SpillMap {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  bool contains(PageId id) const { return frame(id) != 0; }
  // Number of the page's frame; 0 when it has none.
  std::uint32_t frame(PageId id) const { return id < slots_.size() ? slots_[id] : 0; }
  // Records frame number `frame` (1-based) for the page, replacing an earlier one.
  void put(PageId id, std::uint32_t frame);
  void erase(PageId id);
  // The pages with a frame, ascending.
  std::vector<PageId> pages() const;
  template <class F>
  void for_each(F&& f) const {
    if (count_ == 0) return;
    for (std::size_t id = 0; id < slots_.size(); ++id) {
      if (slots_[id] != 0) f(PageId(id), slots_[id]);
    }
  }
  void clear();

 private:
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace tandrel::pager
