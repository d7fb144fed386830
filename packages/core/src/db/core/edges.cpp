// Edge operations: creation at the head of both adjacency chains, deletion with the chain
// patches, and edge counts through the edge-id caches.

#include <algorithm>

#include "db/core/graphdb.h"
#include "storage/record.h"
#include "storage/ser.h"

namespace tandrel::db {

Result<EdgeId> GraphDB::add_edge(Edge edge) {
  TRY_STATUS(check_self_commit_allowed("add_edge"));
  EdgeId id = 0;
  TRY_STATUS(run_self_commit([&]() -> Result<bool> {
    TRY_ASSIGN(id, add_edge_impl(std::move(edge)));
    return true;
  }));
  return id;
}

Result<EdgeId> GraphDB::add_edge_internal(Edge edge) {
  TRY_STATUS(check_internal_allowed("add_edge_internal"));
  return add_edge_impl(std::move(edge));
}

Result<EdgeId> GraphDB::add_edge_impl(Edge edge) {
  if (header_.next_edge_id == 0 || header_.next_edge_id == UINT64_MAX) {
    return GraphError::corruption("edge id overflow");
  }
  const EdgeId id = header_.next_edge_id++;
  const NodeId from = edge.source_node_id;
  const NodeId to = edge.target_node_id;
  // Every place this edge will touch, asked for at once: apart from the two records, none
  // depends on another, and one at a time they were most of the cost of a bulk load.
  node_index_->prefetch_pair(from, to);
  outgoing_edge_ids_.prefetch_slot(from);
  incoming_edge_ids_.prefetch_slot(to);
  outgoing_neighbors_.prefetch_slot(from);
  incoming_neighbors_.prefetch_slot(to);
  node_cache_.prefetch_key(from);
  node_cache_.prefetch_key(to);
  edge_cache_.prefetch_insert(id);
  const auto [source, target] = node_index_->get_pair(from, to);
  if (!source) return GraphError::not_found("source node");
  if (!target) return GraphError::not_found("target node");
  prefetch_node_heads(*source);
  prefetch_node_heads(*target);
  TRY_ASSIGN(NodeHeads source_heads, read_node_heads(edge.source_node_id, *source));
  TRY_ASSIGN(NodeHeads target_heads, read_node_heads(edge.target_node_id, *target));
  // Last round, for places found through the earlier ones: the ends the lists grow at, and the
  // cell the evicted edge leaves.
  outgoing_edge_ids_.prefetch_end(from);
  incoming_edge_ids_.prefetch_end(to);
  edge_cache_.prefetch_eviction();

  edge.id = id;
  edge.next_outgoing_edge_id = source_heads.outgoing;
  edge.next_incoming_edge_id = target_heads.incoming;
  TRY_ASSIGN(ByteSpan record, edge_record(edge));
  TRY_ASSIGN(RecordPointer pointer, insert_record(record, header_.last_record_page));
  edge_index_.set(id, pointer);
  header_.last_record_page = pointer.page_id;

  TRY_STATUS(patch_node_head(*source, source_heads, EdgeDirection::Outgoing, id));
  TRY_STATUS(patch_node_head(*target, target_heads, EdgeDirection::Incoming, id));

  extend_edge_id_list(outgoing_edge_ids_, edge.source_node_id, source_heads.outgoing, id);
  extend_edge_id_list(incoming_edge_ids_, edge.target_node_id, target_heads.incoming, id);
  outgoing_neighbors_.erase(edge.source_node_id);
  incoming_neighbors_.erase(edge.target_node_id);
  node_cache_.erase(edge.source_node_id);
  node_cache_.erase(edge.target_node_id);
  // Into the evicted entry's slot: nothing is handed back to be destroyed.
  edge_cache_.insert_recycled(id) = std::move(edge);
  return id;
}

Status GraphDB::delete_edge(EdgeId id) {
  TRY_STATUS(check_self_commit_allowed("delete_edge"));
  return run_self_commit([&]() -> Result<bool> {
    TRY_STATUS(delete_edge_impl(id));
    return true;
  });
}

Status GraphDB::delete_edge_internal(EdgeId id) {
  TRY_STATUS(check_internal_allowed("delete_edge_internal"));
  return delete_edge_impl(id);
}

Status GraphDB::delete_edge_impl(EdgeId id) {
  const RecordPointer* found = edge_index_.find(id);
  if (found == nullptr) return GraphError::not_found("edge");
  const RecordPointer pointer = *found;
  TRY_ASSIGN(Edge edge, load_edge(id));
  std::optional<RecordPointer> source = node_index_->get(edge.source_node_id);
  if (!source) return GraphError::not_found("source node");
  std::optional<RecordPointer> target = node_index_->get(edge.target_node_id);
  if (!target) return GraphError::not_found("target node");

  TRY_STATUS(remove_edge_from_node_chain(*source, EdgeDirection::Outgoing, id, edge.next_outgoing_edge_id));
  TRY_STATUS(remove_edge_from_node_chain(*target, EdgeDirection::Incoming, id, edge.next_incoming_edge_id));

  outgoing_edge_ids_.remove_value(edge.source_node_id, id);
  incoming_edge_ids_.remove_value(edge.target_node_id, id);
  outgoing_neighbors_.erase(edge.source_node_id);
  incoming_neighbors_.erase(edge.target_node_id);
  node_cache_.erase(edge.source_node_id);
  node_cache_.erase(edge.target_node_id);
  edge_cache_.erase(id);
  edge_index_.erase(id);
  return free_record(pointer);
}

Result<std::uint64_t> GraphDB::count_outgoing_edges(NodeId id) {
  if (auto list = outgoing_edge_ids_.find(id)) return std::uint64_t(list->size());
  // A present neighbour list holds one entry per edge of the chain (the open builds only those).
  if (auto list = outgoing_neighbors_.find(id)) return std::uint64_t(list->size());
  TRY_ASSIGN(std::optional<Node> node, get_node(id));
  if (!node) return GraphError::not_found("node");
  TRY_ASSIGN(std::vector<EdgeId> chain, collect_chain(id, node->first_outgoing_edge_id, EdgeDirection::Outgoing));
  std::uint64_t count = chain.size();
  outgoing_edge_ids_.assign(id, chain);
  return count;
}

Result<std::uint64_t> GraphDB::count_incoming_edges(NodeId id) {
  if (auto list = incoming_edge_ids_.find(id)) return std::uint64_t(list->size());
  // A present neighbour list holds one entry per edge of the chain (the open builds only those).
  if (auto list = incoming_neighbors_.find(id)) return std::uint64_t(list->size());
  TRY_ASSIGN(std::optional<Node> node, get_node(id));
  if (!node) return GraphError::not_found("node");
  TRY_ASSIGN(std::vector<EdgeId> chain, collect_chain(id, node->first_incoming_edge_id, EdgeDirection::Incoming));
  std::uint64_t count = chain.size();
  incoming_edge_ids_.assign(id, chain);
  return count;
}

}  // namespace tandrel::db
