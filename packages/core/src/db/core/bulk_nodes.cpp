// Bulk node insertion: the steps of add_node_internal, with the node cache filled once at the
// end. Inserting one by one, every node goes into the node cache and evicts another, though a
// load of more nodes than the cache holds leaves only the last of them there; here those last
// ones are read back from their records at finish, oldest first, which leaves the same cache.

#include "db/core/graphdb.h"

namespace tandrel::db {

Status GraphDB::begin_node_bulk() {
  TRY_STATUS(check_internal_allowed("add_node_internal"));
  if (node_bulk_) return GraphError::invalid_argument("a bulk node insertion is already open");
  node_bulk_ = std::make_unique<NodeBulk>();
  node_bulk_->first_id = header_.next_node_id;
  return ok_status();
}

Result<NodeId> GraphDB::add_node_bulk(Node& node) {
  if (!node_bulk_) return GraphError::invalid_argument("no bulk node insertion is open");
  TRY_ASSIGN(const NodeId id, place_new_node(node));
  NodeBulk& bulk = *node_bulk_;
  for (const std::string& label : node.labels) {
    // Loads give most nodes a label the node before had: its set is kept at hand. Sets stay
    // where they are as the label index grows, and nothing removes one during the bulk.
    if (bulk.last_set == nullptr || bulk.last_label != label) {
      bulk.last_set = &label_index_[label];
      bulk.last_label = label;
    }
    insert_ascending(*bulk.last_set, id);
  }
  ++metrics_.node_lookups;
  ++metrics_.cache_misses;
  update_property_indexes_on_node_add(id, node);
  return id;
}

Status GraphDB::finish_node_bulk() {
  if (!node_bulk_) return ok_status();
  std::unique_ptr<NodeBulk> bulk = std::move(node_bulk_);
  std::vector<std::pair<NodeId, RecordPointer>> last;
  for (NodeId id = header_.next_node_id; id > bulk->first_id && last.size() < node_cache_.capacity();) {
    --id;
    if (std::optional<RecordPointer> pointer = node_index_->get(id)) last.emplace_back(id, *pointer);
  }
  for (auto it = last.rbegin(); it != last.rend(); ++it) {
    CachedNode& entry = node_cache_.insert_recycled(it->first);
    entry.decoded = true;
    if (Status read = read_node_checked_into(it->first, it->second, entry.node); !read) {
      node_cache_.erase(it->first);
      return read;
    }
  }
  return ok_status();
}

}  // namespace tandrel::db
