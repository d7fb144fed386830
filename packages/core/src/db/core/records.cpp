// Record placement, the free-page list, record reads and in-place link patches.

#include <algorithm>
#include <optional>
#include <string>

#include "db/core/graphdb.h"
#include "storage/heap.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/ser.h"

namespace tandrel::db {

using storage::RecordKind;
using storage::RecordPage;

namespace {

// Node payload layout: id, first outgoing edge, first incoming edge, label count.
constexpr std::size_t kFirstOutgoingOffset = 8;
constexpr std::size_t kFirstIncomingOffset = 16;
constexpr std::size_t kNodeFixedPart = 28;

// The end of a record page's usable region (its checksum trailer excluded), for a page that
// holds the page header and whose offsets fit 16 bits; the fast paths below leave any other
// page to the page view.
std::optional<std::size_t> usable_end(ByteSpan page) {
  if (page.size() < pager::kChecksumSize + storage::kRecordPageHeaderSize) return std::nullopt;
  const std::size_t usable = page.size() - pager::kChecksumSize;
  if (usable > UINT16_MAX) return std::nullopt;
  return usable;
}

// The slot area a record of `n` bytes takes: records are padded to 8 bytes.
constexpr std::size_t padded_length(std::size_t n) { return (n + 7) & ~std::size_t(7); }

// Every check the page view and the record header make on the way to slot `slot`, made on the
// raw bytes in one pass: the start and payload length of a sound record of `kind`, or nothing,
// and then the view walks the same way and names the fault.
std::optional<std::pair<std::size_t, std::uint32_t>> find_record(ByteSpan page, std::uint16_t slot,
                                                                 RecordKind kind) {
  const std::optional<std::size_t> end_of_area = usable_end(page);
  if (!end_of_area) return std::nullopt;
  const std::size_t usable = *end_of_area;
  const std::size_t count = get_u16(page, 0);
  if (slot >= count) return std::nullopt;
  const std::size_t entry = storage::kRecordPageHeaderSize + 2 * std::size_t(slot);
  if (entry + 2 > usable) return std::nullopt;
  const std::size_t offset = get_u16(page, entry);
  if (offset + storage::kRecordHeaderSize > usable) return std::nullopt;
  if (offset < storage::kRecordPageHeaderSize + 2 * count || offset < get_u16(page, 2)) return std::nullopt;
  if (page[offset] != std::uint8_t(kind)) return std::nullopt;
  const std::uint32_t length = get_u32(page, offset + 4);
  if (length > storage::kMaxPayloadLength) return std::nullopt;
  const std::size_t end = offset + storage::kRecordHeaderSize + padded_length(length);
  if (end > usable) return std::nullopt;
  return std::pair<std::size_t, std::uint32_t>(offset, length);
}

// What appending to a page without freed slots came to, decided on the raw bytes in one pass.
enum class Append { Placed, NoRoom, Unsure };

// The page view's initialize, can_fit and append_record in one pass over the header, for a sound
// page and a record whose header states its own length: Placed (with `slot` and `offset` set),
// NoRoom when it does not fit, or Unsure for anything the view would look at more closely (it
// then runs and names any fault). Like the view, it first gives a fresh page its free space.
Append append_fast(MutableByteSpan page, ByteSpan record, std::uint16_t& slot, std::uint16_t& offset) {
  const std::optional<std::size_t> end_of_area = usable_end(page);
  const std::size_t n = record.size();
  if (!end_of_area || n < storage::kRecordHeaderSize || record[0] > std::uint8_t(RecordKind::Edge) ||
      get_u32(record, 4) != n - storage::kRecordHeaderSize) {
    return Append::Unsure;
  }
  const std::size_t usable = *end_of_area;
  const std::uint16_t count = get_u16(page, 0);
  std::size_t free_space = get_u16(page, 2);
  if (count == 0 && free_space == 0) {
    free_space = usable;
    put_u16(page, 2, std::uint16_t(usable));
  }
  const std::size_t directory_end = storage::kRecordPageHeaderSize + 2 * std::size_t(count);
  if (free_space < directory_end || free_space > usable || count == UINT16_MAX) return Append::Unsure;
  const std::size_t available = free_space - directory_end;
  const std::size_t padded = padded_length(n);
  if (n > available || padded + 2 > available) return Append::NoRoom;
  const std::size_t start = free_space - padded;
  std::copy(record.begin(), record.end(), page.begin() + std::ptrdiff_t(start));
  std::fill(page.begin() + std::ptrdiff_t(start + n), page.begin() + std::ptrdiff_t(free_space), std::uint8_t{0});
  put_u16(page, directory_end, std::uint16_t(start));
  put_u16(page, 0, std::uint16_t(count + 1));
  put_u16(page, 2, std::uint16_t(start));
  slot = count;
  offset = std::uint16_t(start);
  return Append::Placed;
}

}  // namespace

Result<GraphDB::RecordSlot> GraphDB::locate_record(const RecordPointer& pointer, RecordKind kind,
                                                   const char* wrong_kind) {
  if (pointer.page_id == 0 || pointer.page_id >= pager_->page_count()) {
    return GraphError::corruption("record pointer names page " + std::to_string(pointer.page_id) +
                                  " outside the record pages");
  }
  TRY_ASSIGN(pager::Page* page, pager_->fetch_page(pointer.page_id));
  if (auto found = find_record(page->data, pointer.slot_index, kind)) {
    return RecordSlot{page, found->first, found->second};
  }
  TRY_ASSIGN(RecordPage view, RecordPage::from_bytes(page->data));
  TRY_ASSIGN(std::uint16_t offset, view.record_offset(pointer.slot_index));
  TRY_ASSIGN(auto bounds, view.record_bounds(offset));
  TRY_ASSIGN(storage::RecordHeader header,
             storage::RecordHeader::from_bytes(ByteSpan(page->data).subspan(bounds.first, bounds.second - bounds.first)));
  if (header.kind != kind) return GraphError::corruption(wrong_kind);
  return RecordSlot{page, bounds.first, header.payload_length};
}

Result<std::optional<ByteSpan>> GraphDB::node_payload_in_place(const RecordPointer& pointer) {
  if (pointer.page_id == 0 || pointer.page_id >= pager_->page_count()) {
    return GraphError::corruption("record pointer names page " + std::to_string(pointer.page_id) +
                                  " outside the record pages");
  }
  TRY_ASSIGN(ByteSpan page, pager_->read_page(pointer.page_id));
  if (auto found = find_record(page, pointer.slot_index, RecordKind::Node)) {
    return std::optional<ByteSpan>(page.subspan(found->first + storage::kRecordHeaderSize, found->second));
  }
  return std::optional<ByteSpan>();
}

Result<Node> GraphDB::read_node_at(const RecordPointer& pointer) {
  TRY_ASSIGN(RecordSlot slot, locate_record(pointer, RecordKind::Node, "expected node record, found other kind"));
  return storage::deserialize_node(slot.payload());
}

Result<Node> GraphDB::read_node_checked(NodeId id, const RecordPointer& pointer) {
  Node node;
  TRY_STATUS(read_node_checked_into(id, pointer, node));
  return node;
}

Status GraphDB::read_node_checked_into(NodeId id, const RecordPointer& pointer, Node& node) {
  // Decoded where the page lies when that succeeds; anything else is read again the long way,
  // which names the fault.
  TRY_ASSIGN(std::optional<ByteSpan> payload, node_payload_in_place(pointer));
  if (payload && storage::decode_node_into(*payload, node) && node.id == id) return ok_status();
  TRY_ASSIGN(RecordSlot slot, locate_record(pointer, RecordKind::Node, "expected node record, found other kind"));
  TRY_STATUS(storage::decode_node_into(slot.payload(), node));
  if (node.id != id) {
    return GraphError::corruption("node index entry " + std::to_string(id) + " points to a record of node " +
                                  std::to_string(node.id));
  }
  return ok_status();
}

Result<GraphDB::NodeHeads> GraphDB::read_node_heads(NodeId id, const RecordPointer& pointer) {
  TRY_ASSIGN(RecordSlot slot, locate_record(pointer, RecordKind::Node, "expected node record, found other kind"));
  ByteSpan payload = slot.payload();
  if (payload.size() < kNodeFixedPart) return GraphError::corruption("unexpected end of payload");
  if (get_u64(payload, 0) != id) {
    return GraphError::corruption("node index entry " + std::to_string(id) + " points to a record of node " +
                                  std::to_string(get_u64(payload, 0)));
  }
  return NodeHeads{get_u64(payload, kFirstOutgoingOffset), get_u64(payload, kFirstIncomingOffset), slot.start,
                   slot.page, pager_->cache_drops()};
}

void GraphDB::prefetch_node_heads(const RecordPointer& pointer) const {
  const std::size_t chain_heads = std::size_t(pointer.byte_offset) + storage::kRecordHeaderSize + kFirstOutgoingOffset;
  pager_->prefetch(pointer.page_id,
                   {0, storage::kRecordPageHeaderSize + 2 * std::size_t(pointer.slot_index), pointer.byte_offset,
                    chain_heads + 15});
}

Status GraphDB::patch_node_head(const RecordPointer& pointer, const NodeHeads& heads, EdgeDirection direction,
                                EdgeId edge_id) {
  pager::Page* page = heads.page;
  if (pager_->cache_drops() != heads.drops) {
    TRY_ASSIGN(page, pager_->fetch_page(pointer.page_id));
  }
  const std::size_t field = heads.start + storage::kRecordHeaderSize +
                            (direction == EdgeDirection::Outgoing ? kFirstOutgoingOffset : kFirstIncomingOffset);
  put_u64(page->data, field, edge_id);
  page->dirty = true;
  record_page_write(pointer.page_id);
  return ok_status();
}

Result<ByteSpan> GraphDB::finish_record(RecordKind kind) {
  const std::size_t payload = record_scratch_.size() - storage::kRecordHeaderSize;
  if (payload > storage::kMaxPayloadLength) {
    return GraphError::invalid_argument("record payload exceeds maximum size of " +
                                        std::to_string(storage::kMaxPayloadLength) + " bytes");
  }
  storage::RecordHeader{kind, std::uint32_t(payload)}.write_to(record_scratch_);
  return ByteSpan(record_scratch_);
}

namespace {

// Empties the scratch buffer down to the record header, giving back memory an outsized record
// left behind.
void reset_scratch(Bytes& scratch) {
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  if (scratch.capacity() > kKeptCapacity) Bytes().swap(scratch);
  scratch.assign(storage::kRecordHeaderSize, 0);
}

}  // namespace

Result<ByteSpan> GraphDB::node_record(const Node& node) {
  reset_scratch(record_scratch_);
  TRY_STATUS(storage::append_node_payload(record_scratch_, node));
  return finish_record(RecordKind::Node);
}

Result<ByteSpan> GraphDB::edge_record(const Edge& edge) {
  reset_scratch(record_scratch_);
  TRY_STATUS(storage::append_edge_payload(record_scratch_, edge));
  return finish_record(RecordKind::Edge);
}

Result<Edge> GraphDB::load_edge(EdgeId id) {
  if (const Edge* cached = edge_cache_.get(id)) return *cached;
  const RecordPointer* pointer = edge_index_.find(id);
  if (pointer == nullptr) return GraphError::not_found("edge");
  TRY_ASSIGN(RecordSlot slot, locate_record(*pointer, RecordKind::Edge, "expected edge record, found other kind"));
  TRY_ASSIGN(Edge edge, storage::deserialize_edge(slot.payload()));
  if (edge.id != id) {
    return GraphError::corruption("edge index entry " + std::to_string(id) + " points to a record of edge " +
                                  std::to_string(edge.id));
  }
  edge_cache_.insert(id, edge);
  return edge;
}

Result<std::string_view> GraphDB::peek_edge_type(EdgeId id) {
  const RecordPointer* pointer = edge_index_.find(id);
  if (pointer == nullptr) return GraphError::not_found("edge");
  TRY_ASSIGN(RecordSlot slot, locate_record(*pointer, RecordKind::Edge, "expected edge record, found other kind"));
  TRY_ASSIGN(storage::EdgeTypeView edge, storage::read_edge_type(slot.payload()));
  if (edge.id != id) {
    return GraphError::corruption("edge index entry " + std::to_string(id) + " points to a record of edge " +
                                  std::to_string(edge.id));
  }
  return edge.type_name;
}

Status GraphDB::take_free_list_head(PageId& page_id) {
  page_id = *header_.free_page_head;
  const std::uint64_t count = pager_->page_count();
  if (page_id == 0 || page_id >= count) {
    return GraphError::corruption("free-page list head " + std::to_string(page_id) + " lies outside the file");
  }
  TRY_ASSIGN(pager::Page* page, pager_->fetch_page(page_id));
  TRY_STATUS(RecordPage::from_bytes(page->data));  // the size checks of a record page view
  // A page on the list holds nothing but its link; anything else means the list runs into live
  // data, which must not be zeroed.
  ByteSpan bytes(page->data);
  ByteSpan body = bytes.first(bytes.size() - pager::kChecksumSize);
  bool free_shaped = std::all_of(body.begin(), body.begin() + 4, [](std::uint8_t b) { return b == 0; }) &&
                     std::all_of(body.begin() + 8, body.end(), [](std::uint8_t b) { return b == 0; });
  if (!free_shaped) {
    return GraphError::corruption("free-page list reaches page " + std::to_string(page_id) +
                                  ", which is not a free page");
  }
  std::uint32_t next = get_u32(bytes, 4);
  if (next == page_id || next >= count) {
    return GraphError::corruption("free-page list link " + std::to_string(next) + " of page " +
                                  std::to_string(page_id) + " is invalid");
  }
  header_.free_page_head = next == 0 ? std::nullopt : std::optional<PageId>(next);
  return ok_status();
}

Result<RecordPointer> GraphDB::insert_record(ByteSpan record, std::optional<PageId> preferred_page) {
  storage::RecordStore store(*pager_);
  const std::uint64_t count = pager_->page_count();

  if (preferred_page && *preferred_page != 0 && *preferred_page < count) {
    std::optional<RecordPointer> placed;
    if (pages_with_free_slots_.count(*preferred_page)) {
      TRY_ASSIGN(placed, store.try_insert_into_page(*preferred_page, record));
    } else {
      // Every page with a freed slot is in the set (the rebuild fills it, every free adds to
      // it), so this page has none and the record can only be appended: skip the slot search.
      TRY_ASSIGN(pager::Page* page, pager_->fetch_page(*preferred_page));
      std::uint16_t slot = 0;
      std::uint16_t offset = 0;
      const Append fast = append_fast(page->data, record, slot, offset);
      if (fast == Append::Placed) {
        page->dirty = true;
        placed = RecordPointer{*preferred_page, slot, offset};
      } else if (fast == Append::Unsure) {
        TRY_ASSIGN(RecordPage view, RecordPage::from_bytes(page->data));
        view.initialize();
        TRY_ASSIGN(bool fits, view.can_fit(record.size()));
        if (fits) {
          TRY_ASSIGN(slot, view.append_record(record));
          TRY_ASSIGN(offset, view.record_offset(slot));
          page->dirty = true;
          placed = RecordPointer{*preferred_page, slot, offset};
        }
      }
    }
    if (placed) {
      record_page_write(*preferred_page);
      return *placed;
    }
  }

  for (auto it = pages_with_free_slots_.begin(); it != pages_with_free_slots_.end(); ++it) {
    PageId page_id = *it;
    if (page_id == 0 || page_id >= count) continue;
    TRY_ASSIGN(auto placed, store.try_insert_into_page(page_id, record));
    if (!placed) continue;
    record_page_write(page_id);
    TRY_ASSIGN(pager::Page* page, pager_->fetch_page(page_id));
    TRY_ASSIGN(RecordPage view, RecordPage::from_bytes(page->data));
    TRY_ASSIGN(bool still_free, view.has_free_slots());
    if (!still_free) pages_with_free_slots_.erase(it);
    return *placed;
  }

  if (header_.free_page_head) {
    PageId page_id = 0;
    TRY_STATUS(take_free_list_head(page_id));
    {
      TRY_ASSIGN(pager::Page* page, pager_->fetch_page(page_id));
      std::fill(page->data.begin(), page->data.end(), 0);
      TRY_ASSIGN(RecordPage view, RecordPage::from_bytes(page->data));
      view.initialize();
      page->dirty = true;
      record_page_write(page_id);
    }
    TRY_ASSIGN(auto placed, store.try_insert_into_page(page_id, record));
    if (placed) {
      record_page_write(page_id);
      return *placed;
    }
    TRY_STATUS(push_free_page(page_id));
  }

  TRY_ASSIGN(PageId page_id, pager_->allocate_page());
  TRY_ASSIGN(pager::Page* page, pager_->fetch_page(page_id));
  TRY_ASSIGN(RecordPage view, RecordPage::from_bytes(page->data));
  view.initialize();
  page->dirty = true;
  // Reported even when the record does not fit: the page was allocated and initialised.
  record_page_write(page_id);
  TRY_ASSIGN(bool fits, view.can_fit(record.size()));
  if (!fits) return GraphError::invalid_argument("record larger than available page space");
  TRY_ASSIGN(std::uint16_t slot, view.append_record(record));
  TRY_ASSIGN(std::uint16_t offset, view.record_offset(slot));
  return RecordPointer{page_id, slot, offset};
}

Status GraphDB::push_free_page(PageId page_id) {
  TRY_ASSIGN(pager::Page* page, pager_->fetch_page(page_id));
  TRY_STATUS(RecordPage::from_bytes(page->data));  // the size checks of a record page view
  std::fill(page->data.begin(), page->data.end(), 0);
  put_u32(page->data, 4, header_.free_page_head.value_or(0));
  header_.free_page_head = page_id;
  page->dirty = true;
  record_page_write(page_id);
  return ok_status();
}

Status GraphDB::free_record(const RecordPointer& pointer) {
  if (pointer.page_id == 0 || pointer.page_id >= pager_->page_count()) {
    return GraphError::corruption("record pointer names page " + std::to_string(pointer.page_id) +
                                  " outside the record pages");
  }
  storage::RecordStore store(*pager_);
  TRY_ASSIGN(bool empty, store.mark_free(pointer));
  // The freed slot changed the page even when other records stay on it.
  record_page_write(pointer.page_id);
  if (!empty) {
    pages_with_free_slots_.insert(pointer.page_id);
    return ok_status();
  }
  TRY_STATUS(push_free_page(pointer.page_id));
  pages_with_free_slots_.erase(pointer.page_id);
  if (header_.last_record_page == pointer.page_id) TRY_STATUS(recompute_last_record_page());
  return ok_status();
}

Status GraphDB::recompute_last_record_page() {
  const std::uint64_t count = pager_->page_count();
  header_.last_record_page.reset();
  if (count <= 1) return ok_status();
  if (count - 1 > UINT32_MAX) return GraphError::corruption("page index exceeds u32::MAX");
  TRY_ASSIGN(std::set<PageId> skip, non_record_pages());
  for (std::uint64_t p = count - 1; p >= 1; --p) {
    PageId page_id = PageId(p);
    if (skip.count(page_id)) continue;
    TRY_ASSIGN(pager::Page* page, pager_->fetch_page(page_id));
    auto view = RecordPage::from_bytes(page->data);
    if (!view) continue;
    // A page that does not read as a record page cannot take records: it is passed over.
    auto live = view->live_record_count();
    if (live && *live > 0) {
      header_.last_record_page = page_id;
      return ok_status();
    }
  }
  return ok_status();
}

Status GraphDB::update_node_pointer(const RecordPointer& pointer, EdgeDirection direction, EdgeId edge_id) {
  if (direction == EdgeDirection::Both) return GraphError::invalid_argument("direction must be outgoing or incoming");
  TRY_ASSIGN(RecordSlot slot, locate_record(pointer, RecordKind::Node, "expected node record, found other kind"));
  // The two chain heads have fixed places in the node payload (bytes 8 and 16), so the link is
  // rewritten where it stands; a payload too short to hold them cannot be a node.
  if (slot.payload_length < kNodeFixedPart) {
    return GraphError::serialization("node payload size changed during pointer update");
  }
  const std::size_t field = slot.start + storage::kRecordHeaderSize +
                            (direction == EdgeDirection::Outgoing ? kFirstOutgoingOffset : kFirstIncomingOffset);
  put_u64(slot.page->data, field, edge_id);
  slot.page->dirty = true;
  record_page_write(pointer.page_id);
  return ok_status();
}

Status GraphDB::remove_edge_from_node_chain(const RecordPointer& node_pointer, EdgeDirection direction,
                                            EdgeId edge_id, EdgeId replacement) {
  if (direction == EdgeDirection::Both) return GraphError::invalid_argument("direction must be outgoing or incoming");
  const bool outgoing = direction == EdgeDirection::Outgoing;
  TRY_ASSIGN(RecordSlot slot, locate_record(node_pointer, RecordKind::Node, "expected node record, found other kind"));
  if (slot.payload_length < kNodeFixedPart) return GraphError::corruption("unexpected end of payload");
  const EdgeId head = get_u64(slot.payload(), outgoing ? kFirstOutgoingOffset : kFirstIncomingOffset);
  if (head == edge_id) return update_node_pointer(node_pointer, direction, replacement);

  // A chain cannot be longer than the number of stored edges; a longer walk is a loop.
  const std::size_t limit = edge_index_.size();
  std::size_t steps = 0;
  EdgeId predecessor = head;
  while (predecessor != 0) {
    if (++steps > limit) return GraphError::corruption("edge not present in node adjacency list");
    TRY_ASSIGN(Edge edge, load_edge(predecessor));
    EdgeId next = outgoing ? edge.next_outgoing_edge_id : edge.next_incoming_edge_id;
    if (next == edge_id) break;
    predecessor = next;
  }
  if (predecessor == 0) return GraphError::corruption("edge not present in node adjacency list");

  const RecordPointer* found = edge_index_.find(predecessor);
  if (found == nullptr) return GraphError::corruption("edge predecessor missing during deletion");
  const RecordPointer pointer = *found;
  TRY_ASSIGN(RecordSlot edge_slot, locate_record(pointer, RecordKind::Edge, "expected edge record, found other kind"));
  TRY_ASSIGN(Edge edge, storage::deserialize_edge(edge_slot.payload()));
  if (outgoing) {
    edge.next_outgoing_edge_id = replacement;
  } else {
    edge.next_incoming_edge_id = replacement;
  }
  TRY_ASSIGN(Bytes payload, storage::serialize_edge(edge));
  if (payload.size() != edge_slot.payload_length) {
    return GraphError::serialization("edge payload size changed during pointer update");
  }
  std::copy(payload.begin(), payload.end(), edge_slot.page->data.begin() + std::ptrdiff_t(edge_slot.start + 8));
  edge_slot.page->dirty = true;
  record_page_write(pointer.page_id);
  edge_cache_.erase(predecessor);
  return ok_status();
}

}  // namespace tandrel::db
