#pragma once
// Path-shaped patterns of node and edge conditions, their validation, the property-filter test
// and the matcher that lays a pattern onto the stored graph.

#include <map>
#include <memory>
#include <string_view>
#include <utility>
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

// The node bound to each variable of a match, iterated as (name, id) pairs in name order. The
// sorted names are shared by every match of one call, so a match costs little more than its
// ids: a long pattern with many matches would otherwise hold a copy of every name per match.
class NodeBindings {
 public:
  using Names = std::shared_ptr<const std::vector<std::string>>;

  NodeBindings() = default;
  // `ids[k]` is the node bound to `(*names)[k]`; the names are sorted and distinct.
  NodeBindings(Names names, std::vector<NodeId> ids) : names_(std::move(names)), ids_(std::move(ids)) {}

  class iterator {
   public:
    iterator(const NodeBindings* owner, std::size_t at) : owner_(owner), at_(at) {}
    std::pair<const std::string&, NodeId> operator*() const { return {(*owner_->names_)[at_], owner_->ids_[at_]}; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const NodeBindings* owner_;
    std::size_t at_;
  };

  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, ids_.size()); }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // The node bound to `name`; 0 when the pattern has no such variable.
  NodeId at(std::string_view name) const;

  friend bool operator==(const NodeBindings& a, const NodeBindings& b) {
    if (a.ids_ != b.ids_) return false;
    if (a.names_ == b.names_ || a.ids_.empty()) return true;
    return a.names_ && b.names_ && *a.names_ == *b.names_;
  }

 private:
  Names names_;
  std::vector<NodeId> ids_;
};

struct Match {
  NodeBindings node_bindings;    // sorted by variable name
  std::vector<EdgeId> edge_ids;  // one per edge pattern, in pattern order

  friend bool operator==(const Match&, const Match&) = default;
};

// Every match, depth-first: ascending id for the first variable, then per edge pattern by
// ascending neighbour id and edge id. Matches are not de-duplicated. The search keeps its own
// stack, so the pattern's length is bounded by memory, not by the call stack; the matches are
// bounded by the result budget (db/result_bound.h).
Result<std::vector<Match>> match_pattern(GraphDB& db, const Pattern& pattern);

}  // namespace tandrel::db::query
