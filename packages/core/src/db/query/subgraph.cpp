/*
 * Copies parts of the graph into a Subgraph of plain records. One extraction grows its node set
 * breadth-first from start nodes up to a depth, the other keeps the given set fixed. Both read
 * edges through collect_neighbor_edges, charge what they add to a ResultBudget and pass the
 * collected sets to assemble, which loads the nodes and puts the lists in order. An edge that
 * leaves the final node set is not copied but marks its inner node as boundary.
 */
#include "db/query/subgraph.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

#include "db/query/chain.h"
#include "db/result_bound.h"

namespace tandrel::db::query {
namespace {

// Sorted copies of what a walk collected: node records for the visited ids, the included
// edges and the boundary.
Result<Subgraph> assemble(GraphDB& db, const std::unordered_set<NodeId>& visited, std::map<EdgeId, Edge>& edges,
                          const std::unordered_set<NodeId>& boundary) {
  Subgraph subgraph;
  std::vector<NodeId> ids(visited.begin(), visited.end());
  std::sort(ids.begin(), ids.end());
  subgraph.nodes.reserve(ids.size());
  for (NodeId id : ids) {
    TRY_ASSIGN(auto node, db.get_node(id));
    // An id without a record is left out, so the result can hold fewer nodes than were visited.
    if (node) subgraph.nodes.push_back(std::move(*node));
  }
  subgraph.edges.reserve(edges.size());
  // The map iterates by ascending edge id, so no sort is needed. The records are moved out, which
  // leaves the caller's map unfit for further use.
  for (auto& entry : edges) subgraph.edges.push_back(std::move(entry.second));
  subgraph.boundary_nodes.assign(boundary.begin(), boundary.end());
  std::sort(subgraph.boundary_nodes.begin(), subgraph.boundary_nodes.end());
  return subgraph;
}

// Each node, edge and boundary id the result will hold is charged as it is first collected.
Status include(std::map<EdgeId, Edge>& edges, Edge&& edge, ResultBudget& budget) {
  // Copied out first so that the map key does not refer into the edge being moved.
  const EdgeId id = edge.id;
  // A known id keeps its first record and costs nothing, so an edge met from both of its ends is
  // stored and charged once.
  if (edges.try_emplace(id, std::move(edge)).second) return budget.charge(1);
  return ok_status();
}

Status add_boundary(std::unordered_set<NodeId>& boundary, NodeId id, ResultBudget& budget) {
  if (boundary.insert(id).second) return budget.charge(1);
  return ok_status();
}

}  // namespace

Result<std::vector<std::pair<NodeId, Edge>>> collect_neighbor_edges(
    GraphDB& db, NodeId node_id, EdgeDirection direction, const std::optional<std::unordered_set<std::string>>& types) {
  TRY_ASSIGN(auto node, db.get_node(node_id));
  // The chain heads are read from the node record, so an id without one fails this call and the
  // extraction that made it.
  if (!node) return GraphError::not_found("node");
  std::vector<std::pair<NodeId, Edge>> result;
  auto accepted = [&](const Edge& edge) { return !types || types->contains(edge.type_name); };
  if (direction != EdgeDirection::Incoming) {
    TRY_STATUS(walk_chain(db, node->first_outgoing_edge_id, EdgeDirection::Outgoing, true, [&](EdgeId, Edge&& edge) {
      if (!accepted(edge)) return;
      const NodeId target = edge.target_node_id;
      result.emplace_back(target, std::move(edge));
    }));
  }
  // When both chains are walked a self-loop can appear twice in the result; the extractions drop
  // the repeat in include.
  if (direction != EdgeDirection::Outgoing) {
    TRY_STATUS(walk_chain(db, node->first_incoming_edge_id, EdgeDirection::Incoming, true, [&](EdgeId, Edge&& edge) {
      if (!accepted(edge)) return;
      const NodeId source = edge.source_node_id;
      result.emplace_back(source, std::move(edge));
    }));
  }
  return result;
}

Result<Subgraph> extract_subgraph(GraphDB& db, const std::vector<NodeId>& start_ids, std::uint64_t max_depth,
                                  const std::optional<EdgeTypeFilter>& filter) {
  if (start_ids.empty()) return Subgraph{};
  const EdgeDirection direction = filter ? filter->direction : EdgeDirection::Outgoing;
  std::optional<std::unordered_set<std::string>> types;
  // An empty type list means every type, but an empty set would accept no edge, so types stays
  // absent in that case.
  if (filter && !filter->types.empty()) types.emplace(filter->types.begin(), filter->types.end());

  std::unordered_set<NodeId> visited;
  std::deque<std::pair<NodeId, std::uint64_t>> queue;
  ResultBudget budget(db.config());
  for (NodeId id : start_ids) {
    if (!visited.insert(id).second) continue;
    TRY_STATUS(budget.charge(1));
    queue.emplace_back(id, 0);
  }
  std::map<EdgeId, Edge> edges;
  std::unordered_set<NodeId> boundary;
  while (!queue.empty()) {
    const auto [n, depth] = queue.front();
    queue.pop_front();
    TRY_ASSIGN(auto incident, collect_neighbor_edges(db, n, direction, types));
    for (auto& [x, edge] : incident) {
      // Both ends are in the set, so the edge is kept whatever the depth. From start 1 with
      // max_depth 1 and edges 1->2, 1->3, 2->3, 3->4, the edge 2->3 is included, while 3->4 only
      // marks 3 as boundary.
      if (visited.contains(x)) {
        TRY_STATUS(include(edges, std::move(edge), budget));
      } else if (depth >= max_depth) {
        TRY_STATUS(add_boundary(boundary, n, budget));
      } else {
        // Marked on discovery, so a second edge to x later in this same list takes the first
        // branch and is included without queueing x again.
        visited.insert(x);
        TRY_STATUS(budget.charge(1));
        queue.emplace_back(x, depth + 1);
        TRY_STATUS(include(edges, std::move(edge), budget));
      }
    }
  }
  return assemble(db, visited, edges, boundary);
}

Result<Subgraph> extract_induced_subgraph(GraphDB& db, const std::vector<NodeId>& node_ids) {
  if (node_ids.empty()) return Subgraph{};
  const std::unordered_set<NodeId> members(node_ids.begin(), node_ids.end());
  // Walked in ascending order so that every call reads the same records in the same order.
  std::vector<NodeId> order(members.begin(), members.end());
  std::sort(order.begin(), order.end());
  std::map<EdgeId, Edge> edges;
  std::unordered_set<NodeId> boundary;
  ResultBudget budget(db.config());
  // Counts distinct nodes, since the set has already dropped repeated ids.
  TRY_STATUS(budget.charge(members.size()));
  const std::optional<std::unordered_set<std::string>> all_types;
  for (NodeId n : order) {
    // Both directions are needed, because an edge coming in from outside is found only on the
    // member's incoming chain and makes it a boundary node too.
    for (EdgeDirection direction : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      TRY_ASSIGN(auto incident, collect_neighbor_edges(db, n, direction, all_types));
      for (auto& [x, edge] : incident) {
        if (members.contains(x)) {
          TRY_STATUS(include(edges, std::move(edge), budget));
        } else {
          TRY_STATUS(add_boundary(boundary, n, budget));
        }
      }
    }
  }
  return assemble(db, members, edges, boundary);
}

}  // namespace tandrel::db::query
