#pragma once
// Path-shaped patterns of node and edge conditions, their validation, the property-filter test
// and the matcher that lays a pattern onto the stored graph.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "model.h"
#include "util/result.h"

namespace tandrel::db::query {

struct PropertyBound {
  PropertyValue value;
  bool inclusive = true;
};

struct PropertyRangeFilter {
  std::string key;
  std::optional<PropertyBound> min;
  std::optional<PropertyBound> max;
};

struct PropertyFilters {
  // Every key present with an equal value (same variant; an integer never equals a float).
  std::map<std::string, PropertyValue> equals;
  // A key that is present must not hold an equal value; an absent key passes.
  std::map<std::string, PropertyValue> not_equals;
  // The key must be present and compare within the bounds; incomparable values fail.
  std::vector<PropertyRangeFilter> ranges;

  bool matches(const Properties& properties) const;
};

struct NodePattern {
  std::string var_name;
  std::vector<std::string> labels;  // empty: any node; else at least one of them
  PropertyFilters properties;
};

struct EdgePattern {
  std::string from_var;
  std::string to_var;
  std::vector<std::string> types;  // empty: any type
  PropertyFilters properties;
  EdgeDirection direction = EdgeDirection::Outgoing;
};

// nodes[i] and nodes[i + 1] are joined by edges[i].
struct Pattern {
  std::vector<NodePattern> nodes;
  std::vector<EdgePattern> edges;

  // InvalidArgument with the first rule broken; nothing else is checked.
  Status validate() const;
};

struct Match {
  std::map<std::string, NodeId> node_bindings;  // sorted by variable name
  std::vector<EdgeId> edge_ids;                 // one per edge pattern, in pattern order

  friend bool operator==(const Match&, const Match&) = default;
};

// Every match, depth-first: ascending id for the first variable, then per edge pattern by
// ascending neighbour id and edge id. Matches are not de-duplicated. The search keeps its own
// stack, so the pattern's length is bounded by memory, not by the call stack.
Result<std::vector<Match>> match_pattern(GraphDB& db, const Pattern& pattern);

}  // namespace tandrel::db::query
