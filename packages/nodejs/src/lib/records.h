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
// marks it closed, which leaves every one of them refusing further calls, and lets this object's
// hold on the engine go at once; garbage collection releases it with the last of them.
struct Session {
  GraphHandle graph;
  bool closed = false;
  // Calls of this session under way (see SessionCall).
  std::uint32_t calls = 0;
  // The transaction begun through this database object that has not ended yet, if any.
  TransactionRecord* open_transaction = nullptr;

  // The engine, or the closed-database failure.
  const GraphHandle& handle() const;
};
using SessionRef = std::shared_ptr<Session>;

// Spans one call of a session. A close() run from inside the call (by a getter of one of its
// arguments) leaves the engine to be released when the call ends, so that the call never loses
// the engine it is using.
class SessionCall {
 public:
  explicit SessionCall(Session& session) : session_(session) { ++session_.calls; }
  ~SessionCall() {
    if (--session_.calls == 0 && session_.closed) session_.graph.reset();
  }
  SessionCall(const SessionCall&) = delete;
  SessionCall& operator=(const SessionCall&) = delete;

 private:
  Session& session_;
};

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
