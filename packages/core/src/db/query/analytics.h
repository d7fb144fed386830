#pragma once
// Whole-graph statistics: counts per label and edge type, degrees, hubs, isolated and leaf
// nodes, average degree and density. The counting queries read index sizes only; the degree
// queries walk every node's chains on each call (nothing is cached).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/core/graphdb.h"
#include "model.h"
#include "util/result.h"

namespace tandrel::db::query {

// Every node that existed when the distribution was built has an entry in all three maps,
// including nodes of degree 0. A self-loop counts once in each chain.
struct DegreeDistribution {
  std::unordered_map<NodeId, std::uint64_t> in_degree;
  std::unordered_map<NodeId, std::uint64_t> out_degree;
  std::unordered_map<NodeId, std::uint64_t> total_degree;
};

enum class DegreeType : std::uint8_t { In = 0, Out = 1, Total = 2 };

using CountMap = std::unordered_map<std::string, std::uint64_t>;

// Label -> size of its label-index set. Reads no record.
CountMap count_nodes_by_label(const GraphDB& db);
// Type name -> number of live edges; loads every edge once.
Result<CountMap> count_edges_by_type(GraphDB& db);
std::uint64_t get_total_node_count(const GraphDB& db);
Result<DegreeDistribution> degree_distribution(GraphDB& db);
// The same degrees as a list in ascending node id order, without the three maps: for callers
// that only walk the result (the binding's degreeDistribution).
struct NodeDegrees {
  NodeId id;
  std::uint64_t in;
  std::uint64_t out;
};
Result<std::vector<NodeDegrees>> node_degrees(GraphDB& db);
// (node, degree) pairs with degree >= min_degree, highest degree first (stable sort).
Result<std::vector<std::pair<NodeId, std::uint64_t>>> find_hubs(GraphDB& db, std::uint64_t min_degree,
                                                                 DegreeType degree_type);
Result<std::vector<NodeId>> find_isolated_nodes(GraphDB& db);
// Outgoing: no outgoing edge; Incoming: no incoming edge; Both: edges in one direction only.
Result<std::vector<NodeId>> find_leaf_nodes(GraphDB& db, EdgeDirection direction);
Result<double> get_average_degree(GraphDB& db);
// Directed density edges / (n * (n - 1)); 0.0 below two nodes. Reads no record.
double get_density(const GraphDB& db);
std::uint64_t count_nodes_with_label(const GraphDB& db, std::string_view label);
Result<std::uint64_t> count_edges_with_type(GraphDB& db, std::string_view type_name);

}  // namespace tandrel::db::query
