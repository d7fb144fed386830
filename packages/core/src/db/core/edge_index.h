#pragma once
// The edge index: EdgeId -> RecordPointer for every stored edge. Edge ids are handed out in
// ascending order from 1, so entries sit in id-indexed blocks: one lookup, no hashing and no
// allocation per edge while a bulk load fills it. Ids far past the number of entries (a
// damaged or hostile header counter) go to a hash map instead, so a sparse id space cannot
// make the index claim memory per unused id. A slot is the pointer alone, 8 bytes: page 0 is
// the file header, so no record pointer names it and it marks an empty slot.

#include <atomic>
#include <cstddef>

#include "db/core/node_table.h"
#include "model.h"
#include "storage/record.h"

namespace tandrel::db {

class EdgeIndex {
 public:
  const RecordPointer* find(EdgeId id) const {
    const Slot* slot = table_.find(id);
    return slot ? &slot->pointer : nullptr;
  }
  bool contains(EdgeId id) const { return table_.contains(id); }
  // Inserts or replaces.
  void set(EdgeId id, RecordPointer pointer) {
    table_.set_dense_limit(2 * table_.size() + kSlack);
    table_.set(id, Slot{pointer});
  }
  // False, changing nothing, when the id is already there.
  bool insert(EdgeId id, RecordPointer pointer) {
    if (contains(id)) return false;
    set(id, pointer);
    return true;
  }
  bool erase(EdgeId id) { return table_.erase(id); }

  // Filling an empty index on several threads at once (the rebuild's scan):
  // begin_concurrent_fill makes room for every id below `limit`; place_concurrently stores one
  // such id and may run on several threads at once while nothing else touches the index;
  // end_concurrent_fill counts the entries and returns how many there are, fewer than were
  // placed when two threads placed the same id at the same moment.
  enum class Placement {
    Placed,
    Taken,   // the id has a pointer already
    NoRoom,  // an id at or past the limit: the caller inserts it afterwards
  };
  void begin_concurrent_fill(EdgeId limit) {
    table_.set_dense_limit(limit);
    table_.make_blocks_below(limit);
  }
  Placement place_concurrently(EdgeId id, RecordPointer pointer) {
    Slot* slot = table_.block_value(id);
    if (slot == nullptr) return Placement::NoRoom;
    std::atomic_ref<RecordPointer> stored(slot->pointer);
    if (stored.load(std::memory_order_relaxed).page_id != 0) return Placement::Taken;
    stored.store(pointer, std::memory_order_relaxed);
    return Placement::Placed;
  }
  std::size_t end_concurrent_fill() {
    table_.recount();
    return table_.size();
  }
  void clear() { table_.clear(); }
  std::size_t size() const { return table_.size(); }
  bool empty() const { return size() == 0; }

  // Visits every (id, pointer): block ids ascending, then the rest in no set order.
  template <class F>
  void for_each(F&& visit) const {
    table_.for_each([&](EdgeId id, const Slot& slot) { visit(id, slot.pointer); });
  }

 private:
  // Ids this far past twice the entry count still take blocks: room for the ids a load hands
  // out before the count catches up.
  static constexpr EdgeId kSlack = EdgeId(1) << 16;

  // Aligned for the atomic access of a concurrent fill.
  struct alignas(8) Slot {
    RecordPointer pointer;
    static Slot absent() { return Slot{}; }
    bool present() const { return pointer.page_id != 0; }
  };
  NodeTable<Slot> table_;
};

}  // namespace tandrel::db
