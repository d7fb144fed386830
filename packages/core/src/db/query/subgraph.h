#pragma once
// Copying a region of the graph out as plain records: a bounded breadth-first expansion from
// start nodes, and the induced subgraph of an explicit node set.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/core/graphdb.h"
#include "model.h"
#include "util/result.h"

namespace tandrel::db::query {

struct EdgeTypeFilter {
  std::vector<std::string> types;  // empty: every type
  EdgeDirection direction = EdgeDirection::Outgoing;
};

struct Subgraph {
  std::vector<Node> nodes;             // ascending by id
  std::vector<Edge> edges;             // ascending by id, each once
  std::vector<NodeId> boundary_nodes;  // included nodes with an edge leading out; ascending
};

// Without a filter every edge passes and the walk is outgoing. Every visited node is
// expanded; only edges to new nodes beyond max_depth are cut, marking the expanded node as
// boundary.
Result<Subgraph> extract_subgraph(GraphDB& db, const std::vector<NodeId>& start_ids, std::uint64_t max_depth,
                                  const std::optional<EdgeTypeFilter>& filter);
Result<Subgraph> extract_induced_subgraph(GraphDB& db, const std::vector<NodeId>& node_ids);

// (neighbour, edge) pairs in chain order, outgoing before incoming. An absent type set accepts
// every edge; a present but empty one accepts none. Counts every walked edge in
// edge_traversals; no neighbour cache is used.
Result<std::vector<std::pair<NodeId, Edge>>> collect_neighbor_edges(
    GraphDB& db, NodeId node, EdgeDirection direction, const std::optional<std::unordered_set<std::string>>& types);

}  // namespace tandrel::db::query
