// Node operations: creation, deletion with the node's edges, reads through the node cache,
// id-order and label listings, and property changes.

#include <string>
#include <unordered_set>

#include "db/core/graphdb.h"
#include "storage/heap.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/ser.h"

namespace tandrel::db {

namespace {

std::vector<NodeId> ids_of(const std::vector<index::BTreeIndex::Entry>& entries) {
  std::vector<NodeId> ids;
  ids.reserve(entries.size());
  for (const auto& entry : entries) ids.push_back(entry.first);
  return ids;
}

}  // namespace

// --- creation ---

Result<NodeId> GraphDB::add_node(Node node) {
  TRY_STATUS(check_self_commit_allowed("add_node"));
  NodeId id = 0;
  TRY_STATUS(run_self_commit([&]() -> Result<bool> {
    TRY_ASSIGN(id, add_node_impl(std::move(node)));
    return true;
  }));
  return id;
}

Result<NodeId> GraphDB::add_node_internal(Node node) {
  TRY_STATUS(check_internal_allowed("add_node_internal"));
  return add_node_impl(std::move(node));
}

Result<NodeId> GraphDB::place_new_node(Node& node) {
  if (header_.next_node_id == 0 || header_.next_node_id == UINT64_MAX) {
    return GraphError::corruption("node id overflow");
  }
  const NodeId id = header_.next_node_id++;
  node.id = id;
  node.first_outgoing_edge_id = 0;
  node.first_incoming_edge_id = 0;
  TRY_ASSIGN(ByteSpan record, node_record(node));
  TRY_ASSIGN(RecordPointer pointer, insert_record(record, header_.last_record_page));
  node_index_->insert(id, pointer);
  sync_node_table_limits(node_index_->dense_limit());
  header_.last_record_page = pointer.page_id;
  return id;
}

Result<NodeId> GraphDB::add_node_impl(Node node) {
  TRY_ASSIGN(const NodeId id, place_new_node(node));
  for (const std::string& label : node.labels) insert_ascending(label_index_[label], id);
  // The property-index hook reads the new node back: one lookup and one miss, which find what
  // was just encoded, the node in hand. It then goes into the node cache as it is.
  ++metrics_.node_lookups;
  ++metrics_.cache_misses;
  update_property_indexes_on_node_add(id, node);
  node_cache_.insert_recycled(id) = CachedNode{true, std::move(node)};
  return id;
}

// --- reads ---

Result<std::optional<Node>> GraphDB::get_node(NodeId id) {
  TRY_ASSIGN(const Node* node, get_node_ref(id));
  return node ? std::optional<Node>(*node) : std::optional<Node>();
}

Result<const Node*> GraphDB::get_node_ref(NodeId id) {
  ++metrics_.node_lookups;
  if (CachedNode* cached = node_cache_.get(id)) {
    ++metrics_.cache_hits;
    if (!cached->decoded) {
      // A visited entry: its record is what it was when checked.
      std::optional<RecordPointer> pointer = node_index_->get(id);
      Status read = pointer ? read_node_checked_into(id, *pointer, cached->node)
                            : Status(GraphError::corruption("cached node " + std::to_string(id) + " is not indexed"));
      if (!read) {
        node_cache_.erase(id);
        return read.error();
      }
      cached->decoded = true;
    }
    return static_cast<const Node*>(&cached->node);
  }
  ++metrics_.cache_misses;
  std::optional<RecordPointer> pointer = node_index_->get(id);
  if (!pointer) return static_cast<const Node*>(nullptr);
  // Decoded straight into the entry it becomes, which in a full cache is the evicted one, so a
  // miss reuses that node's strings and map nodes instead of freeing them and allocating anew.
  CachedNode& entry = node_cache_.insert_recycled(id);
  entry.decoded = true;
  if (Status read = read_node_checked_into(id, *pointer, entry.node); !read) {
    node_cache_.erase(id);
    return read.error();
  }
  return static_cast<const Node*>(&entry.node);
}

Result<bool> GraphDB::visit_node(NodeId id) {
  ++metrics_.node_lookups;
  if (node_cache_.get(id)) {
    ++metrics_.cache_hits;
    return true;
  }
  ++metrics_.cache_misses;
  // The database is held exclusively here, so the index cannot change under the read.
  const RecordPointer* pointer = node_index_->peek(id);
  if (pointer == nullptr) return false;
  // The entry is made before the read, as get_node makes it, so that a failed read leaves the
  // cache as get_node would.
  CachedNode& entry = node_cache_.insert_recycled(id);
  if (Status read = visit_record(id, *pointer, entry); !read) {
    node_cache_.erase(id);
    return read.error();
  }
  return true;
}

Status GraphDB::visit_record(NodeId id, const RecordPointer& pointer, CachedNode& entry) {
  TRY_ASSIGN(std::optional<ByteSpan> payload, node_payload_in_place(pointer));
  if (payload) {
    if (std::optional<NodeId> stored = storage::check_node_payload(*payload); stored && *stored == id) {
      entry.decoded = false;
      return ok_status();
    }
  }
  entry.decoded = true;
  return read_node_checked_into(id, pointer, entry.node);
}

void GraphDB::prefetch_node_lookup(NodeId id) const {
  node_index_->prefetch(id);
  node_cache_.prefetch_key(id);
}

void GraphDB::prefetch_node_record(NodeId id) const {
  // The entry is read in place: copied out as an optional it costs a stalled store and load.
  const RecordPointer* pointer = node_index_->peek(id);
  if (pointer == nullptr) return;
  // The page header and slot entry that locate the record, then the record: a node's labels
  // and properties reach a line or two past its chain heads.
  const std::size_t start = pointer->byte_offset;
  pager_->prefetch(pointer->page_id, {0, storage::kRecordPageHeaderSize + 2 * std::size_t(pointer->slot_index), start,
                                      start + 64, start + 128});
}

std::vector<NodeId> GraphDB::get_nodes_by_label(std::string_view label) {
  ++metrics_.label_index_queries;
  auto it = label_index_.find(std::string(label));
  if (it == label_index_.end()) return {};
  return it->second.to_vector();
}

std::vector<NodeId> GraphDB::get_nodes_in_range(NodeId start, NodeId end) const {
  return ids_of(node_index_->range(start, end));
}
std::vector<NodeId> GraphDB::get_nodes_from(NodeId start) const { return ids_of(node_index_->range_from(start)); }
std::vector<NodeId> GraphDB::get_nodes_to(NodeId end) const { return ids_of(node_index_->range_to(end)); }
std::optional<NodeId> GraphDB::get_first_node() const { return node_index_->first_id(); }
std::optional<NodeId> GraphDB::get_last_node() const { return node_index_->last_id(); }
std::vector<NodeId> GraphDB::get_first_n_nodes(std::size_t n) const { return ids_of(node_index_->first_n(n)); }
std::vector<NodeId> GraphDB::get_last_n_nodes(std::size_t n) const { return ids_of(node_index_->last_n(n)); }
std::vector<NodeId> GraphDB::get_all_node_ids_ordered() const { return ids_of(node_index_->iter()); }

// --- deletion ---

Status GraphDB::delete_node(NodeId id) {
  TRY_STATUS(check_self_commit_allowed("delete_node"));
  return run_self_commit([&]() -> Result<bool> {
    TRY_STATUS(delete_node_impl(id));
    return true;
  });
}

Status GraphDB::delete_node_internal(NodeId id) {
  TRY_STATUS(check_internal_allowed("delete_node_internal"));
  return delete_node_impl(id);
}

Result<std::vector<EdgeId>> GraphDB::collect_chain(NodeId node, EdgeId head, EdgeDirection direction) {
  const bool outgoing = direction == EdgeDirection::Outgoing;
  std::vector<EdgeId> chain;
  std::unordered_set<EdgeId> seen;
  for (EdgeId current = head; current != 0;) {
    // A chain holds each stored edge at most once; a repeat or a longer chain is a loop.
    if (!seen.insert(current).second || chain.size() >= edge_index_.size()) {
      return GraphError::corruption("adjacency chain of node " + std::to_string(node) + " loops at edge " +
                                    std::to_string(current));
    }
    TRY_ASSIGN(Edge edge, load_edge(current));
    if ((outgoing ? edge.source_node_id : edge.target_node_id) != node) {
      return GraphError::corruption("adjacency chain of node " + std::to_string(node) +
                                    " reaches edge " + std::to_string(current) + " of another node");
    }
    chain.push_back(current);
    current = outgoing ? edge.next_outgoing_edge_id : edge.next_incoming_edge_id;
  }
  return chain;
}

void GraphDB::sync_node_table_limits(NodeId limit) {
  outgoing_edge_ids_.set_dense_limit(limit);
  incoming_edge_ids_.set_dense_limit(limit);
  outgoing_neighbors_.set_dense_limit(limit);
  incoming_neighbors_.set_dense_limit(limit);
}

void GraphDB::drop_node_caches(NodeId id) {
  node_cache_.erase(id);
  outgoing_edge_ids_.erase(id);
  incoming_edge_ids_.erase(id);
  outgoing_neighbors_.erase(id);
  incoming_neighbors_.erase(id);
}

Status GraphDB::delete_node_impl(NodeId id) {
  std::optional<RecordPointer> pointer = node_index_->get(id);
  if (!pointer) return GraphError::not_found("node");
  TRY_ASSIGN(Node stored, read_node_checked(id, *pointer));

  TRY_ASSIGN(std::vector<EdgeId> edges, collect_chain(id, stored.first_outgoing_edge_id, EdgeDirection::Outgoing));
  TRY_ASSIGN(std::vector<EdgeId> incoming, collect_chain(id, stored.first_incoming_edge_id, EdgeDirection::Incoming));
  std::unordered_set<EdgeId> collected(edges.begin(), edges.end());
  for (EdgeId edge : incoming) {
    if (collected.insert(edge).second) edges.push_back(edge);
  }
  // Every edge deletion trims the cached edge-id lists of both endpoints by a linear search, so
  // with those lists in place deleting a node of degree d would cost d² steps. They are derived
  // and rebuilt from the chains on demand, so they are dropped here, once per endpoint.
  drop_node_caches(id);
  for (EdgeId edge_id : edges) {
    TRY_ASSIGN(Edge edge, load_edge(edge_id));
    outgoing_edge_ids_.erase(edge.source_node_id);
    incoming_edge_ids_.erase(edge.target_node_id);
  }
  for (EdgeId edge : edges) TRY_STATUS(delete_edge_impl(edge));

  for (const std::string& label : stored.labels) {
    auto it = label_index_.find(label);
    if (it == label_index_.end()) continue;
    it->second.erase(id);
    if (it->second.empty()) label_index_.erase(it);
  }

  TRY_ASSIGN(std::optional<Node> current, get_node(id));
  if (!current) return GraphError::not_found("node");
  for (const std::string& label : current->labels) {
    for (const auto& [key, value] : current->properties) update_property_index_on_remove(id, label, key, value);
  }

  // Counts and neighbour lists of a deleted node must answer "not found", not 0 or [].
  drop_node_caches(id);
  node_index_->remove(id);
  return free_record(*pointer);
}

// --- properties ---

Status GraphDB::store_node_record(NodeId id, const RecordPointer& pointer, const Node& node) {
  TRY_ASSIGN(ByteSpan record, node_record(node));
  storage::RecordStore store(*pager_);
  TRY_ASSIGN(std::optional<RecordPointer> in_place, store.update_in_place(pointer, record));
  if (in_place) {
    record_page_write(pointer.page_id);
    return ok_status();
  }
  // Place the grown record and repoint the index before the old slot is given up, so that a
  // failed placement leaves the node where it was.
  TRY_ASSIGN(RecordPointer moved, insert_record(record, header_.last_record_page));
  node_index_->insert(id, moved);
  header_.last_record_page = moved.page_id;
  return free_record(pointer);
}

Status GraphDB::set_node_property(NodeId id, std::string_view key, PropertyValue value) {
  TRY_STATUS(check_self_commit_allowed("set_node_property"));
  return run_self_commit([&]() -> Result<bool> {
    TRY_STATUS(set_node_property_impl(id, key, std::move(value)));
    return true;
  });
}

Status GraphDB::set_node_property_internal(NodeId id, std::string_view key, PropertyValue value) {
  TRY_STATUS(check_internal_allowed("set_node_property_internal"));
  return set_node_property_impl(id, key, std::move(value));
}

Status GraphDB::set_node_property_impl(NodeId id, std::string_view key, PropertyValue value) {
  std::optional<RecordPointer> pointer = node_index_->get(id);
  if (!pointer) return GraphError::not_found("node");
  TRY_ASSIGN(Node node, read_node_checked(id, *pointer));
  std::optional<PropertyValue> old;
  const std::string key_text(key);
  if (auto it = node.properties.find(key_text); it != node.properties.end()) old = it->second;
  node.properties[key_text] = value;
  TRY_STATUS(store_node_record(id, *pointer, node));
  if (old) {
    for (const std::string& label : node.labels) update_property_index_on_remove(id, label, key, *old);
  }
  for (const std::string& label : node.labels) update_property_index_on_add(id, label, key, value);
  node_cache_.insert(id, CachedNode{true, std::move(node)});
  return ok_status();
}

Status GraphDB::remove_node_property(NodeId id, std::string_view key) {
  TRY_STATUS(check_self_commit_allowed("remove_node_property"));
  return run_self_commit([&]() -> Result<bool> { return remove_node_property_impl(id, key); });
}

Status GraphDB::remove_node_property_internal(NodeId id, std::string_view key) {
  TRY_STATUS(check_internal_allowed("remove_node_property_internal"));
  TRY_STATUS(remove_node_property_impl(id, key));
  return ok_status();
}

Result<bool> GraphDB::remove_node_property_impl(NodeId id, std::string_view key) {
  std::optional<RecordPointer> pointer = node_index_->get(id);
  if (!pointer) return GraphError::not_found("node");
  TRY_ASSIGN(Node node, read_node_checked(id, *pointer));
  auto it = node.properties.find(std::string(key));
  if (it == node.properties.end()) return false;
  PropertyValue removed = std::move(it->second);
  node.properties.erase(it);
  TRY_STATUS(store_node_record(id, *pointer, node));
  for (const std::string& label : node.labels) update_property_index_on_remove(id, label, key, removed);
  node_cache_.insert(id, CachedNode{true, std::move(node)});
  return true;
}

}  // namespace tandrel::db
