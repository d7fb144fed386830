#pragma once
// Per-node values keyed by node id (the slots of the engine's id lists; the edge index keys it
// by edge id the same way). Node ids are handed out in ascending order from 1, so nearly every
// id lands in a fixed-size block found by
// plain indexing: no hashing and no rehash while a bulk load fills the table. Blocks never
// move, so a reference to a value stays valid until that value is erased or the table cleared,
// as with a node-based hash map. Blocks are only made below the dense limit the owner sets (the
// node index's own table size, which it keeps dense), so a sparse id space cannot make the
// table claim memory per unused id: ids at or past the limit go to a hash map. The blocks are
// carved from an arena that maps large tables on huge pages: they are read at random, one slot
// per record.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model.h"
#include "util/huge_pages.h"
#include "util/prefetch.h"

namespace tandrel::db {

// A value type may keep its own presence in a state of its bytes that no stored value takes,
// instead of a flag beside it, which pads a small value's slot by up to half again. It then
// provides `static V absent()` and `bool present() const`, and is stored with `set`, never
// default-made through `operator[]`.
template <class V>
concept MarksOwnPresence = requires(const V& v) {
  { V::absent() } -> std::same_as<V>;
  { v.present() } -> std::same_as<bool>;
};

template <class V>
class NodeTable {
 public:
  static constexpr std::size_t kBlockSize = 256;

  NodeTable() = default;
  ~NodeTable() { destroy_blocks(); }
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  V* find(NodeId id) {
    if (Slot* slot = block_slot(id)) return slot->is_present() ? &slot->value : nullptr;
    if (map_.empty()) return nullptr;
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }
  const V* find(NodeId id) const { return const_cast<NodeTable*>(this)->find(id); }
  bool contains(NodeId id) const { return find(id) != nullptr; }

  // Starts loading the slot of `id`, when it has one in a block.
  void prefetch_slot(NodeId id) const {
    const NodeId b = id / kBlockSize;
    if (b < blocks_.size() && blocks_[std::size_t(b)]) prefetch(&blocks_[std::size_t(b)]->slots[id % kBlockSize]);
  }

  // The value of `id`, default-made when absent.
  V& operator[](NodeId id)
    requires(!MarksOwnPresence<V>)
  {
    if (Slot* slot = block_slot(id)) return claim(*slot);
    if (Slot* slot = new_block_slot(id)) return claim(*slot);
    return map_[id];
  }

  // Stores `value` (which must be present) under `id`, replacing any.
  V& set(NodeId id, V value)
    requires MarksOwnPresence<V>
  {
    Slot* slot = block_slot(id);
    if (slot == nullptr) slot = new_block_slot(id);
    if (slot == nullptr) return map_[id] = value;
    if (!slot->is_present()) ++size_;
    slot->value = value;
    return slot->value;
  }

  // For a table about to be filled on several threads at once: makes the block of every id
  // below `limit` (kept below the dense limit), so that block_value finds them all without
  // changing the table. Values stored through block_value count once recount has run.
  void make_blocks_below(NodeId limit)
    requires MarksOwnPresence<V>
  {
    limit = std::min(limit, dense_limit_);
    const std::size_t count = std::size_t((limit + kBlockSize - 1) / kBlockSize);
    if (blocks_.size() < count) blocks_.resize(count, nullptr);
    for (std::size_t b = 0; b < count; ++b) {
      if (!blocks_[b] && !map_holds_block_of(NodeId(b) * kBlockSize)) {
        blocks_[b] = new (arena_.take(sizeof(Block), alignof(Block))) Block();
      }
    }
  }
  // The value in the block slot of `id`, present or not; null when `id` has no block.
  V* block_value(NodeId id)
    requires MarksOwnPresence<V>
  {
    Slot* slot = block_slot(id);
    return slot ? &slot->value : nullptr;
  }
  void recount()
    requires MarksOwnPresence<V>
  {
    size_ = 0;
    for (const Block* block : blocks_) {
      if (!block) continue;
      for (const Slot& slot : block->slots) size_ += slot.is_present() ? 1 : 0;
    }
  }

  // Drops the value (and the memory it holds); false when `id` had none.
  bool erase(NodeId id) {
    if (Slot* slot = block_slot(id)) {
      if (!slot->is_present()) return false;
      slot->clear();
      --size_;
      return true;
    }
    return map_.erase(id) != 0;
  }

  void clear() {
    destroy_blocks();
    blocks_.clear();
    map_.clear();
    arena_.release();
    size_ = 0;
  }

  // Ids below `limit` may take block slots from now on; values already placed stay where they
  // are.
  void set_dense_limit(NodeId limit) { dense_limit_ = std::min<NodeId>(limit, kMaxDenseLimit); }

  std::size_t size() const { return size_ + map_.size(); }
  bool empty() const { return size() == 0; }

  // Visits every (id, value); ids in blocks ascend, ids in the map follow in no set order.
  template <class F>
  void for_each(F&& visit) const {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      if (!blocks_[b]) continue;
      for (std::size_t i = 0; i < kBlockSize; ++i) {
        const Slot& slot = blocks_[b]->slots[i];
        if (slot.is_present()) visit(NodeId(b * kBlockSize + i), slot.value);
      }
    }
    for (const auto& [id, value] : map_) visit(id, value);
  }

 private:
  struct FlaggedSlot {
    V value{};
    bool present = false;
    bool is_present() const { return present; }
    void clear() {
      present = false;
      value = V();
    }
  };
  struct MarkedSlot {
    V value = V::absent();
    bool is_present() const { return value.present(); }
    void clear() { value = V::absent(); }
  };
  using Slot = std::conditional_t<MarksOwnPresence<V>, MarkedSlot, FlaggedSlot>;
  struct Block {
    Slot slots[kBlockSize];
  };
  static constexpr NodeId kMaxDenseLimit = NodeId(1) << 40;

  Slot* block_slot(NodeId id) {
    const NodeId b = id / kBlockSize;
    if (b >= blocks_.size() || !blocks_[std::size_t(b)]) return nullptr;
    return &blocks_[std::size_t(b)]->slots[id % kBlockSize];
  }
  void destroy_blocks() {
    for (Block* block : blocks_) {
      if (block) block->~Block();
    }
  }
  // A slot in a new block for `id`, when the id may have one; else null (the map holds it).
  Slot* new_block_slot(NodeId id) {
    if (id >= dense_limit_ || map_holds_block_of(id)) return nullptr;
    const std::size_t b = std::size_t(id / kBlockSize);
    if (b >= blocks_.size()) blocks_.resize(b + 1, nullptr);
    blocks_[b] = new (arena_.take(sizeof(Block), alignof(Block))) Block();
    return &blocks_[b]->slots[id % kBlockSize];
  }
  V& claim(Slot& slot) {
    if (!slot.present) {
      slot.present = true;
      ++size_;
    }
    return slot.value;
  }
  // An id lives in one place only: a block is not made over ids the map already holds (ids
  // placed before the dense limit reached them).
  bool map_holds_block_of(NodeId id) const {
    if (map_.empty()) return false;
    const NodeId first = id - id % kBlockSize;
    for (NodeId i = first; i < first + kBlockSize; ++i) {
      if (map_.count(i) != 0) return true;
    }
    return false;
  }

  HugeArena arena_;
  std::vector<Block*> blocks_;  // in arena_; null for a block not made
  std::unordered_map<NodeId, V> map_;
  NodeId dense_limit_ = 0;
  std::size_t size_ = 0;  // present slots in blocks
};

}  // namespace tandrel::db
