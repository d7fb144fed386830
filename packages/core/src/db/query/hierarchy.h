#pragma once
// Containment questions over edges of one type read as parent -> child links (source is the
// parent). Searches are breadth-first; the start node is never part of its own answer.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/core/graphdb.h"
#include "model.h"
#include "util/result.h"

namespace tandrel::db::query {

// Nearest ancestor (breadth-first, nearest level first) carrying `label`; the start node's
// own labels are not tested. Absent when there is none.
Result<std::optional<NodeId>> find_ancestor_by_label(GraphDB& db, NodeId start, std::string_view label,
                                                     std::string_view edge_type);
// Nodes within max_depth levels (all levels when absent), in breadth-first discovery order.
Result<std::vector<NodeId>> get_ancestors(GraphDB& db, NodeId start, std::string_view edge_type,
                                          std::optional<std::uint64_t> max_depth);
Result<std::vector<NodeId>> get_descendants(GraphDB& db, NodeId start, std::string_view edge_type,
                                            std::optional<std::uint64_t> max_depth);
// Nearest "File" ancestor over "CONTAINS" edges; NotFound("containing file") when none.
Result<NodeId> get_containing_file(GraphDB& db, NodeId node);

}  // namespace tandrel::db::query
