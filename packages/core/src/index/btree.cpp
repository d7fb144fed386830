/*
 * Maps node ids to record pointers in two parts: a table indexed by id, and an ordered map for ids
 * too far past it. Inserting picks the part, and a growing table takes over the map entries it now
 * covers, so every id in the map lies at or above the table's size. Lookups, ordered walks and the
 * entry count all rest on that split. Public operations run under the shared mutex, writers
 * exclusively, while the private helpers take no lock of their own. The persisted form is a flat
 * list in id order, rebuilt by inserting entry after entry.
 */
#include "index/btree.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace tandrel::index {

namespace {

constexpr std::size_t kHeadSize = 16;
constexpr std::size_t kEntrySize = 16;
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::uint8_t kMagic[4] = {'B', 'I', 'D', 'X'};

// Bounds-checked field reads that name the failing offset; the length check before the entry
// loop makes them unreachable for well-formed calls, but they keep every read safe on its own.
Result<std::uint64_t> read_u64(ByteSpan bytes, std::size_t offset) {
  // Subtracting after the first test cannot wrap, whereas offset + 8 could overflow for a huge
  // offset.
  if (offset > bytes.size() || bytes.size() - offset < 8)
    return GraphError::corruption("Invalid u64 at BTree offset " + std::to_string(offset));
  return get_u64(bytes, offset);
}
Result<std::uint32_t> read_u32(ByteSpan bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4)
    return GraphError::corruption("Invalid u32 at BTree offset " + std::to_string(offset));
  return get_u32(bytes, offset);
}
Result<std::uint16_t> read_u16(ByteSpan bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2)
    return GraphError::corruption("Invalid u16 at BTree offset " + std::to_string(offset));
  return get_u16(bytes, offset);
}

// Below this id the table always takes an id; above it, growing must leave it a quarter full,
// so a far id cannot make it allocate more than a few times the live entries.
constexpr NodeId kDenseFloor = NodeId(1) << 16;
// Ids from here up stay in the map however many entries are live.
constexpr NodeId kDenseCeiling = NodeId(1) << 40;

}  // namespace

bool BTreeIndex::dense_can_hold(NodeId id) const {
  if (id < dense_.size()) return true;
  if (id >= kDenseCeiling) return false;
  // With 20,000 live entries, id 80,003 is accepted (80,003 / 4 = 20,000) and 80,004 goes to the
  // map. Map entries count too, since growing may move them into the table.
  return id < kDenseFloor || id / 4 <= dense_count_ + sparse_.size();
}

// Needs an id at or past the table's end, as a smaller one would make the resize shrink the table.
// New slots start as absent, so their pointers are not read until an insert or a move marks them
// present.
void BTreeIndex::grow_dense(NodeId id) {
  const std::size_t slots = std::size_t(id) + 1;
  dense_.resize(slots);
  present_.resize(slots, 0);
  // The map holds only ids past the table: the ones the table now covers move into it.
  for (auto it = sparse_.begin(); it != sparse_.end() && it->first < slots; it = sparse_.erase(it)) {
    dense_[it->first] = it->second;
    present_[it->first] = 1;
    ++dense_count_;
  }
}

// Visits the entries with ids in [start, end] in ascending order while `visit` returns true.
template <class F>
void BTreeIndex::for_each_in(NodeId start, NodeId end, F&& visit) const {
  if (end < start) return;
  // Clamping to the last slot also keeps the loop from running forever: with end at UINT64_MAX, i
  // <= end would always hold.
  const NodeId dense_end = std::min<NodeId>(end, dense_.size() == 0 ? 0 : dense_.size() - 1);
  if (start < dense_.size()) {
    for (NodeId i = start; i <= dense_end; ++i) {
      if (dense_present(i) && !visit(i, dense_[i])) return;
    }
  }
  // Following the table with the map keeps ids ascending, because the map has none below the
  // table's size.
  for (auto it = sparse_.lower_bound(start); it != sparse_.end() && it->first <= end; ++it) {
    if (!visit(it->first, it->second)) return;
  }
}

void BTreeIndex::insert(NodeId id, RecordPointer pointer) {
  std::unique_lock lock(mutex_);
  if (id >= dense_.size()) {
    if (!dense_can_hold(id)) {
      sparse_.insert_or_assign(id, pointer);
      return;
    }
    // If the map already held this id, growing moves it over and counts it, so the presence test
    // below does not count it twice and only the pointer is replaced.
    grow_dense(id);
  }
  if (!dense_present(id)) {
    present_[id] = 1;
    ++dense_count_;
  }
  dense_[id] = pointer;
}

bool BTreeIndex::remove(NodeId id) {
  std::unique_lock lock(mutex_);
  if (id >= dense_.size()) return sparse_.erase(id) != 0;
  if (!dense_present(id)) return false;
  // Clearing the flag is enough to hide the slot. The table keeps its size, so the id still
  // belongs to it and a later insert reuses the slot.
  present_[id] = 0;
  --dense_count_;
  return true;
}

std::optional<RecordPointer> BTreeIndex::get(NodeId id) const {
  std::shared_lock lock(mutex_);
  return get_locked(id);
}

std::pair<std::optional<RecordPointer>, std::optional<RecordPointer>> BTreeIndex::get_pair(NodeId a, NodeId b) const {
  std::shared_lock lock(mutex_);
  // Calling get twice would let a writer in between the two lookups; get_locked relies on the hold
  // taken here.
  return {get_locked(a), get_locked(b)};
}

std::optional<RecordPointer> BTreeIndex::get_locked(NodeId id) const {
  if (id < dense_.size()) {
    if (!dense_present(id)) return std::nullopt;
    return dense_[id];
  }
  auto it = sparse_.find(id);
  if (it == sparse_.end()) return std::nullopt;
  return it->second;
}

bool BTreeIndex::contains(NodeId id) const {
  std::shared_lock lock(mutex_);
  if (id < dense_.size()) return dense_present(id);
  return sparse_.count(id) != 0;
}

void BTreeIndex::clear() {
  std::unique_lock lock(mutex_);
  dense_.clear();
  present_.clear();
  dense_count_ = 0;
  sparse_.clear();
}

std::size_t BTreeIndex::size() const {
  std::shared_lock lock(mutex_);
  // No id is in both parts, so the sum counts each entry once.
  return dense_count_ + sparse_.size();
}

NodeId BTreeIndex::dense_limit() const {
  std::shared_lock lock(mutex_);
  return NodeId(dense_.size());
}

std::optional<NodeId> BTreeIndex::first_id() const {
  std::shared_lock lock(mutex_);
  std::optional<NodeId> first;
  for_each_in(0, UINT64_MAX, [&](NodeId id, const RecordPointer&) {
    first = id;
    return false;
  });
  return first;
}

std::optional<NodeId> BTreeIndex::last_id() const {
  std::shared_lock lock(mutex_);
  // Any map entry outranks the whole table. Otherwise the table is scanned backwards, past slots
  // emptied by removals.
  if (!sparse_.empty()) return sparse_.rbegin()->first;
  for (std::size_t i = dense_.size(); i > 0; --i) {
    if (dense_present(i - 1)) return NodeId(i - 1);
  }
  return std::nullopt;
}

// Leaves locking to range, since one thread must not lock the same shared_mutex twice.
std::vector<BTreeIndex::Entry> BTreeIndex::iter() const { return range(0, UINT64_MAX); }

std::vector<BTreeIndex::Entry> BTreeIndex::range(NodeId start, NodeId end) const {
  std::shared_lock lock(mutex_);
  std::vector<Entry> out;
  for_each_in(start, end, [&](NodeId id, const RecordPointer& pointer) {
    out.emplace_back(id, pointer);
    return true;
  });
  return out;
}

std::vector<BTreeIndex::Entry> BTreeIndex::range_from(NodeId start) const { return range(start, UINT64_MAX); }

std::vector<BTreeIndex::Entry> BTreeIndex::range_to(NodeId end) const { return range(0, end); }

std::vector<BTreeIndex::Entry> BTreeIndex::first_n(std::size_t n) const {
  std::shared_lock lock(mutex_);
  std::vector<Entry> out;
  // The visitor appends before it checks the limit, so n == 0 would otherwise return one entry.
  if (n == 0) return out;
  // Capping by the live count keeps a huge n from reserving memory that cannot be filled.
  out.reserve(std::min(n, dense_count_ + sparse_.size()));
  for_each_in(0, UINT64_MAX, [&](NodeId id, const RecordPointer& pointer) {
    out.emplace_back(id, pointer);
    return out.size() < n;
  });
  return out;
}

std::vector<BTreeIndex::Entry> BTreeIndex::last_n(std::size_t n) const {
  std::shared_lock lock(mutex_);
  std::vector<Entry> out;
  out.reserve(std::min(n, dense_count_ + sparse_.size()));
  // Descending order reverses the walk: map from its end first, then the table from its last slot.
  for (auto it = sparse_.rbegin(); it != sparse_.rend() && out.size() < n; ++it) out.push_back(*it);
  for (std::size_t i = dense_.size(); i > 0 && out.size() < n; --i) {
    if (dense_present(i - 1)) out.emplace_back(NodeId(i - 1), dense_[i - 1]);
  }
  return out;
}

Bytes BTreeIndex::serialize() const {
  std::shared_lock lock(mutex_);
  const std::size_t count = dense_count_ + sparse_.size();
  // Three entries take 16 + 3 * 16 = 64 bytes. The zero fill also supplies bytes 6 and 7, which
  // are not written below. The lock stays held so that the count matches the entries written.
  Bytes out(kHeadSize + kEntrySize * count, 0);
  for (std::size_t i = 0; i < 4; ++i) out[i] = kMagic[i];
  put_u16(out, 4, kFormatVersion);
  put_u64(out, 8, count);
  std::size_t offset = kHeadSize;
  for_each_in(0, UINT64_MAX, [&](NodeId id, const RecordPointer& pointer) {
    put_u64(out, offset, id);
    put_u32(out, offset + 8, pointer.page_id);
    put_u16(out, offset + 12, pointer.slot_index);
    put_u16(out, offset + 14, pointer.byte_offset);
    offset += kEntrySize;
    return true;
  });
  return out;
}

Result<std::unique_ptr<BTreeIndex>> BTreeIndex::deserialize(ByteSpan bytes) {
  auto index = std::make_unique<BTreeIndex>();
  if (bytes.empty()) return index;
  if (bytes.size() < kHeadSize || !std::equal(kMagic, kMagic + 4, bytes.begin()))
    return GraphError::corruption("BTree index missing magic header");
  std::uint16_t version = get_u16(bytes, 4);
  if (version != kFormatVersion)
    return GraphError::corruption("Unsupported BTree index format version " + std::to_string(version));
  std::uint64_t count = get_u64(bytes, 8);
  // At 2^60 the product count * 16 would wrap to 0 and pass the length check below.
  if (count >= (std::uint64_t(1) << 60)) return GraphError::corruption("BTree index entry size overflow");
  // The count is only trusted once the bytes behind it are known to be there.
  if (bytes.size() - kHeadSize < count * kEntrySize) return GraphError::corruption("BTree index data truncated");

  for (std::uint64_t i = 0; i < count; ++i) {
    // Fields are addressed back from the entry's end: entry 0 ends at 32, with its id at 16, page
    // at 24, slot at 28 and byte offset at 30.
    std::size_t end = std::size_t(i) * kEntrySize + kHeadSize + kEntrySize;
    if (end > bytes.size()) return GraphError::corruption("BTree index entry extends beyond buffer");
    TRY_ASSIGN(NodeId id, read_u64(bytes, end - 16));
    TRY_ASSIGN(PageId page_id, read_u32(bytes, end - 8));
    TRY_ASSIGN(std::uint16_t slot_index, read_u16(bytes, end - 4));
    TRY_ASSIGN(std::uint16_t byte_offset, read_u16(bytes, end - 2));
    // Whether an id sat in the table or the map is not stored; insert decides it afresh.
    index->insert(id, RecordPointer{page_id, slot_index, byte_offset});
  }
  return index;
}

}  // namespace tandrel::index
