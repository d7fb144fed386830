#pragma once
// Walking one adjacency chain of a node with a bound: a chain can hold at most as many edges
// as are stored, so a longer walk has met a link back into itself and would never end.

#include <cstdint>
#include <utility>

#include "db/core/graphdb.h"
#include "error.h"
#include "model.h"
#include "util/result.h"

namespace tandrel::db::query {

inline GraphError chain_cycle_error() {
  return GraphError::corruption("adjacency chain longer than the number of stored edges");
}

// Calls visit(edge_id, Edge&&) for each edge of the chain that starts at `first`, following
// the outgoing links for Outgoing and the incoming links otherwise. With count_traversals
// each edge id bumps edge_traversals before it is loaded. A load error ends the walk.
template <class Visit>
Status walk_chain(GraphDB& db, EdgeId first, EdgeDirection direction, bool count_traversals, Visit&& visit) {
  const std::uint64_t bound = db.edge_index().size();
  std::uint64_t steps = 0;
  for (EdgeId id = first; id != 0;) {
    if (count_traversals) ++db.metrics().edge_traversals;
    auto edge = db.load_edge(id);
    if (!edge) return std::move(edge).error();
    if (++steps > bound) return chain_cycle_error();
    const EdgeId next =
        direction == EdgeDirection::Outgoing ? edge->next_outgoing_edge_id : edge->next_incoming_edge_id;
    visit(id, std::move(edge).value());
    id = next;
  }
  return ok_status();
}

}  // namespace tandrel::db::query
