#include "db/query/analytics.h"

#include <algorithm>
#include <limits>

#include "db/result_bound.h"


namespace tandrel::db::query {
namespace {

// Edge ids are taken up front: the scan must not depend on the edge index staying put while
// edges are loaded.
std::vector<EdgeId> all_edge_ids(const GraphDB& db) {
  std::vector<EdgeId> ids;
  ids.reserve(db.edge_index().size());
  db.edge_index().for_each([&](EdgeId id, const RecordPointer&) { ids.push_back(id); });
  return ids;
}

}  // namespace

CountMap count_nodes_by_label(const GraphDB& db) {
  CountMap counts;
  for (const auto& [label, ids] : db.label_index()) counts.emplace(label, ids.size());
  return counts;
}

// Only each record's type is read, in place: a full load per edge (properties decoded, the
// edge cache churned through) made the count take seconds on a graph of ten million edges.
// Few distinct types meet many edges, so counts go to the last type seen first.
Result<CountMap> count_edges_by_type(GraphDB& db) {
  CountMap counts;
  std::string last_type;
  std::uint64_t* last_count = nullptr;
  for (EdgeId id : all_edge_ids(db)) {
    TRY_ASSIGN(std::string_view type, db.peek_edge_type(id));
    if (last_count == nullptr || type != last_type) {
      last_type.assign(type);
      last_count = &counts[last_type];
    }
    ++*last_count;
  }
  return counts;
}

std::uint64_t get_total_node_count(const GraphDB& db) { return db.node_index().size(); }

// Chain lengths come from the engine's edge-id lists, which hold exactly the ids of each
// node's chain (kept complete by every edge change and refilled by every rebuild); a node
// without a list has its record read and its chain walked once. Loading every edge record
// twice per call, and every node record through the node cache, made the query some forty
// times slower than a walk of the same graph held in plain lists, and flushed the caches.
namespace {

// Each node costs three entries: its place in each of the in, out and total lists.
Result<std::vector<NodeDegrees>> collect_degrees(GraphDB& db, ResultBudget& budget) {
  const std::vector<NodeId> ids = db.get_all_node_ids_ordered();
  std::vector<NodeDegrees> degrees;
  degrees.reserve(ids.size());
  for (NodeId id : ids) {
    TRY_STATUS(budget.charge(3));
    TRY_ASSIGN(std::uint64_t out, db.count_outgoing_edges(id));
    TRY_ASSIGN(std::uint64_t in, db.count_incoming_edges(id));
    degrees.push_back(NodeDegrees{id, in, out});
  }
  return degrees;
}

DegreeDistribution to_distribution(const std::vector<NodeDegrees>& degrees) {
  DegreeDistribution distribution;
  distribution.in_degree.reserve(degrees.size());
  distribution.out_degree.reserve(degrees.size());
  distribution.total_degree.reserve(degrees.size());
  for (const NodeDegrees& d : degrees) {
    distribution.in_degree[d.id] = d.in;
    distribution.out_degree[d.id] = d.out;
    distribution.total_degree[d.id] = d.in + d.out;
  }
  return distribution;
}

Result<DegreeDistribution> bounded_distribution(GraphDB& db, ResultBudget& budget) {
  TRY_ASSIGN(std::vector<NodeDegrees> degrees, collect_degrees(db, budget));
  return to_distribution(degrees);
}

}  // namespace

Result<std::vector<NodeDegrees>> node_degrees(GraphDB& db) {
  ResultBudget budget(db.config());
  return collect_degrees(db, budget);
}

Result<DegreeDistribution> degree_distribution(GraphDB& db) {
  ResultBudget budget(db.config());
  return bounded_distribution(db, budget);
}

Result<std::vector<std::pair<NodeId, std::uint64_t>>> find_hubs(GraphDB& db, std::uint64_t min_degree,
                                                                 DegreeType degree_type) {
  ResultBudget budget(db.config());
  TRY_ASSIGN(DegreeDistribution distribution, bounded_distribution(db, budget));
  const auto& degrees = degree_type == DegreeType::In    ? distribution.in_degree
                        : degree_type == DegreeType::Out ? distribution.out_degree
                                                         : distribution.total_degree;
  std::vector<std::pair<NodeId, std::uint64_t>> hubs;
  for (const auto& [id, degree] : degrees) {
    if (degree < min_degree) continue;
    TRY_STATUS(budget.charge(1));
    hubs.emplace_back(id, degree);
  }
  std::stable_sort(hubs.begin(), hubs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return hubs;
}

Result<std::vector<NodeId>> find_isolated_nodes(GraphDB& db) {
  ResultBudget budget(db.config());
  TRY_ASSIGN(DegreeDistribution distribution, bounded_distribution(db, budget));
  std::vector<NodeId> ids;
  for (const auto& [id, degree] : distribution.total_degree) {
    if (degree != 0) continue;
    TRY_STATUS(budget.charge(1));
    ids.push_back(id);
  }
  return ids;
}

Result<std::vector<NodeId>> find_leaf_nodes(GraphDB& db, EdgeDirection direction) {
  ResultBudget budget(db.config());
  TRY_ASSIGN(DegreeDistribution distribution, bounded_distribution(db, budget));
  std::vector<NodeId> ids;
  for (const auto& [id, total] : distribution.total_degree) {
    const std::uint64_t in = distribution.in_degree[id];
    const std::uint64_t out = distribution.out_degree[id];
    bool leaf = false;
    switch (direction) {
      case EdgeDirection::Outgoing: leaf = out == 0; break;
      case EdgeDirection::Incoming: leaf = in == 0; break;
      case EdgeDirection::Both: leaf = total > 0 && (in == 0 || out == 0); break;
    }
    if (!leaf) continue;
    TRY_STATUS(budget.charge(1));
    ids.push_back(id);
  }
  return ids;
}

Result<double> get_average_degree(GraphDB& db) {
  // One number comes back: the distribution it is computed from is no result of the call.
  ResultBudget unbounded(std::numeric_limits<std::uint64_t>::max());
  TRY_ASSIGN(DegreeDistribution distribution, bounded_distribution(db, unbounded));
  if (distribution.total_degree.empty()) return 0.0;
  std::uint64_t sum = 0;
  for (const auto& entry : distribution.total_degree) sum += entry.second;
  return static_cast<double>(sum) / static_cast<double>(distribution.total_degree.size());
}

double get_density(const GraphDB& db) {
  const std::uint64_t n = db.node_index().size();
  if (n < 2) return 0.0;
  return static_cast<double>(db.edge_index().size()) / static_cast<double>(n * (n - 1));
}

std::uint64_t count_nodes_with_label(const GraphDB& db, std::string_view label) {
  const auto& labels = db.label_index();
  auto it = labels.find(std::string(label));
  return it == labels.end() ? 0 : it->second.size();
}

Result<std::uint64_t> count_edges_with_type(GraphDB& db, std::string_view type_name) {
  std::uint64_t count = 0;
  for (EdgeId id : all_edge_ids(db)) {
    TRY_ASSIGN(std::string_view type, db.peek_edge_type(id));
    if (type == type_name) ++count;
  }
  return count;
}

}  // namespace tandrel::db::query
