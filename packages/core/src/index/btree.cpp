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

}  // namespace

void BTreeIndex::insert(NodeId id, RecordPointer pointer) {
  std::unique_lock lock(mutex_);
  map_.insert_or_assign(id, pointer);
}

bool BTreeIndex::remove(NodeId id) {
  std::unique_lock lock(mutex_);
  return map_.erase(id) != 0;
}

std::optional<RecordPointer> BTreeIndex::get(NodeId id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool BTreeIndex::contains(NodeId id) const {
  std::shared_lock lock(mutex_);
  return map_.count(id) != 0;
}

void BTreeIndex::clear() {
  std::unique_lock lock(mutex_);
  map_.clear();
}

std::size_t BTreeIndex::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

std::optional<NodeId> BTreeIndex::first_id() const {
  std::shared_lock lock(mutex_);
  if (map_.empty()) return std::nullopt;
  return map_.begin()->first;
}

std::optional<NodeId> BTreeIndex::last_id() const {
  std::shared_lock lock(mutex_);
  if (map_.empty()) return std::nullopt;
  return map_.rbegin()->first;
}

std::vector<BTreeIndex::Entry> BTreeIndex::iter() const {
  std::shared_lock lock(mutex_);
  return {map_.begin(), map_.end()};
}

std::vector<BTreeIndex::Entry> BTreeIndex::range(NodeId start, NodeId end) const {
  if (end < start) return {};
  std::shared_lock lock(mutex_);
  return {map_.lower_bound(start), map_.upper_bound(end)};
}

std::vector<BTreeIndex::Entry> BTreeIndex::range_from(NodeId start) const {
  std::shared_lock lock(mutex_);
  return {map_.lower_bound(start), map_.end()};
}

std::vector<BTreeIndex::Entry> BTreeIndex::range_to(NodeId end) const {
  std::shared_lock lock(mutex_);
  return {map_.begin(), map_.upper_bound(end)};
}

std::vector<BTreeIndex::Entry> BTreeIndex::first_n(std::size_t n) const {
  std::shared_lock lock(mutex_);
  std::vector<Entry> out;
  out.reserve(std::min(n, map_.size()));
  for (auto it = map_.begin(); it != map_.end() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

std::vector<BTreeIndex::Entry> BTreeIndex::last_n(std::size_t n) const {
  std::shared_lock lock(mutex_);
  std::vector<Entry> out;
  out.reserve(std::min(n, map_.size()));
  for (auto it = map_.rbegin(); it != map_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

Bytes BTreeIndex::serialize() const {
  std::shared_lock lock(mutex_);
  Bytes out(kHeadSize + kEntrySize * map_.size(), 0);
  for (std::size_t i = 0; i < 4; ++i) out[i] = kMagic[i];
  put_u16(out, 4, kFormatVersion);
  put_u64(out, 8, map_.size());
  std::size_t offset = kHeadSize;
  for (const auto& [id, pointer] : map_) {
    put_u64(out, offset, id);
    put_u32(out, offset + 8, pointer.page_id);
    put_u16(out, offset + 12, pointer.slot_index);
    put_u16(out, offset + 14, pointer.byte_offset);
    offset += kEntrySize;
  }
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
  if (count >= (std::uint64_t(1) << 60)) return GraphError::corruption("BTree index entry size overflow");
  // The count is only trusted once the bytes behind it are known to be there.
  if (bytes.size() - kHeadSize < count * kEntrySize) return GraphError::corruption("BTree index data truncated");

  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t end = std::size_t(i) * kEntrySize + kHeadSize + kEntrySize;
    if (end > bytes.size()) return GraphError::corruption("BTree index entry extends beyond buffer");
    TRY_ASSIGN(NodeId id, read_u64(bytes, end - 16));
    TRY_ASSIGN(PageId page_id, read_u32(bytes, end - 8));
    TRY_ASSIGN(std::uint16_t slot_index, read_u16(bytes, end - 4));
    TRY_ASSIGN(std::uint16_t byte_offset, read_u16(bytes, end - 2));
    // No lock needed: nobody else can see the index yet.
    index->map_.insert_or_assign(id, RecordPointer{page_id, slot_index, byte_offset});
  }
  return index;
}

}  // namespace tandrel::index
