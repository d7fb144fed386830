// Neighbourhood walks over the adjacency chains, breadth-first traversal, shortest path and
// bounded path enumeration. Plain walks are cached per node; typed walks never are.

#include <algorithm>
#include <deque>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "db/core/graphdb.h"
#include "db/query/chain.h"
#include "db/result_bound.h"

namespace tandrel::db {
namespace {

// The cached neighbour list of `id`, walked and stored on a miss. The view stays valid for the
// rest of a read-only query: entries are only added, never replaced or erased, until the next
// edge change.
Result<IdListView> cached_neighbors(GraphDB& db, IdLists& edge_ids, IdLists& neighbors, NodeId id,
                                    EdgeDirection direction) {
  if (std::optional<IdListView> cached = neighbors.find(id)) return *cached;
  TRY_ASSIGN(auto node, db.get_node(id));
  if (!node) return GraphError::not_found("node");
  const bool outgoing = direction == EdgeDirection::Outgoing;
  std::vector<NodeId> list;
  std::vector<EdgeId> ids;
  TRY_STATUS(query::walk_chain(db, outgoing ? node->first_outgoing_edge_id : node->first_incoming_edge_id,
                               direction, outgoing, [&](EdgeId edge_id, Edge&& edge) {
                                 list.push_back(outgoing ? edge.target_node_id : edge.source_node_id);
                                 ids.push_back(edge_id);
                               }));
  edge_ids.assign(id, ids);
  neighbors.assign(id, list);
  return *neighbors.find(id);
}

bool type_accepted(const std::vector<std::string>& types, const std::string& type_name) {
  return types.empty() || std::find(types.begin(), types.end(), type_name) != types.end();
}

}  // namespace

Result<std::vector<NodeId>> GraphDB::get_neighbors(NodeId id) {
  TRY_ASSIGN(IdListView list,
             cached_neighbors(*this, outgoing_edge_ids_, outgoing_neighbors_, id, EdgeDirection::Outgoing));
  return list.to_vector();
}

Result<std::vector<NodeId>> GraphDB::get_neighbors_fast(NodeId id) { return get_neighbors(id); }

Result<std::vector<NodeId>> GraphDB::get_incoming_neighbors(NodeId id) {
  TRY_ASSIGN(IdListView list,
             cached_neighbors(*this, incoming_edge_ids_, incoming_neighbors_, id, EdgeDirection::Incoming));
  return list.to_vector();
}

Result<std::vector<NodeId>> GraphDB::get_neighbors_two_hops(NodeId id) {
  std::unordered_set<NodeId> visited{id};
  TRY_ASSIGN(IdListView first,
             cached_neighbors(*this, outgoing_edge_ids_, outgoing_neighbors_, id, EdgeDirection::Outgoing));
  visited.insert(first.begin(), first.end());
  std::unordered_set<NodeId> result;
  ResultBudget budget(config_);
  for (NodeId hop : first) {
    TRY_ASSIGN(IdListView second,
               cached_neighbors(*this, outgoing_edge_ids_, outgoing_neighbors_, hop, EdgeDirection::Outgoing));
    for (NodeId n : second) {
      if (!visited.contains(n) && result.insert(n).second) TRY_STATUS(budget.charge(1));
    }
  }
  return std::vector<NodeId>(result.begin(), result.end());
}

Result<std::vector<NodeId>> GraphDB::get_neighbors_three_hops(NodeId id) {
  std::unordered_set<NodeId> visited{id};
  std::vector<NodeId> result;
  ResultBudget budget(config_);
  auto outgoing = [this](NodeId n) {
    return cached_neighbors(*this, outgoing_edge_ids_, outgoing_neighbors_, n, EdgeDirection::Outgoing);
  };
  TRY_ASSIGN(IdListView first, outgoing(id));
  for (NodeId h : first) {
    visited.insert(h);
    TRY_ASSIGN(IdListView second, outgoing(h));
    for (NodeId u : second) {
      visited.insert(u);
      TRY_ASSIGN(IdListView third, outgoing(u));
      for (NodeId x : third) {
        if (!visited.insert(x).second) continue;
        TRY_STATUS(budget.charge(1));
        result.push_back(x);
      }
    }
  }
  return result;
}

Result<std::vector<std::pair<NodeId, Edge>>> GraphDB::get_neighbors_with_edges_by_type(
    NodeId id, const std::vector<std::string>& types, EdgeDirection direction) {
  TRY_ASSIGN(auto node, get_node(id));
  if (!node) return GraphError::not_found("node");
  std::vector<std::pair<NodeId, Edge>> result;
  if (direction != EdgeDirection::Incoming) {
    TRY_STATUS(query::walk_chain(*this, node->first_outgoing_edge_id, EdgeDirection::Outgoing, true,
                                 [&](EdgeId, Edge&& edge) {
                                   if (!type_accepted(types, edge.type_name)) return;
                                   const NodeId target = edge.target_node_id;
                                   result.emplace_back(target, std::move(edge));
                                 }));
  }
  if (direction != EdgeDirection::Outgoing) {
    TRY_STATUS(query::walk_chain(*this, node->first_incoming_edge_id, EdgeDirection::Incoming, false,
                                 [&](EdgeId, Edge&& edge) {
                                   if (!type_accepted(types, edge.type_name)) return;
                                   const NodeId source = edge.source_node_id;
                                   result.emplace_back(source, std::move(edge));
                                 }));
  }
  return result;
}

Result<std::vector<NodeId>> GraphDB::get_neighbors_by_edge_type(NodeId id, const std::vector<std::string>& types,
                                                                EdgeDirection direction) {
  TRY_ASSIGN(auto node, get_node(id));
  if (!node) return GraphError::not_found("node");
  std::vector<NodeId> result;
  if (direction != EdgeDirection::Incoming) {
    TRY_STATUS(query::walk_chain(*this, node->first_outgoing_edge_id, EdgeDirection::Outgoing, true,
                                 [&](EdgeId, Edge&& edge) {
                                   if (type_accepted(types, edge.type_name)) result.push_back(edge.target_node_id);
                                 }));
  }
  if (direction != EdgeDirection::Outgoing) {
    TRY_STATUS(query::walk_chain(*this, node->first_incoming_edge_id, EdgeDirection::Incoming, false,
                                 [&](EdgeId, Edge&& edge) {
                                   if (type_accepted(types, edge.type_name)) result.push_back(edge.source_node_id);
                                 }));
  }
  return result;
}

Result<std::vector<std::pair<NodeId, std::uint64_t>>> GraphDB::bfs_traversal(NodeId start, std::uint64_t max_depth) {
  std::unordered_set<NodeId> visited{start};
  std::vector<NodeId> frontier{start};
  std::vector<NodeId> next;
  std::vector<std::pair<NodeId, std::uint64_t>> result;
  // Every node put on a frontier is reported once, so it is charged when it is found.
  ResultBudget budget(config_);
  TRY_STATUS(budget.charge(1));
  for (std::uint64_t depth = 0;; ++depth) {
    for (NodeId n : frontier) result.emplace_back(n, depth);
    if (depth == max_depth) break;
    next.clear();
    for (NodeId n : frontier) {
      TRY_ASSIGN(IdListView neighbors,
                 cached_neighbors(*this, outgoing_edge_ids_, outgoing_neighbors_, n, EdgeDirection::Outgoing));
      for (NodeId m : neighbors) {
        if (!visited.insert(m).second) continue;
        TRY_STATUS(budget.charge(1));
        next.push_back(m);
      }
    }
    if (next.empty()) break;
    frontier.swap(next);
  }
  return result;
}

namespace {

// One expansion step of the path searches: the filtered outgoing walk when a filter is given
// (never cached), else the cached list. `owned` keeps a filtered list alive for the caller.
struct ExpansionList {
  std::optional<IdListView> cached;
  std::vector<NodeId> owned;

  IdListView list() const { return cached ? *cached : IdListView(owned.data(), owned.size(), true); }
};

// The plain breadth-first search: first-in-first-out queue, each node's parent the node from
// which it was first reached. `expand(n, list)` fills `list` with the neighbours of n.
template <class Expand>
Result<std::optional<std::vector<NodeId>>> one_sided_search(NodeId start, NodeId end, Expand&& expand) {
  std::unordered_set<NodeId> visited{start};
  std::unordered_map<NodeId, NodeId> parent;
  std::deque<NodeId> queue{start};
  ExpansionList expansion;
  while (!queue.empty()) {
    const NodeId n = queue.front();
    queue.pop_front();
    TRY_STATUS(expand(n, expansion));
    for (NodeId m : expansion.list()) {
      if (!visited.insert(m).second) continue;
      parent.emplace(m, n);
      queue.push_back(m);
      if (m != end) continue;
      std::vector<NodeId> path{end};
      for (auto it = parent.find(end); it != parent.end(); it = parent.find(it->second)) {
        path.push_back(it->second);
      }
      std::reverse(path.begin(), path.end());
      return std::optional<std::vector<NodeId>>(std::move(path));
    }
  }
  return std::optional<std::vector<NodeId>>();
}

// Node -> number of hops from the side's end, for the two searches of `meet_in_the_middle`.
using HopMap = std::unordered_map<NodeId, std::uint32_t>;

// The path the plain breadth-first search of `shortest_path` returns, found by searching from
// both ends. That search takes, for every node, the parent that comes first in queue order, so
// its path is the smallest shortest path in the order of neighbour-list positions compared hop
// by hop. Knowing the distance d and, for enough nodes, whether they lie on a shortest path,
// the same path is walked greedily from the start: at each hop, the first neighbour in list
// order that is still d - (hops taken) away from the end.
//
// Whole levels are grown, each time on the side with the smaller frontier, until the two
// searches touch: d is then the sum of their radii (rf, rb). The backward search gives the exact
// distance to the end of every node it reached (distance ≤ rb); nodes nearer the start are
// marked by one backward sweep over the forward levels instead (a forward-level node is on a
// shortest path exactly when one of its neighbours on the next level is).
//
// `settled` is false when the plain search must answer instead: the end node could not be
// expanded backwards (a missing end, which the plain search explores everything for, or a
// damaged chain), or the greedy walk met an inconsistency.
template <class Outgoing, class Incoming>
Result<std::optional<std::vector<NodeId>>> meet_in_the_middle(NodeId start, NodeId end, Outgoing&& outgoing,
                                                              Incoming&& incoming, bool& settled) {
  using Path = std::optional<std::vector<NodeId>>;
  settled = true;
  HopMap from_start{{start, 0}};
  HopMap to_end{{end, 0}};
  std::vector<std::vector<NodeId>> forward{{start}};
  std::vector<std::vector<NodeId>> backward{{end}};
  std::uint32_t best = UINT32_MAX;

  auto grow = [&best](std::vector<std::vector<NodeId>>& levels, HopMap& mine, const HopMap& other,
                      auto&& lists) -> Status {
    const auto depth = static_cast<std::uint32_t>(levels.size());
    std::vector<NodeId> next;
    for (NodeId n : levels.back()) {
      TRY_ASSIGN(IdListView list, lists(n));
      for (NodeId m : list) {
        if (!mine.emplace(m, depth).second) continue;
        next.push_back(m);
        if (auto it = other.find(m); it != other.end()) best = std::min(best, depth + it->second);
      }
    }
    levels.push_back(std::move(next));
    return ok_status();
  };

  // The start is expanded first, so a missing start fails as the plain search's first lookup.
  TRY_STATUS(grow(forward, from_start, to_end, outgoing));
  if (best == UINT32_MAX) {
    if (!grow(backward, to_end, from_start, incoming)) {
      settled = false;
      return Path();
    }
  }
  while (best == UINT32_MAX) {
    if (forward.back().empty() || backward.back().empty()) return Path();
    if (forward.back().size() <= backward.back().size()) {
      TRY_STATUS(grow(forward, from_start, to_end, outgoing));
    } else {
      TRY_STATUS(grow(backward, to_end, from_start, incoming));
    }
  }

  const std::uint32_t distance = best;
  const auto rf = static_cast<std::uint32_t>(forward.size() - 1);
  // Forward-level nodes (levels 1 .. rf-1) from which the end is still reachable in
  // distance - level hops; at level rf and beyond the backward distances decide.
  HopMap on_path;
  auto reaches_end = [&](NodeId node, std::uint32_t level) {
    if (level >= rf) {
      auto it = to_end.find(node);
      return it != to_end.end() && level <= distance && it->second == distance - level;
    }
    auto it = on_path.find(node);
    return it != on_path.end() && it->second == level;
  };
  for (std::uint32_t level = rf; level-- > 1;) {
    for (NodeId n : forward[level]) {
      TRY_ASSIGN(IdListView list, outgoing(n));
      for (NodeId m : list) {
        if (!reaches_end(m, level + 1)) continue;
        on_path.emplace(n, level);
        break;
      }
    }
  }

  std::vector<NodeId> path{start};
  for (std::uint32_t hop = 1; hop <= distance; ++hop) {
    TRY_ASSIGN(IdListView list, outgoing(path.back()));
    auto next = std::find_if(list.begin(), list.end(), [&](NodeId m) { return reaches_end(m, hop); });
    if (next == list.end()) {
      settled = false;
      return Path();
    }
    path.push_back(*next);
  }
  if (path.back() != end) {
    settled = false;
    return Path();
  }
  return Path(std::move(path));
}

}  // namespace

Result<std::optional<std::vector<NodeId>>> GraphDB::shortest_path(
    NodeId start, NodeId end, const std::optional<std::vector<std::string>>& types) {
  if (start == end) return std::optional<std::vector<NodeId>>(std::vector<NodeId>{start});
  if (!types) {
    bool settled = false;
    TRY_ASSIGN(
        auto found,
        meet_in_the_middle(
            start, end,
            [this](NodeId n) {
              return cached_neighbors(*this, outgoing_edge_ids_, outgoing_neighbors_, n, EdgeDirection::Outgoing);
            },
            [this](NodeId n) {
              return cached_neighbors(*this, incoming_edge_ids_, incoming_neighbors_, n, EdgeDirection::Incoming);
            },
            settled));
    if (settled) return found;
  }
  return one_sided_search(start, end, [&](NodeId n, ExpansionList& expansion) -> Status {
    if (types) {
      TRY_ASSIGN(expansion.owned, get_neighbors_by_edge_type(n, *types, EdgeDirection::Outgoing));
      expansion.cached.reset();
    } else {
      TRY_ASSIGN(expansion.cached,
                 cached_neighbors(*this, outgoing_edge_ids_, outgoing_neighbors_, n, EdgeDirection::Outgoing));
    }
    return ok_status();
  });
}


Result<std::vector<std::vector<NodeId>>> GraphDB::find_paths(NodeId start, NodeId end, std::uint64_t min_depth,
                                                             std::uint64_t max_depth,
                                                             const std::optional<std::vector<std::string>>& types) {
  std::vector<std::vector<NodeId>> results;
  if (max_depth == 0) return results;
  ResultBudget budget(config_);
  if (min_depth == 0 && start == end) {
    TRY_STATUS(budget.charge(1));
    results.push_back({start});
    return results;
  }

  // Depth-first search with its own stack, one frame per path node that is being expanded,
  // so long paths cost memory rather than call depth. Visiting and reporting order are those
  // of the plain recursion: a node is checked when entered, its neighbour list is taken once,
  // and siblings are tried in list order against the path as it stands at that moment.
  struct Frame {
    ExpansionList neighbors;
    std::size_t next = 0;
  };
  std::vector<NodeId> path{start};
  std::unordered_set<NodeId> on_path{start};
  std::vector<Frame> stack;

  // Enters the last node of `path`; true when it got a frame (it must be expanded).
  auto enter = [&]() -> Result<bool> {
    const NodeId current = path.back();
    const std::uint64_t length = path.size();
    if (length > max_depth) return false;
    if (current == end && length >= min_depth) {
      TRY_STATUS(budget.charge(length));
      results.push_back(path);
      return false;
    }
    Frame frame;
    if (types) {
      TRY_ASSIGN(frame.neighbors.owned, get_neighbors_by_edge_type(current, *types, EdgeDirection::Outgoing));
    } else {
      TRY_ASSIGN(frame.neighbors.cached, cached_neighbors(*this, outgoing_edge_ids_, outgoing_neighbors_, current,
                                                          EdgeDirection::Outgoing));
    }
    stack.push_back(std::move(frame));
    return true;
  };
  auto leave = [&]() {
    on_path.erase(path.back());
    path.pop_back();
  };

  TRY_ASSIGN(bool expanded, enter());
  if (!expanded) return results;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const IdListView list = top.neighbors.list();
    while (top.next < list.size() && on_path.contains(list[top.next])) ++top.next;
    if (top.next == list.size()) {
      stack.pop_back();
      if (!stack.empty()) leave();
      continue;
    }
    const NodeId m = list[top.next++];
    on_path.insert(m);
    path.push_back(m);
    TRY_ASSIGN(bool child_expanded, enter());
    if (!child_expanded) leave();
  }
  return results;
}

}  // namespace tandrel::db
