#pragma once
// Per-node lists of ids (the engine's neighbour and edge-id lists) in compact storage. A graph
// holds several of these lists per edge, so their size decides most of the engine's memory:
// a list's ids take 4 bytes each while they fit in 32 bits (8 bytes only for a list that holds
// a larger id), and a node's slot is 16 bytes with no vector and no allocator beside it. The
// lists a rebuild makes lie one after another in one buffer; a list made or grown later gets
// its own block from a pool, reused through free lists and given back when the table clears.
//
// A view of a list stays valid until that list is changed or erased or the table cleared:
// making or changing other lists moves nothing.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "db/core/node_table.h"
#include "model.h"
#include "util/list_pool.h"
#include "util/prefetch.h"

namespace tandrel::db {

// A read-only list of ids, each 32 or 64 bits wide.
class IdListView {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint64_t;
    using pointer = void;

    iterator() = default;
    iterator(const IdListView* list, std::size_t i) : list_(list), i_(i) {}
    std::uint64_t operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    const IdListView* list_ = nullptr;
    std::size_t i_ = 0;
  };

  IdListView() = default;
  IdListView(const void* data, std::size_t size, bool wide) : data_(data), size_(size), wide_(wide) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t operator[](std::size_t i) const {
    return wide_ ? static_cast<const std::uint64_t*>(data_)[i] : static_cast<const std::uint32_t*>(data_)[i];
  }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size_); }
  std::vector<std::uint64_t> to_vector() const;
  // Where the next id would go if the list grew in place (a hint for prefetching).
  const void* end_address() const {
    return static_cast<const char*>(data_) + size_ * (wide_ ? sizeof(std::uint64_t) : sizeof(std::uint32_t));
  }

 private:
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  bool wide_ = false;
};

class IdLists {
 public:
  IdLists() = default;
  ~IdLists();
  IdLists(const IdLists&) = delete;
  IdLists& operator=(const IdLists&) = delete;

  std::optional<IdListView> find(NodeId id) const {
    const Slot* slot = table_.find(id);
    if (slot == nullptr) return std::nullopt;
    return slot->view();
  }
  bool contains(NodeId id) const { return table_.contains(id); }
  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }

  // Replaces the list of `id` (making it when absent) with `ids`.
  void assign(NodeId id, std::span<const std::uint64_t> ids);
  // Appends to the list of `id`, making it when absent.
  void append(NodeId id, std::uint64_t value);
  // Appends all of `ids` to the list of `id`, making it when absent.
  void extend(NodeId id, std::span<const std::uint64_t> ids);
  // Appends to the list of `id` when it has one; false (nothing done) when it has none.
  bool append_if_present(NodeId id, std::uint64_t value);
  // Removes every occurrence of `value` from the list of `id`, when it has one.
  void remove_value(NodeId id, std::uint64_t value);
  // Drops the list; false when `id` had none.
  bool erase(NodeId id);
  void clear();

  // For a table that is empty: gives each id k < counts.size() with counts[k] > 0 a list of
  // that many ids, the lists one after another in id order in one buffer, and returns the
  // buffer for the caller to fill (list k starts after the ids of the lists below k). Entries
  // are 32-bit; build_wide makes them 64-bit, for a caller whose ids do not all fit.
  std::uint32_t* build_narrow(std::span<const std::uint32_t> counts);
  std::uint64_t* build_wide(std::span<const std::uint32_t> counts);

  // Ids below `limit` may take block slots (see NodeTable).
  void set_dense_limit(NodeId limit) { table_.set_dense_limit(limit); }
  void prefetch_slot(NodeId id) const { table_.prefetch_slot(id); }
  // Starts loading where the list of `id` grows next, when it has one.
  void prefetch_end(NodeId id) const {
    if (const Slot* slot = table_.find(id)) prefetch(slot->view().end_address());
  }

  // Visits every (id, view); ids in blocks ascend, the rest follow in no set order.
  template <class F>
  void for_each(F&& visit) const {
    table_.for_each([&](NodeId id, const Slot& slot) { visit(id, slot.view()); });
  }

 private:
  // A list's ids live in its own pooled block (whose size class `meta` keeps), or in a shared
  // buffer of a rebuild, where its capacity is its size and growing moves it to a block.
  struct Slot {
    void* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t meta = 0;

    static constexpr std::uint32_t kPresent = 1u << 31;
    static constexpr std::uint32_t kWide = 1u << 30;
    static constexpr std::uint32_t kOwned = 1u << 29;  // data is a block of class meta & kClass
    static constexpr std::uint32_t kClass = 0x3f;

    static Slot absent() { return Slot{}; }
    bool present() const { return (meta & kPresent) != 0; }
    bool wide() const { return (meta & kWide) != 0; }
    bool owned() const { return (meta & kOwned) != 0; }
    std::size_t width() const { return wide() ? sizeof(std::uint64_t) : sizeof(std::uint32_t); }
    std::size_t capacity() const;
    IdListView view() const { return IdListView(data, size, wide()); }
  };
  static_assert(sizeof(Slot) == 16);

  Slot& slot_of(NodeId id);
  // Gives `slot` room for `count` ids of the given width, keeping its first `keep` ids.
  void reallocate(Slot& slot, std::size_t count, bool wide, std::size_t keep);
  void release(Slot& slot);
  void* build(std::span<const std::uint32_t> counts, std::size_t width);

  struct Buffer {
    void* memory;
    std::size_t bytes;
  };
  ListPool pool_;  // first, so that it outlives every slot
  std::vector<Buffer> buffers_;
  NodeTable<Slot> table_;
};

}  // namespace tandrel::db
