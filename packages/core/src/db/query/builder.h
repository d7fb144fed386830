#pragma once
// A small read query built step by step: a start set (ids, label or property value), typed
// breadth-first expansions, an optional cap; executed by get_ids / get_nodes. Building never
// touches the database.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/core/graphdb.h"
#include "model.h"
#include "util/result.h"

namespace tandrel::db::query {

struct TraversalSpec {
  std::vector<std::string> edge_types;  // empty: every type
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::uint64_t depth = 0;  // hops; 0 leaves the working set unchanged
};

struct QueryOp {
  struct StartFrom {
    std::vector<NodeId> ids;
  };
  struct StartFromLabel {
    std::string label;
  };
  struct StartFromProperty {
    std::string label;
    std::string key;
    PropertyValue value;
  };
  struct Traverse {
    TraversalSpec spec;
  };

  std::variant<StartFrom, StartFromLabel, StartFromProperty, Traverse> step;

  bool is_start() const { return !std::holds_alternative<Traverse>(step); }
};

struct QueryResult {
  // The working set when the first traversal ran; without traversal, the final set before
  // the limit.
  std::vector<NodeId> start_nodes;
  std::vector<NodeId> node_ids;  // de-duplicated (first occurrence kept), cut to the limit
  std::vector<Node> nodes;       // records of node_ids in order; ids naming no node left out
  std::vector<Edge> edges;       // traversed edges with both ends in node_ids, ascending by id
  bool limited = false;          // the limit cut the set
};

class QueryBuilder {
 public:
  explicit QueryBuilder(GraphDB& db) : db_(&db) {}

  // A start step replaces any earlier one where it stands; the first one goes before every
  // traversal, so traversals always run on the start set whatever the call order.
  QueryBuilder& start_from(std::vector<NodeId> ids);
  QueryBuilder& start_from_label(std::string label);
  QueryBuilder& start_from_property(std::string label, std::string key, PropertyValue value);
  QueryBuilder& traverse(const std::vector<std::string>& edge_types, EdgeDirection direction, std::uint64_t depth);
  // Keeps the smaller of the current limit and n.
  QueryBuilder& limit(std::uint64_t n);

  // InvalidArgument "QueryBuilder requires a starting point" without a start step.
  Result<QueryResult> get_ids() const;
  Result<std::vector<Node>> get_nodes() const;
  // get_ids with `nodes` left empty, for callers that want only the ids: every result node is
  // still read, so read errors and the node counters are those of get_ids, but none is copied.
  Result<QueryResult> get_ids_without_nodes() const;

  const std::vector<QueryOp>& ops() const { return ops_; }
  std::optional<std::uint64_t> limit_value() const { return limit_; }

 private:
  void set_start(QueryOp op);
  Result<QueryResult> execute(bool keep_nodes) const;

  GraphDB* db_;
  std::optional<std::uint64_t> limit_;
  std::vector<QueryOp> ops_;
};

}  // namespace tandrel::db::query
