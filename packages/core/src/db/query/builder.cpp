/*
 * Records the steps of a graph query and runs them against the database. Execution passes one
 * working list of node ids from step to step: the start step fills it and each traversal replaces
 * it with a larger or equal set, while the edges met gather in a map shared by all traversals.
 * Then the list is de-duplicated and cut to the limit, edges that lost an end are dropped, and the
 * node records are read. One budget is charged along the way, and a failed charge or read ends the
 * query with that error and no partial result.
 */
#include "db/query/builder.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_set>
#include <utility>

#include "db/result_bound.h"

namespace tandrel::db::query {
namespace {

// Runs one traversal step on `working`; the start set keeps its place at the front, newly
// reached nodes follow in breadth-first discovery order.
// Newly reached nodes and newly collected edges are charged to `budget`.
Status run_traversal(GraphDB& db, const TraversalSpec& spec, std::vector<NodeId>& working,
                     std::map<EdgeId, Edge>& collected, ResultBudget& budget) {
  if (spec.depth == 0) return ok_status();
  // Belongs to this step alone: a later traversal starts again from the whole working set, not
  // just from the last hop's nodes.
  std::unordered_set<NodeId> visited;
  std::vector<NodeId> reached;
  std::vector<NodeId> frontier;
  for (NodeId id : working) {
    if (visited.insert(id).second) {
      reached.push_back(id);
      frontier.push_back(id);
    }
  }
  std::vector<NodeId> next;
  for (std::uint64_t hop = 0; hop < spec.depth && !frontier.empty(); ++hop) {
    next.clear();
    for (NodeId n : frontier) {
      TRY_ASSIGN(auto pairs, db.get_neighbors_with_edges_by_type(n, spec.edge_types, spec.direction));
      for (auto& [m, edge] : pairs) {
        // A node already seen is not expanded again, which ends cycles, but its edge is still
        // collected below. With edges 1->2, 1->3 and 2->3, a start at 1 and depth 2, the second
        // hop adds no node yet collects 2->3.
        if (visited.insert(m).second) {
          TRY_STATUS(budget.charge(1));
          reached.push_back(m);
          next.push_back(m);
        }
        // Copied first because the edge itself is moved from in the next statement.
        const EdgeId id = edge.id;
        // An edge can turn up again from its other end or in a later traversal; only its first
        // insertion is charged.
        if (collected.try_emplace(id, std::move(edge)).second) TRY_STATUS(budget.charge(1));
      }
    }
    frontier.swap(next);
  }
  working = std::move(reached);
  return ok_status();
}

void dedup_keep_first(std::vector<NodeId>& ids) {
  // Label and property starts arrive ascending, hence already without duplicates.
  if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<NodeId>()) == ids.end()) return;
  std::unordered_set<NodeId> seen;
  std::vector<NodeId> unique;
  unique.reserve(ids.size());
  for (NodeId id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  ids = std::move(unique);
}

}  // namespace

// Start steps enter ops_ only through here, so there is at most one and it stands at index 0.
// execute relies on this to fill the working set before a traversal reads it.
void QueryBuilder::set_start(QueryOp op) {
  auto existing = std::find_if(ops_.begin(), ops_.end(), [](const QueryOp& o) { return o.is_start(); });
  if (existing != ops_.end()) {
    *existing = std::move(op);
  } else {
    ops_.insert(ops_.begin(), std::move(op));
  }
}

QueryBuilder& QueryBuilder::start_from(std::vector<NodeId> ids) {
  set_start(QueryOp{QueryOp::StartFrom{std::move(ids)}});
  return *this;
}

QueryBuilder& QueryBuilder::start_from_label(std::string label) {
  set_start(QueryOp{QueryOp::StartFromLabel{std::move(label)}});
  return *this;
}

QueryBuilder& QueryBuilder::start_from_property(std::string label, std::string key, PropertyValue value) {
  set_start(QueryOp{QueryOp::StartFromProperty{std::move(label), std::move(key), std::move(value)}});
  return *this;
}

QueryBuilder& QueryBuilder::traverse(const std::vector<std::string>& edge_types, EdgeDirection direction,
                                     std::uint64_t depth) {
  ops_.push_back(QueryOp{QueryOp::Traverse{TraversalSpec{edge_types, direction, depth}}});
  return *this;
}

QueryBuilder& QueryBuilder::limit(std::uint64_t n) {
  // limit(10) followed by limit(25) stays at 10.
  limit_ = limit_ ? std::min(*limit_, n) : n;
  return *this;
}

Result<QueryResult> QueryBuilder::get_ids() const { return execute(true); }

Result<QueryResult> QueryBuilder::get_ids_without_nodes() const { return execute(false); }

Result<QueryResult> QueryBuilder::execute(bool keep_nodes) const {
  if (std::none_of(ops_.begin(), ops_.end(), [](const QueryOp& o) { return o.is_start(); })) {
    return GraphError::invalid_argument("QueryBuilder requires a starting point");
  }
  GraphDB& db = *db_;
  std::vector<NodeId> working;
  std::optional<std::vector<NodeId>> start_nodes;
  std::map<EdgeId, Edge> collected;
  ResultBudget budget(db.config());
  for (const QueryOp& op : ops_) {
    if (const auto* ids = std::get_if<QueryOp::StartFrom>(&op.step)) {
      // Copied rather than moved, so the builder can be executed again.
      working = ids->ids;
    } else if (const auto* label = std::get_if<QueryOp::StartFromLabel>(&op.step)) {
      working = db.get_nodes_by_label(label->label);
    } else if (const auto* property = std::get_if<QueryOp::StartFromProperty>(&op.step)) {
      TRY_ASSIGN(working, db.find_nodes_by_property(property->label, property->key, property->value));
    } else {
      // Only the first traversal takes this copy; later ones would see an already expanded set.
      if (!start_nodes) start_nodes = working;
      TRY_STATUS(run_traversal(db, std::get<QueryOp::Traverse>(op.step).spec, working, collected, budget));
      // run_traversal has charged its own finds, so the charge below covers start sets only.
      continue;
    }
    TRY_STATUS(budget.charge(working.size()));
  }
  dedup_keep_first(working);
  if (!start_nodes) start_nodes = working;

  QueryResult result;
  // The cut comes after the traversals, so a small limit shortens the result but not the walk or
  // what it charged.
  if (limit_ && working.size() > *limit_) {
    result.limited = true;
    working.resize(static_cast<std::size_t>(*limit_));
  }
  if (!collected.empty()) {
    const std::unordered_set<NodeId> kept(working.begin(), working.end());
    for (auto& entry : collected) {
      const Edge& edge = entry.second;
      // Both ends must have survived the cut: with nodes 1, 2, 3 and a limit of 2, edge 2->3 is
      // dropped.
      if (kept.contains(edge.source_node_id) && kept.contains(edge.target_node_id)) result.edges.push_back(edge);
    }
  }
  if (keep_nodes) result.nodes.reserve(working.size());
  // The result's records lie scattered over the file: read one after another, each waits on
  // memory, so the loads of the next few are started ahead.
  constexpr std::size_t kLookupAhead = 8;
  // The lookup distance is the larger, so a node's lookup is started four rounds before its
  // record: entry 8 at i = 0 and i = 4, then read at i = 8.
  constexpr std::size_t kRecordAhead = 4;
  for (std::size_t i = 0; i < working.size(); ++i) {
    if (i + kLookupAhead < working.size()) db.prefetch_node_lookup(working[i + kLookupAhead]);
    if (i + kRecordAhead < working.size()) db.prefetch_node_record(working[i + kRecordAhead]);
    if (keep_nodes) {
      TRY_ASSIGN(const Node* node, db.get_node_ref(working[i]));
      // An id without a record is skipped here but stays in node_ids, so the two lists cannot be
      // paired by index.
      if (node) result.nodes.push_back(*node);
    } else {
      TRY_STATUS(db.visit_node(working[i]));
    }
  }
  result.start_nodes = std::move(*start_nodes);
  // Moved last, since the loops above still read the list.
  result.node_ids = std::move(working);
  return result;
}

Result<std::vector<Node>> QueryBuilder::get_nodes() const {
  TRY_ASSIGN(QueryResult result, get_ids());
  return std::move(result.nodes);
}

}  // namespace tandrel::db::query
