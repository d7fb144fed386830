#pragma once
// The one bound on what a single query may gather. Every query whose result can grow without
// limit (path enumeration, pattern matching, subgraph extraction, traversals, the n-hop forms,
// the query builder, degree and hub lists) charges the ids it adds while it builds the result,
// and fails as soon as the total would pass `Config::max_result_entries`, instead of growing
// until the process runs out of memory. A path of five nodes costs five; a match costs its
// node bindings and its edge ids.

#include <cstdint>
#include <string>

#include "error.h"
#include "model.h"
#include "util/result.h"

namespace tandrel::db {

class ResultBudget {
 public:
  explicit ResultBudget(std::uint64_t limit) : limit_(limit) {}
  explicit ResultBudget(const Config& config) : ResultBudget(config.max_result_entries) {}

  // InvalidArgument "result exceeds the limit of N entries" once the ids charged would pass
  // the limit; the ids of a refused charge are not counted.
  Status charge(std::uint64_t ids) {
    if (ids > limit_ - used_) {
      return GraphError::invalid_argument("result exceeds the limit of " + std::to_string(limit_) + " entries");
    }
    used_ += ids;
    return ok_status();
  }

  std::uint64_t used() const { return used_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

}  // namespace tandrel::db
