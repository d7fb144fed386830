/*
 * Breadth-first walks over edges of a single type, climbing through incoming edges or descending
 * through outgoing ones. The level walk and the label search both keep a queue and a visited set
 * seeded with the start node, so a cycle ends by itself and the start is never reported. The level
 * walk collects ids under a result budget, while the label search loads each new parent and stops
 * at the first hit.
 */
#include "db/query/hierarchy.h"

#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

#include "db/result_bound.h"

namespace tandrel::db::query {
namespace {

bool has_label(const Node& node, std::string_view label) {
  for (const auto& l : node.labels) {
    if (l == label) return true;
  }
  return false;
}

Result<std::vector<NodeId>> walk_levels(GraphDB& db, NodeId start, std::string_view edge_type,
                                        std::optional<std::uint64_t> max_depth, EdgeDirection direction) {
  const std::vector<std::string> types{std::string(edge_type)};
  std::vector<NodeId> result;
  std::unordered_set<NodeId> visited{start};
  std::deque<std::pair<NodeId, std::uint64_t>> queue{{start, 0}};
  ResultBudget budget(db.config());
  while (!queue.empty()) {
    const auto [n, depth] = queue.front();
    queue.pop_front();
    // A node at the limit is already in the result and is just not expanded. With max_depth 1 the
    // start (depth 0) yields its neighbours and they go no further; with 0 the result is empty.
    if (max_depth && depth >= *max_depth) continue;
    TRY_ASSIGN(auto next, db.get_neighbors_by_edge_type(n, types, direction));
    for (NodeId m : next) {
      // Marked when first seen, not when dequeued, so a node reached over two paths is queued and
      // charged once.
      if (!visited.insert(m).second) continue;
      TRY_STATUS(budget.charge(1));
      result.push_back(m);
      queue.emplace_back(m, depth + 1);
    }
  }
  return result;
}

}  // namespace

Result<std::optional<NodeId>> find_ancestor_by_label(GraphDB& db, NodeId start, std::string_view label,
                                                     std::string_view edge_type) {
  const std::vector<std::string> types{std::string(edge_type)};
  std::unordered_set<NodeId> visited{start};
  std::deque<NodeId> queue{start};
  while (!queue.empty()) {
    const NodeId n = queue.front();
    queue.pop_front();
    TRY_ASSIGN(auto parents, db.get_neighbors_by_edge_type(n, types, EdgeDirection::Incoming));
    for (NodeId p : parents) {
      if (!visited.insert(p).second) continue;
      TRY_ASSIGN(auto node, db.get_node(p));
      // An id without a record is neither tested nor queued, so the search does not continue
      // through it.
      if (!node) continue;
      if (has_label(*node, label)) return std::optional<NodeId>(p);
      queue.push_back(p);
    }
  }
  return std::optional<NodeId>();
}

Result<std::vector<NodeId>> get_ancestors(GraphDB& db, NodeId start, std::string_view edge_type,
                                          std::optional<std::uint64_t> max_depth) {
  return walk_levels(db, start, edge_type, max_depth, EdgeDirection::Incoming);
}

Result<std::vector<NodeId>> get_descendants(GraphDB& db, NodeId start, std::string_view edge_type,
                                            std::optional<std::uint64_t> max_depth) {
  return walk_levels(db, start, edge_type, max_depth, EdgeDirection::Outgoing);
}

Result<NodeId> get_containing_file(GraphDB& db, NodeId node) {
  TRY_ASSIGN(auto file, find_ancestor_by_label(db, node, "File", "CONTAINS"));
  if (!file) return GraphError::not_found("containing file");
  return *file;
}

}  // namespace tandrel::db::query
