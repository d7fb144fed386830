// TandrelTransaction: writes grouped into one explicit transaction, reads through the same
// engine, commit and rollback.

#include <algorithm>
#include <vector>

#include "graph_ops.h"
#include "module.h"
#include "records.h"
#include "util/log.h"
#include "values.h"

namespace tandrel::node {

namespace {

constexpr const char* kTypeName = "TandrelTransaction";
constexpr const char* kEndedMessage = "Transaction already committed or rolled back";

// Switches page recording off and clears the engine's active-transaction marker: the
// transaction has ended.
void end_engine_transaction(db::GraphDB& db) {
  db.stop_recording();
  db.clear_active_transaction();
}

// A transaction method's receiver and its engine.
struct TxCall {
  TransactionRecord& record;
  const GraphHandle& handle;
};

// Every method but `id` refuses a transaction whose database object was closed, then one that
// has ended: run against the engine, a write would commit by nobody's hand or join a newer
// transaction of the same engine.
TxCall live(TransactionRecord& record) {
  const GraphHandle& handle = record.session->handle();
  if (record.committed) fail(napi_generic_failure, kEndedMessage);
  return TxCall{record, handle};
}

template <std::size_t N, class F>
napi_value tx_method(napi_env env, napi_callback_info info, F&& body) {
  return guard(env, [&] {
    Call<N> call = read_call<N>(env, info);
    TransactionRecord& record = unwrap<TransactionRecord>(env, call.self, kTransactionTag, kTypeName);
    SessionCall in_call(*record.session);
    TxCall tx = live(record);
    return body(call, tx);
  });
}

WriteTarget in_transaction(const TxCall& tx) { return WriteTarget{tx.handle, tx.record.id}; }

// Called by the JavaScript addEdge, addNode and getNode (fields_call.h).
template <class F>
napi_value tx_fields_method(napi_env env, napi_callback_info info, F&& body) {
  return guard(env, [&] {
    FieldsCall call = FieldsCall::read(env, info);
    auto& record = *static_cast<TransactionRecord*>(call.record(env));
    SessionCall in_call(*record.session);
    TxCall tx = live(record);
    return body(call, tx);
  });
}

napi_value record_of(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<1> call = read_call<1>(env, info);
    return record_external(env, &unwrap<TransactionRecord>(env, call.arg(0), kTransactionTag, kTypeName));
  });
}

napi_value add_edge(napi_env env, napi_callback_info info) {
  return tx_fields_method(env, info, [&](const FieldsCall& c, TxCall& r) {
    return ops::add_edge(env, in_transaction(r), c, kTransactionWritePrefixes);
  });
}

napi_value add_node(napi_env env, napi_callback_info info) {
  return tx_fields_method(env, info, [&](const FieldsCall& c, TxCall& r) {
    return ops::add_node(env, in_transaction(r), c, kTransactionWritePrefixes);
  });
}

napi_value bfs_traversal(napi_env env, napi_callback_info info) {
  return tx_method<2>(env, info, [&](Call<2>& c, TxCall& r) {
    return ops::bfs_traversal(env, r.handle, c.arg(0), c.arg(1), kTransactionReadPrefixes);
  });
}

napi_value commit(napi_env env, napi_callback_info info) {
  return tx_method<0>(env, info, [&](Call<0>&, TxCall& r) {
    HeldMark mark(r.handle->lock());
    db::WriteAccess access(*r.handle);
    db::GraphDB& db = access.db();
    if (db.active_transaction() != r.record.id) fail(napi_generic_failure, "Transaction is no longer active");
    db.header_mut().last_committed_tx_id = r.record.id;
    // The page list is taken only once the header is written (it then holds page 0 too), so a
    // failed header write leaves every recorded page for a retried commit or a rollback.
    take(db.write_header(), "Failed to write header: ");
    std::vector<PageId> pages = db.take_recent_dirty_pages();
    take(db.commit_to_wal(r.record.id, std::move(pages)), "Failed to commit to WAL: ");
    end_engine_transaction(db);
    // Ended even if the sync below fails: its frames are in the log and other calls may have
    // built on its writes, so neither a retry nor a rollback could undo it; the next open's
    // recovery decides whether it is durable.
    r.record.end();
    // groupCommit mode: the wait for the log sync, after the lock is released.
    take(access.finish(), "Failed to commit to WAL: ");
    return js_undefined(env);
  });
}

napi_value count_incoming_edges(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::count_incoming_edges(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value count_outgoing_edges(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::count_outgoing_edges(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value delete_edge(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::delete_edge(env, in_transaction(r), c.arg(0), kTransactionWritePrefixes);
  });
}

napi_value delete_node(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::delete_node(env, in_transaction(r), c.arg(0), kTransactionWritePrefixes);
  });
}

napi_value get_all_node_ids_ordered(napi_env env, napi_callback_info info) {
  return tx_method<0>(env, info,
                      [&](Call<0>&, TxCall& r) { return ops::get_all_node_ids_ordered(env, r.handle); });
}

napi_value get_edge(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::get_edge(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value get_first_n_nodes(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info,
                      [&](Call<1>& c, TxCall& r) { return ops::get_first_n_nodes(env, r.handle, c.arg(0)); });
}

napi_value get_first_node(napi_env env, napi_callback_info info) {
  return tx_method<0>(env, info, [&](Call<0>&, TxCall& r) { return ops::get_first_node(env, r.handle); });
}

napi_value get_incoming_edges(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::get_incoming_edges(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value get_incoming_neighbors(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::get_incoming_neighbors(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value get_last_n_nodes(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info,
                      [&](Call<1>& c, TxCall& r) { return ops::get_last_n_nodes(env, r.handle, c.arg(0)); });
}

napi_value get_last_node(napi_env env, napi_callback_info info) {
  return tx_method<0>(env, info, [&](Call<0>&, TxCall& r) { return ops::get_last_node(env, r.handle); });
}

napi_value get_neighbors(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::get_neighbors(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value get_neighbors_three_hops(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::get_neighbors_three_hops(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value get_neighbors_two_hops(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::get_neighbors_two_hops(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value get_node(napi_env env, napi_callback_info info) {
  return tx_fields_method(env, info, [&](const FieldsCall& c, TxCall& r) {
    return ops::get_node(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value get_nodes_by_label(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::get_nodes_by_label(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

napi_value get_nodes_from(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info,
                      [&](Call<1>& c, TxCall& r) { return ops::get_nodes_from(env, r.handle, c.arg(0)); });
}

napi_value get_nodes_in_range(napi_env env, napi_callback_info info) {
  return tx_method<2>(env, info, [&](Call<2>& c, TxCall& r) {
    return ops::get_nodes_in_range(env, r.handle, c.arg(0), c.arg(1));
  });
}

napi_value get_nodes_to(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info,
                      [&](Call<1>& c, TxCall& r) { return ops::get_nodes_to(env, r.handle, c.arg(0)); });
}

napi_value get_outgoing_edges(napi_env env, napi_callback_info info) {
  return tx_method<1>(env, info, [&](Call<1>& c, TxCall& r) {
    return ops::get_outgoing_edges(env, r.handle, c.arg(0), kTransactionReadPrefixes);
  });
}

// Readable after the end too: it touches nothing but the record.
napi_value id(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<0> call = read_call<0>(env, info);
    TransactionRecord& record = unwrap<TransactionRecord>(env, call.self, kTransactionTag, kTypeName);
    return js_id(env, record.id);
  });
}

napi_value remove_node_property(napi_env env, napi_callback_info info) {
  return tx_method<2>(env, info, [&](Call<2>& c, TxCall& r) {
    return ops::remove_node_property(env, in_transaction(r), c.arg(0), c.arg(1), kTransactionWritePrefixes);
  });
}

napi_value rollback(napi_env env, napi_callback_info info) {
  return tx_method<0>(env, info, [&](Call<0>&, TxCall& r) {
    {
      ExclusiveLock lock(r.handle->lock());
      db::GraphDB& db = r.handle->db();
      if (db.active_transaction() != r.record.id) fail(napi_generic_failure, "Transaction is no longer active");
      std::vector<PageId> pages = db.take_recent_dirty_pages();
      take(db.rollback_transaction(std::move(pages)), "Failed to rollback: ");
      end_engine_transaction(db);
      r.record.end();
    }
    return js_undefined(env);
  });
}

napi_value set_node_property(napi_env env, napi_callback_info info) {
  return tx_method<3>(env, info, [&](Call<3>& c, TxCall& r) {
    return ops::set_node_property(env, in_transaction(r), c.arg(0), c.arg(1), c.arg(2), kTransactionWritePrefixes);
  });
}

napi_value construct(napi_env env, napi_callback_info) {
  if (constructing_natively()) return nullptr;
  return refuse_construction(env);
}

}  // namespace

void TransactionRecord::end() {
  committed = true;
  if (session->open_transaction == this) session->open_transaction = nullptr;
}

Status TransactionRecord::roll_back_if_open(const GraphHandle& graph) {
  if (committed) return ok_status();
  // Locked before anything changes: a lock that cannot be had (the database is held by the call
  // that ran this close) leaves the transaction as it was.
  ExclusiveLock lock(graph->lock());
  end();
  db::GraphDB& db = graph->db();
  if (db.active_transaction() != id) return ok_status();
  Status status = db.rollback_transaction(db.take_recent_dirty_pages());
  // On failure the engine stays inside the transaction: its writes are then refused rather
  // than mixed with pages that could not be restored.
  if (status) end_engine_transaction(db);
  return status;
}

TransactionRecord::~TransactionRecord() {
  // A closed database object has rolled its open transaction back already.
  if (session->closed) return;
  Status status = roll_back_if_open(session->graph);
  if (!status) {
    log::emit(log::Level::Warn, "tandrel::nodejs", "Failed to roll back an abandoned transaction",
              {{"tx_id", id}, {"error", status.error().display()}});
  }
}

napi_value define_transaction_class(napi_env env) {
  const std::vector<napi_property_descriptor> properties = {
      scripted_method(env, ScriptedMethod::AddEdge, add_edge, record_of),
      scripted_method(env, ScriptedMethod::AddNode, add_node, record_of),
      method("bfsTraversal", bfs_traversal),
      method("commit", commit),
      method("countIncomingEdges", count_incoming_edges),
      method("countOutgoingEdges", count_outgoing_edges),
      method("deleteEdge", delete_edge),
      method("deleteNode", delete_node),
      method("getAllNodeIdsOrdered", get_all_node_ids_ordered),
      method("getEdge", get_edge),
      method("getFirstNNodes", get_first_n_nodes),
      method("getFirstNode", get_first_node),
      method("getIncomingEdges", get_incoming_edges),
      method("getIncomingNeighbors", get_incoming_neighbors),
      method("getLastNNodes", get_last_n_nodes),
      method("getLastNode", get_last_node),
      method("getNeighbors", get_neighbors),
      method("getNeighborsThreeHops", get_neighbors_three_hops),
      method("getNeighborsTwoHops", get_neighbors_two_hops),
      scripted_method(env, ScriptedMethod::GetNode, get_node, record_of),
      method("getNodesByLabel", get_nodes_by_label),
      method("getNodesFrom", get_nodes_from),
      method("getNodesInRange", get_nodes_in_range),
      method("getNodesTo", get_nodes_to),
      method("getOutgoingEdges", get_outgoing_edges),
      method("id", id),
      method("removeNodeProperty", remove_node_property),
      method("rollback", rollback),
      method("setNodeProperty", set_node_property),
  };
  return define_class(env, kTypeName, construct, properties);
}

}  // namespace tandrel::node
