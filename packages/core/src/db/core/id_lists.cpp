/*
 * Stores a list of ids per node behind a 16-byte slot, in 32-bit entries until a larger id forces
 * the whole list to 64 bits. The writing methods get the slot, settle the width, call reallocate
 * when room or width falls short, and only then write ids and the new size. A slot points either
 * at a pool block it owns or into a mapped buffer shared by the lists of one build. Shared buffers
 * are unmapped only by clear, which the destructor also runs.
 */
#include "db/core/id_lists.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "util/huge_pages.h"

namespace tandrel::db {

namespace {

// The limit itself still fits: 4294967295 stays narrow, 4294967296 makes its list wide.
constexpr std::uint64_t kNarrowMax = UINT32_MAX;

bool needs_wide(std::span<const std::uint64_t> ids) {
  return std::any_of(ids.begin(), ids.end(), [](std::uint64_t id) { return id > kNarrowMax; });
}

}  // namespace

std::vector<std::uint64_t> IdListView::to_vector() const {
  std::vector<std::uint64_t> out(size_);
  if (wide_) {
    if (size_ != 0) std::memcpy(out.data(), data_, size_ * sizeof(std::uint64_t));
  } else {
    const auto* narrow = static_cast<const std::uint32_t*>(data_);
    for (std::size_t i = 0; i < size_; ++i) out[i] = narrow[i];
  }
  return out;
}

IdLists::~IdLists() { clear(); }

// A 64-byte block, for example, holds 16 narrow or 8 wide ids.
std::size_t IdLists::Slot::capacity() const {
  return owned() ? ListPool::class_size(meta & kClass) / width() : size;
}

IdLists::Slot& IdLists::slot_of(NodeId id) {
  if (Slot* slot = table_.find(id)) return *slot;
  // A new list is narrow with capacity 0, so its first id always goes through reallocate.
  return table_.set(id, Slot{nullptr, 0, Slot::kPresent});
}

// Size and width flag stay as they were. For a list in a shared buffer only the pointer is
// dropped, since those bytes belong to the buffer.
void IdLists::release(Slot& slot) {
  if (slot.owned()) pool_.deallocate(slot.data, ListPool::class_size(slot.meta & Slot::kClass));
  slot.data = nullptr;
  slot.meta &= ~(Slot::kOwned | Slot::kClass);
}

// Lists only widen: callers pass wide for a slot that is already wide, so the plain copy below
// always has equal widths. The size is left for the caller to set.
void IdLists::reallocate(Slot& slot, std::size_t count, bool wide, std::size_t keep) {
  if (count > UINT32_MAX) throw std::length_error("id list longer than 2^32 - 1 ids");
  const std::size_t width = wide ? sizeof(std::uint64_t) : sizeof(std::uint32_t);
  const std::size_t c = ListPool::size_class(std::max<std::size_t>(count * width, 1));
  void* block = pool_.allocate(ListPool::class_size(c));
  if (wide && !slot.wide()) {
    auto* to = static_cast<std::uint64_t*>(block);
    const auto* from = static_cast<const std::uint32_t*>(slot.data);
    for (std::size_t i = 0; i < keep; ++i) to[i] = from[i];
  } else if (keep != 0) {
    std::memcpy(block, slot.data, keep * width);
  }
  // The old block may go back only now, after its ids have been copied out.
  release(slot);
  slot.data = block;
  slot.meta = Slot::kPresent | Slot::kOwned | std::uint32_t(c) | (wide ? Slot::kWide : 0);
}

void IdLists::assign(NodeId id, std::span<const std::uint64_t> ids) {
  Slot& slot = slot_of(id);
  const bool wide = slot.wide() || needs_wide(ids);
  // Nothing is kept because every old id is overwritten.
  if (ids.size() > slot.capacity() || wide != slot.wide()) reallocate(slot, ids.size(), wide, 0);
  if (wide) {
    if (!ids.empty()) std::memcpy(slot.data, ids.data(), ids.size() * sizeof(std::uint64_t));
  } else {
    auto* to = static_cast<std::uint32_t*>(slot.data);
    for (std::size_t i = 0; i < ids.size(); ++i) to[i] = std::uint32_t(ids[i]);
  }
  slot.size = std::uint32_t(ids.size());
}

void IdLists::append(NodeId id, std::uint64_t value) {
  Slot& slot = slot_of(id);
  const bool wide = slot.wide() || value > kNarrowMax;
  // One size class up per step (about 1.4 times): both the copies and the slack stay small.
  if (slot.size == slot.capacity() || wide != slot.wide()) reallocate(slot, std::size_t(slot.size) + 1, wide, slot.size);
  if (slot.wide()) static_cast<std::uint64_t*>(slot.data)[slot.size] = value;
  else static_cast<std::uint32_t*>(slot.data)[slot.size] = std::uint32_t(value);
  ++slot.size;
}

void IdLists::extend(NodeId id, std::span<const std::uint64_t> ids) {
  Slot& slot = slot_of(id);
  const bool wide = slot.wide() || needs_wide(ids);
  // Summed in size_t so that a total past 32 bits reaches the length check in reallocate instead
  // of wrapping.
  const std::size_t size = std::size_t(slot.size) + ids.size();
  if (size > slot.capacity() || wide != slot.wide()) reallocate(slot, size, wide, slot.size);
  if (wide) {
    if (!ids.empty()) std::memcpy(static_cast<std::uint64_t*>(slot.data) + slot.size, ids.data(), ids.size() * sizeof(std::uint64_t));
  } else {
    auto* to = static_cast<std::uint32_t*>(slot.data) + slot.size;
    for (std::size_t i = 0; i < ids.size(); ++i) to[i] = std::uint32_t(ids[i]);
  }
  slot.size = std::uint32_t(size);
}

bool IdLists::append_if_present(NodeId id, std::uint64_t value) {
  if (!table_.contains(id)) return false;
  append(id, value);
  return true;
}

void IdLists::remove_value(NodeId id, std::uint64_t value) {
  Slot* slot = table_.find(id);
  if (slot == nullptr) return;
  std::size_t kept = 0;
  if (slot->wide()) {
    auto* ids = static_cast<std::uint64_t*>(slot->data);
    kept = std::size_t(std::remove(ids, ids + slot->size, value) - ids);
  } else if (value <= kNarrowMax) {
    auto* ids = static_cast<std::uint32_t*>(slot->data);
    kept = std::size_t(std::remove(ids, ids + slot->size, std::uint32_t(value)) - ids);
  } else {
    return;  // a narrow list holds no such id
  }
  // A list emptied here stays present and keeps its memory; only erase or clear drops it.
  slot->size = std::uint32_t(kept);
}

bool IdLists::erase(NodeId id) {
  Slot* slot = table_.find(id);
  if (slot == nullptr) return false;
  // Must precede the table erase, while the slot still tells which block to return.
  release(*slot);
  return table_.erase(id);
}

void IdLists::clear() {
  // The pool gives back its own blocks at once, but a block past its largest size is the heap's.
  table_.for_each([this](NodeId, const Slot& slot) {
    if (slot.owned() && ListPool::class_size(slot.meta & Slot::kClass) > ListPool::kMaxBlock) {
      pool_.deallocate(slot.data, ListPool::class_size(slot.meta & Slot::kClass));
    }
  });
  table_.clear();
  pool_.clear();
  for (const Buffer& buffer : buffers_) unmap_huge(buffer.memory, buffer.bytes);
  buffers_.clear();
}

// Counts {2, 0, 3} at width 4 map 20 bytes: list 0 starts at byte 0, list 2 at byte 8, and id 1
// gets no slot.
void* IdLists::build(std::span<const std::uint32_t> counts, std::size_t width) {
  std::uint64_t total = 0;
  for (std::uint32_t n : counts) total += n;
  if (total == 0) return nullptr;
  const std::size_t bytes = std::size_t(total) * width;
  // Mapped memory comes zeroed from the kernel and goes back whole: no second pass clears it.
  void* memory = map_huge(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  buffers_.push_back(Buffer{memory, bytes});
  char* at = static_cast<char*>(memory);
  const std::uint32_t wide = width == sizeof(std::uint64_t) ? Slot::kWide : 0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] == 0) continue;
    // Without kOwned, release never hands this memory to the pool. The size is already final, so
    // the lists read as zeros until the caller fills them.
    table_.set(NodeId(k), Slot{at, counts[k], Slot::kPresent | wide});
    at += std::size_t(counts[k]) * width;
  }
  return memory;
}

std::uint32_t* IdLists::build_narrow(std::span<const std::uint32_t> counts) {
  return static_cast<std::uint32_t*>(build(counts, sizeof(std::uint32_t)));
}

std::uint64_t* IdLists::build_wide(std::span<const std::uint32_t> counts) {
  return static_cast<std::uint64_t*>(build(counts, sizeof(std::uint64_t)));
}

}  // namespace tandrel::db
