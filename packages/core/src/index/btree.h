#pragma once
// The node index: NodeId -> RecordPointer in id order, behind its own reader-writer lock, with
// its flat persisted form ("BIDX").

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "model.h"
#include "storage/record.h"
#include "util/bytes.h"
#include "util/huge_pages.h"
#include "util/prefetch.h"
#include "util/result.h"

namespace tandrel::index {

class BTreeIndex {
 public:
  using Entry = std::pair<NodeId, RecordPointer>;

  BTreeIndex() = default;
  BTreeIndex(const BTreeIndex&) = delete;
  BTreeIndex& operator=(const BTreeIndex&) = delete;

  // Inserts or replaces.
  void insert(NodeId id, RecordPointer pointer);
  // False when the id was not there.
  bool remove(NodeId id);
  std::optional<RecordPointer> get(NodeId id) const;
  // Two lookups under one hold of the lock (an edge's endpoints).
  std::pair<std::optional<RecordPointer>, std::optional<RecordPointer>> get_pair(NodeId a, NodeId b) const;
  bool contains(NodeId id) const;
  // Starts loading the entries of `a` and `b` (a hint; nothing is read back). It takes no lock,
  // so that the loads start before the lock's own barrier: only a caller that holds the database
  // exclusively may use it, and only such a caller ever changes the index.
  void prefetch_pair(NodeId a, NodeId b) const {
    prefetch(a);
    prefetch(b);
  }
  // The same for one id.
  void prefetch(NodeId id) const {
    if (id < dense_.size()) {
      tandrel::prefetch(&dense_[id]);
      tandrel::prefetch(&present_[id]);
    }
  }
  // The entry of `id` in the id-indexed table, read without the lock, under the same rule as
  // prefetch_pair; nullopt for an id outside that table or without an entry.
  std::optional<RecordPointer> peek_dense(NodeId id) const {
    if (id >= dense_.size() || !dense_present(id)) return std::nullopt;
    return dense_[id];
  }
  // get without the lock, under the same rule as prefetch_pair, as a pointer to the entry
  // (nullptr when there is none), valid until the index next changes.
  const RecordPointer* peek(NodeId id) const {
    if (id < dense_.size()) return dense_present(id) ? &dense_[id] : nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  void clear();
  std::size_t size() const;
  std::optional<NodeId> first_id() const;
  std::optional<NodeId> last_id() const;
  // Ids below this have slots in the id-indexed table: the range the index keeps dense.
  NodeId dense_limit() const;

  // Queries copy their pairs out, ascending unless noted, so the lock is held for one pass only.
  // Bounds are inclusive; range(start, end) is empty when end < start.
  std::vector<Entry> iter() const;
  std::vector<Entry> range(NodeId start, NodeId end) const;
  std::vector<Entry> range_from(NodeId start) const;
  std::vector<Entry> range_to(NodeId end) const;
  std::vector<Entry> first_n(std::size_t n) const;
  std::vector<Entry> last_n(std::size_t n) const;  // descending

  // 16-byte head ("BIDX", version 1, reserved, count) and 16 bytes per entry in id order.
  Bytes serialize() const;
  // Corruption for a damaged copy; the stored count is believed only once the bytes behind it
  // are known to be present. Empty input is an empty index; a later duplicate id wins.
  static Result<std::unique_ptr<BTreeIndex>> deserialize(ByteSpan bytes);

 private:
  // Node ids are handed out in ascending order from 1 and never reused, so the ids of a file
  // are nearly dense: they live in a table indexed by id (one lookup, no tree walk). An id far
  // past the table (a sparse id space, a hostile header counter) goes to the ordered map, which
  // only ever holds ids at or above `dense_.size()`; the table grows over them when the ids
  // below become dense enough.
  std::optional<RecordPointer> get_locked(NodeId id) const;
  bool dense_can_hold(NodeId id) const;
  void grow_dense(NodeId id);
  bool dense_present(std::size_t i) const { return present_[i] != 0; }
  template <class F>
  void for_each_in(NodeId start, NodeId end, F&& visit) const;

  mutable std::shared_mutex mutex_;
  // On huge pages once large: an edge's endpoints are looked up here at random.
  HugeVector<RecordPointer> dense_;
  HugeVector<std::uint8_t> present_;
  std::size_t dense_count_ = 0;
  std::map<NodeId, RecordPointer> sparse_;
};

}  // namespace tandrel::index
