#pragma once
// The native records behind the three JavaScript classes, one per instance.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model.h"
#include "module.h"

namespace tandrel::node {

struct DatabaseRecord {
  GraphHandle handle;
};

// Owns the engine transaction it began: destroying the record while the transaction is still
// open (the object was collected, or creating it failed) rolls that transaction back, so the
// engine is never left inside a transaction nothing can end and its writes never survive.
class TransactionRecord {
 public:
  TransactionRecord(GraphHandle handle, TxId id) : handle(std::move(handle)), id(id) {}
  ~TransactionRecord();
  TransactionRecord(const TransactionRecord&) = delete;
  TransactionRecord& operator=(const TransactionRecord&) = delete;

  GraphHandle handle;
  TxId id;
  // True once commit or rollback succeeded: the transaction has ended.
  bool committed = false;
};

struct QueryBuilderRecord {
  struct StartIds {
    std::vector<NodeId> ids;
  };
  struct StartLabel {
    std::string label;
  };
  struct StartProperty {
    std::string label;
    std::string key;
    std::string value;
  };
  struct Traversal {
    std::vector<std::string> edge_types;
    std::string direction;
    std::uint64_t depth = 0;
  };

  GraphHandle handle;
  std::optional<std::variant<StartIds, StartLabel, StartProperty>> start;
  std::optional<Traversal> traversal;
  std::optional<std::uint64_t> limit;
};

}  // namespace tandrel::node
