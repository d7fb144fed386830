/*
 * Lays a path pattern onto the graph by backtracking. match_pattern validates the pattern, gathers
 * starts for the first node from the label index or from all nodes, and extends each start one
 * edge at a time: edge_candidates lists the edges that fit and node_qualifies tests the node at
 * the far end. The path so far lives in bound and edge_ids, which must grow and shrink in step
 * with the stack of frames. A completed path is charged to the result budget and copied out as a
 * Match.
 */
#include "db/query/pattern.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "db/query/chain.h"
#include "db/result_bound.h"

namespace tandrel::db::query {
namespace {

bool any_label(const Node& node, const std::vector<std::string>& labels) {
  for (const auto& wanted : labels) {
    if (std::find(node.labels.begin(), node.labels.end(), wanted) != node.labels.end()) return true;
  }
  return false;
}

bool node_qualifies(const Node& node, const NodePattern& pattern) {
  return (pattern.labels.empty() || any_label(node, pattern.labels)) && pattern.properties.matches(node.properties);
}

bool type_accepted(const std::vector<std::string>& types, const std::string& type_name) {
  return types.empty() || std::find(types.begin(), types.end(), type_name) != types.end();
}

// Without an order between the two values the bound fails. For a bound of 5, a stored 6 passes, a
// stored 4 fails and a stored 5 passes only if the bound is inclusive.
bool within_lower(const PropertyValue& stored, const PropertyBound& bound) {
  auto order = partial_cmp_value(stored, bound.value);
  return order && (*order == Ordering::Greater || (*order == Ordering::Equal && bound.inclusive));
}

bool within_upper(const PropertyValue& stored, const PropertyBound& bound) {
  auto order = partial_cmp_value(stored, bound.value);
  return order && (*order == Ordering::Less || (*order == Ordering::Equal && bound.inclusive));
}

// The (neighbour, edge) pairs that edge pattern `edge` offers from `from`, sorted ascending by
// neighbour then edge id. A self-loop met again on the incoming walk is taken once.
Result<std::vector<std::pair<NodeId, EdgeId>>> edge_candidates(GraphDB& db, NodeId from, const EdgePattern& edge) {
  TRY_ASSIGN(auto node, db.get_node(from));
  if (!node) return GraphError::not_found("node");
  std::vector<std::pair<NodeId, EdgeId>> candidates;
  std::unordered_set<EdgeId> seen;
  auto accept = [&](EdgeId id, const Edge& e, NodeId neighbor) {
    // The id is recorded before the filters run, and the set is shared by both walks, so a
    // self-loop rejected on the outgoing walk is not tested again on the incoming one.
    if (!seen.insert(id).second) return;
    if (type_accepted(edge.types, e.type_name) && edge.properties.matches(e.properties)) {
      candidates.emplace_back(neighbor, id);
    }
  };
  // A direction that is neither Incoming nor Outgoing passes this test and the one below, so both
  // chains are walked.
  if (edge.direction != EdgeDirection::Incoming) {
    TRY_STATUS(walk_chain(db, node->first_outgoing_edge_id, EdgeDirection::Outgoing, false,
                          [&](EdgeId id, Edge&& e) { accept(id, e, e.target_node_id); }));
  }
  if (edge.direction != EdgeDirection::Outgoing) {
    TRY_STATUS(walk_chain(db, node->first_incoming_edge_id, EdgeDirection::Incoming, false,
                          [&](EdgeId id, Edge&& e) { accept(id, e, e.source_node_id); }));
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

}  // namespace

// Binary search, which relies on the names being sorted. The position found is also the index into
// ids_, as the two vectors run in parallel. A default-constructed object has no names and yields
// 0.
NodeId NodeBindings::at(std::string_view name) const {
  if (!names_) return 0;
  auto it = std::lower_bound(names_->begin(), names_->end(), name);
  return it != names_->end() && *it == name ? ids_[std::size_t(it - names_->begin())] : 0;
}

// The size check has to come before the loop over the edges, which reads nodes[i + 1].
// match_pattern also relies on a non-empty node list for its first node, and on distinct names for
// its bindings.
Status Pattern::validate() const {
  if (nodes.empty()) return GraphError::invalid_argument("pattern must contain at least one node");
  if (nodes.size() != edges.size() + 1) {
    return GraphError::invalid_argument("pattern edges must form a simple path (nodes.len() = edges.len() + 1)");
  }
  std::unordered_set<std::string_view> names;
  for (const auto& node : nodes) {
    if (!names.insert(node.var_name).second) {
      return GraphError::invalid_argument("duplicate node variable `" + node.var_name + "` in pattern");
    }
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& edge = edges[i];
    if (edge.from_var != nodes[i].var_name) {
      return GraphError::invalid_argument("edge " + std::to_string(i) + " originates from `" + edge.from_var +
                                          "` but expected `" + nodes[i].var_name + "`");
    }
    if (edge.to_var != nodes[i + 1].var_name) {
      return GraphError::invalid_argument("edge " + std::to_string(i) + " targets `" + edge.to_var +
                                          "` but expected `" + nodes[i + 1].var_name + "`");
    }
  }
  return ok_status();
}

// All conditions must hold, and the first that fails ends the test. Without filters any properties
// pass.
bool PropertyFilters::matches(const Properties& properties) const {
  for (const auto& [key, value] : equals) {
    auto it = properties.find(key);
    if (it == properties.end() || it->second != value) return false;
  }
  for (const auto& [key, value] : not_equals) {
    auto it = properties.find(key);
    if (it != properties.end() && it->second == value) return false;
  }
  // A range with neither min nor max still requires the key to be present.
  for (const auto& range : ranges) {
    auto it = properties.find(range.key);
    if (it == properties.end()) return false;
    if (range.min && !within_lower(it->second, *range.min)) return false;
    if (range.max && !within_upper(it->second, *range.max)) return false;
  }
  return true;
}

Result<std::vector<Match>> match_pattern(GraphDB& db, const Pattern& pattern) {
  TRY_STATUS(pattern.validate());
  const NodePattern& first = pattern.nodes.front();

  // An ordered set merges the id lists of several labels, so a node carrying two wanted labels
  // starts one search, and the starts come out ascending.
  std::set<NodeId> candidates;
  if (!first.labels.empty()) {
    const auto& label_index = db.label_index();
    for (const auto& label : first.labels) {
      if (auto it = label_index.find(label); it != label_index.end()) {
        candidates.insert(it->second.begin(), it->second.end());
      }
    }
  } else {
    // The end hint only saves search time when ids arrive in ascending order; the set sorts them
    // in any case.
    for (NodeId id : db.get_all_node_ids_ordered()) candidates.insert(candidates.end(), id);
  }

  std::vector<NodeId> kept;
  for (NodeId id : candidates) {
    TRY_ASSIGN(auto node, db.get_node(id));
    if (node && node_qualifies(*node, first)) kept.push_back(id);
  }

  // Depth-first search with its own stack: frame i holds the sorted candidates of edge
  // pattern i and the next one to try, so a long pattern costs memory, not call depth. The
  // order of reads, bindings and reported matches is that of the plain recursion.
  struct Frame {
    std::vector<std::pair<NodeId, EdgeId>> candidates;
    std::size_t next = 0;
  };
  const std::size_t edge_count = pattern.edges.size();
  std::vector<NodeId> bound;  // bound[k]: node bound to node pattern k
  std::vector<EdgeId> edge_ids;
  std::vector<Frame> stack;
  std::vector<Match> results;
  ResultBudget budget(db.config());

  // The variables in name order (distinct, as validated), and where each is bound.
  std::vector<std::size_t> by_name(pattern.nodes.size());
  for (std::size_t k = 0; k < by_name.size(); ++k) by_name[k] = k;
  // For variables b, a, c at pattern positions 0, 1, 2 this gives by_name = 1, 0, 2, so a report
  // fills ids[0] from bound[1], the node bound to a.
  std::sort(by_name.begin(), by_name.end(),
            [&](std::size_t a, std::size_t b) { return pattern.nodes[a].var_name < pattern.nodes[b].var_name; });
  auto names = std::make_shared<std::vector<std::string>>();
  for (std::size_t k : by_name) names->push_back(pattern.nodes[k].var_name);
  const NodeBindings::Names shared_names = std::move(names);

  auto report = [&]() -> Status {
    // Charged before the match is built, so a refused charge ends the query without storing it. A
    // pattern of 3 nodes and 2 edges costs 5 per match.
    TRY_STATUS(budget.charge(bound.size() + edge_ids.size()));
    std::vector<NodeId> ids(bound.size());
    for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = bound[by_name[k]];
    results.push_back(Match{NodeBindings(shared_names, std::move(ids)), edge_ids});
    return ok_status();
  };
  // Enters edge pattern `bound.size() - 1`; true when it got a frame to expand.
  auto enter = [&]() -> Result<bool> {
    const std::size_t i = bound.size() - 1;
    // All edges are taken, so the path is complete. A single-node pattern gets here at once with i
    // = 0 and never needs a frame.
    if (i == edge_count) {
      TRY_STATUS(report());
      return false;
    }
    Frame frame;
    TRY_ASSIGN(frame.candidates, edge_candidates(db, bound.back(), pattern.edges[i]));
    stack.push_back(std::move(frame));
    return true;
  };
  // Undoes one step. The node and the edge that led to it go together, which keeps bound one entry
  // longer than edge_ids.
  auto leave = [&]() {
    bound.pop_back();
    edge_ids.pop_back();
  };

  for (NodeId id : kept) {
    TRY_ASSIGN(auto node, db.get_node(id));
    if (!node || !node_qualifies(*node, first)) continue;
    // No edge leads to the first node, so edge_ids starts empty. The stack is empty here too,
    // because the loop below runs until it has drained.
    bound.assign(1, id);
    edge_ids.clear();
    TRY_ASSIGN(bool expanded, enter());
    if (!expanded) continue;
    while (!stack.empty()) {
      // This reference may dangle once enter pushes a frame, since the vector can move its
      // storage, so top must not be used after that call.
      Frame& top = stack.back();
      if (top.next == top.candidates.size()) {
        stack.pop_back();
        // The exhausted frame belonged to the last bound node, so that step is undone as well. The
        // bottom frame belongs to the start, which has no edge to pop.
        if (!stack.empty()) leave();
        continue;
      }
      const auto [neighbor, edge_id] = top.candidates[top.next++];
      // With k frames on the stack k nodes are bound, so the candidate is tested against node
      // pattern k: with one frame, nodes[1].
      const NodePattern& target = pattern.nodes[stack.size()];
      TRY_ASSIGN(auto next, db.get_node(neighbor));
      if (!next || !node_qualifies(*next, target)) continue;
      // The neighbour is not compared with nodes already bound, so a path may come back to one;
      // the pattern's length ends the descent, not a visited set.
      bound.push_back(neighbor);
      edge_ids.push_back(edge_id);
      TRY_ASSIGN(bool child_expanded, enter());
      // False means the path was complete and has been reported, so the step is undone and the
      // same frame tries its next candidate.
      if (!child_expanded) leave();
    }
  }
  return results;
}

}  // namespace tandrel::db::query
