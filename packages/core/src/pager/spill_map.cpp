#include "pager/spill_map.h"

#include <algorithm>

namespace tandrel::pager {

namespace {

// Above this many page ids the table is given back when emptied instead of kept for reuse.
constexpr std::size_t kKeptSlots = std::size_t(1) << 16;

}  // namespace

void SpillMap::put(PageId id, std::uint32_t frame) {
  if (frame == 0) return erase(id);
  if (id >= slots_.size()) slots_.resize(std::max<std::size_t>(std::size_t(id) + 1, slots_.size() * 2), 0);
  if (slots_[id] == 0) ++count_;
  slots_[id] = frame;
}

void SpillMap::erase(PageId id) {
  if (id >= slots_.size() || slots_[id] == 0) return;
  slots_[id] = 0;
  --count_;
}

std::vector<PageId> SpillMap::pages() const {
  std::vector<PageId> ids;
  ids.reserve(count_);
  for_each([&](PageId id, std::uint32_t) { ids.push_back(id); });
  return ids;
}

void SpillMap::clear() {
  if (count_ == 0) return;
  if (slots_.size() > kKeptSlots) {
    std::vector<std::uint32_t>().swap(slots_);
  } else {
    std::fill(slots_.begin(), slots_.end(), 0);
  }
  count_ = 0;
}

}  // namespace tandrel::pager
