#pragma once
// The native records behind the three JavaScript classes, one per instance.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model.h"
#include "module.h"

namespace tandrel::node {

class TransactionRecord;

// What a database object shares with the transactions and query builders made from it. close()
// empties `graph`, which lets this object's hold on the engine go at once and leaves every one of
// them refusing further calls; garbage collection releases it with the last of them.
struct Session {
  GraphHandle graph;
  // The transaction begun through this database object that has not ended yet, if any.
  TransactionRecord* open_transaction = nullptr;

  // The engine, or the closed-database failure. A copy: a close() run from inside a call (by a
  // getter of one of its arguments) then cannot release the engine under that call.
  GraphHandle handle() const;
};
using SessionRef = std::shared_ptr<Session>;

struct DatabaseRecord {
  SessionRef session;
};

// Owns the engine transaction it began: destroying the record while the transaction is still
// open (the object was collected, or creating it failed) rolls that transaction back, so the
// engine is never left inside a transaction nothing can end and its writes never survive.
class TransactionRecord {
 public:
  TransactionRecord(SessionRef session, TxId id) : session(std::move(session)), id(id) {}
  ~TransactionRecord();
  TransactionRecord(const TransactionRecord&) = delete;
  TransactionRecord& operator=(const TransactionRecord&) = delete;

  // Rolls the engine's transaction back if it is still this one's, and marks this one ended;
  // used when the record goes and when its database object is closed.
  Status roll_back_if_open(const GraphHandle& graph);
  // Marks the transaction ended (committed or rolled back).
  void end();

  SessionRef session;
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

  SessionRef session;
  std::optional<std::variant<StartIds, StartLabel, StartProperty>> start;
  std::optional<Traversal> traversal;
  std::optional<std::uint64_t> limit;
};

}  // namespace tandrel::node
