// Bulk edge insertion: the steps of add_edge_internal, with the endpoints' chain heads kept in
// memory between edges. Inserting one by one, every edge reads and patches two node records at
// random places and grows two edge-id lists at random; here each touched node record is read
// once and patched once at the end, the list entries are gathered and appended node by node,
// and what is left per edge is the record append.

#include <algorithm>

#include "db/core/graphdb.h"
#include "storage/ser.h"
#include "util/radix_sort.h"

namespace tandrel::db {

namespace {
// Edge ids per round of gathered list entries: bounds the memory they take (8 bytes per entry,
// two entries per edge, and as much again to sort them).
constexpr EdgeId kListWindow = EdgeId(1) << 22;
EdgeId list_window = kListWindow;
// Node ids that fit the high word of an entry; larger ones extend their lists at once.
constexpr NodeId kEntryNodeLimit = NodeId(1) << 32;
}  // namespace

void GraphDB::set_edge_bulk_list_window_for_testing(EdgeId ids) { list_window = ids == 0 ? kListWindow : ids; }

Status GraphDB::begin_edge_bulk() {
  TRY_STATUS(check_internal_allowed("add_edge_internal"));
  if (edge_bulk_) return GraphError::invalid_argument("a bulk edge insertion is already open");
  edge_bulk_ = std::make_unique<EdgeBulk>();
  edge_bulk_->heads.set_dense_limit(node_index_->dense_limit());
  edge_bulk_->nodes.set_dense_limit(node_index_->dense_limit());
  edge_bulk_->met.assign(std::size_t((std::min<NodeId>(node_index_->dense_limit(), kEntryNodeLimit) + 63) / 64), 0);
  edge_bulk_->first_id = header_.next_edge_id;
  edge_bulk_->window_first_id = header_.next_edge_id;
  return ok_status();
}

void GraphDB::prefetch_edge_bulk(NodeId source, NodeId target) const {
  for (NodeId id : {source, target}) {
    edge_bulk_->heads.prefetch_slot(id);
    if (!edge_bulk_->was_met(id)) node_index_->prefetch(id);
  }
}

void GraphDB::prefetch_edge_bulk_records(NodeId source, NodeId target) const {
  for (NodeId id : {source, target}) {
    if (!edge_bulk_->was_met(id)) prefetch_node_record(id);
  }
}

Result<GraphDB::BulkHeads*> GraphDB::bulk_heads(NodeId id, const RecordPointer& pointer) {
  TRY_ASSIGN(NodeHeads read, read_node_heads(id, pointer));
  BulkHeads& heads = edge_bulk_->heads[id];
  heads = BulkHeads{read.outgoing, read.incoming};
  edge_bulk_->nodes[id] = BulkNode{pointer, read.outgoing == 0, read.incoming == 0};
  if (id / 64 < edge_bulk_->met.size()) edge_bulk_->met[id / 64] |= std::uint64_t(1) << (id % 64);
  // Nothing puts these back while the bulk runs, so dropping them once equals dropping them
  // at every edge.
  outgoing_neighbors_.erase(id);
  incoming_neighbors_.erase(id);
  node_cache_.erase(id);
  return &heads;
}

Result<EdgeId> GraphDB::add_edge_bulk(Edge& edge) {
  if (!edge_bulk_) return GraphError::invalid_argument("no bulk edge insertion is open");
  if (header_.next_edge_id == 0 || header_.next_edge_id == UINT64_MAX) {
    return GraphError::corruption("edge id overflow");
  }
  const EdgeId id = header_.next_edge_id++;
  const NodeId from = edge.source_node_id;
  const NodeId to = edge.target_node_id;
  // Lookups before record reads, so that failures come in the order add_edge_internal gives.
  BulkHeads* source = edge_bulk_->heads.find(from);
  BulkHeads* target = edge_bulk_->heads.find(to);
  std::optional<RecordPointer> source_pointer;
  std::optional<RecordPointer> target_pointer;
  if (source == nullptr) {
    source_pointer = node_index_->get(from);
    if (!source_pointer) return GraphError::not_found("source node");
  }
  if (target == nullptr) {
    target_pointer = node_index_->get(to);
    if (!target_pointer) return GraphError::not_found("target node");
  }
  if (source == nullptr) {
    TRY_ASSIGN(source, bulk_heads(from, *source_pointer));
  }
  if (target == nullptr && from == to) {
    target = source;
  } else if (target == nullptr) {
    TRY_ASSIGN(target, bulk_heads(to, *target_pointer));
  }
  const EdgeId old_outgoing = source->outgoing;
  const EdgeId old_incoming = target->incoming;

  edge.id = id;
  edge.next_outgoing_edge_id = old_outgoing;
  edge.next_incoming_edge_id = old_incoming;
  TRY_ASSIGN(ByteSpan record, edge_record(edge));
  TRY_ASSIGN(RecordPointer pointer, insert_record(record, header_.last_record_page));
  edge_index_.set(id, pointer);
  header_.last_record_page = pointer.page_id;
  source->outgoing = id;
  target->incoming = id;

  EdgeBulk& bulk = *edge_bulk_;
  if (id - bulk.window_first_id >= list_window) {
    apply_bulk_list_entries();
    bulk.window_first_id = id;
  }
  const std::uint64_t offset = id - bulk.window_first_id;
  if (from < kEntryNodeLimit) bulk.outgoing_entries.push_back(from << 32 | offset);
  else extend_edge_id_list(outgoing_edge_ids_, from, old_outgoing, id);
  if (to < kEntryNodeLimit) bulk.incoming_entries.push_back(to << 32 | offset);
  else extend_edge_id_list(incoming_edge_ids_, to, old_incoming, id);
  return id;
}

void GraphDB::apply_bulk_list_entries() {
  EdgeBulk& bulk = *edge_bulk_;
  std::vector<std::uint64_t> run;
  auto apply = [&](std::vector<std::uint64_t>& entries, IdLists& lists, bool BulkNode::*was_empty) {
    sort_by_high_word(entries, bulk.scratch);
    for (std::size_t i = 0; i < entries.size();) {
      const NodeId node = entries[i] >> 32;
      std::size_t end = i + 1;
      while (end < entries.size() && entries[end] >> 32 == node) ++end;
      // The rule of extend_edge_id_list, taken for a node's whole run at once: a present list
      // grows, an absent one starts only on a chain that was empty before the bulk.
      if (lists.contains(node) || bulk.nodes.find(node)->*was_empty) {
        run.clear();
        for (std::size_t k = i; k < end; ++k) run.push_back(bulk.window_first_id + (entries[k] & UINT32_MAX));
        lists.extend(node, run);
      }
      i = end;
    }
    entries.clear();
  };
  apply(bulk.outgoing_entries, outgoing_edge_ids_, &BulkNode::outgoing_was_empty);
  apply(bulk.incoming_entries, incoming_edge_ids_, &BulkNode::incoming_was_empty);
}

Status GraphDB::finish_edge_bulk() {
  if (!edge_bulk_) return ok_status();
  apply_bulk_list_entries();
  std::unique_ptr<EdgeBulk> bulk = std::move(edge_bulk_);
  // In record order, so that each node page is fetched once in a row. Taken in id order, which
  // for nodes made one after another is record order already.
  std::vector<std::pair<RecordPointer, NodeId>> order;
  order.reserve(bulk->nodes.size());
  bulk->nodes.for_each([&](NodeId id, const BulkNode& node) { order.emplace_back(node.pointer, id); });
  auto record_order = [](const auto& a, const auto& b) {
    return a.first.page_id != b.first.page_id ? a.first.page_id < b.first.page_id
                                              : a.first.slot_index < b.first.slot_index;
  };
  if (!std::is_sorted(order.begin(), order.end(), record_order)) std::sort(order.begin(), order.end(), record_order);
  for (const auto& [pointer, id] : order) {
    const BulkHeads& heads = *bulk->heads.find(id);
    TRY_ASSIGN(NodeHeads stored, read_node_heads(id, pointer));
    TRY_STATUS(patch_node_head(pointer, stored, EdgeDirection::Outgoing, heads.outgoing));
    TRY_STATUS(patch_node_head(pointer, stored, EdgeDirection::Incoming, heads.incoming));
  }
  // A call-by-call load leaves the last edges it created in the edge cache, the newest most
  // recently used; their records still hold the links they were created with.
  std::vector<EdgeId> last;
  for (EdgeId id = header_.next_edge_id; id > bulk->first_id && last.size() < edge_cache_.capacity();) {
    --id;
    if (edge_index_.contains(id)) last.push_back(id);
  }
  for (auto it = last.rbegin(); it != last.rend(); ++it) {
    const RecordPointer* pointer = edge_index_.find(*it);
    TRY_ASSIGN(RecordSlot slot, locate_record(*pointer, storage::RecordKind::Edge, "expected edge record, found other kind"));
    Edge& cached = edge_cache_.insert_recycled(*it);
    TRY_STATUS(storage::decode_edge_into(slot.payload(), cached));
  }
  return ok_status();
}

}  // namespace tandrel::db
