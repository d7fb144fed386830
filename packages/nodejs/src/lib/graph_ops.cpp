// Methods shared by TandrelDB and TandrelTransaction.

#include "graph_ops.h"

#include "values.h"

namespace tandrel::node {

// The texts are matched to the members of ReadPrefixes by position, so a swapped pair would still
// compile and put the wrong text on an error. Each ends in a colon and a space because the message
// is appended to it directly.
const ReadPrefixes kDatabaseReadPrefixes = {
    "Failed to get edge: ",
    "Failed to get node: ",
    "Failed to load edge: ",
    "Failed to get neighbors: ",
    "Failed to get incoming neighbors: ",
    "Failed to get two-hop neighbors: ",
    "Failed to get three-hop neighbors: ",
    "Failed to perform BFS traversal: ",
    "Failed to get nodes by label: ",
    "Failed to count outgoing edges: ",
    "Failed to count incoming edges: ",
};

// Same order as kDatabaseReadPrefixes. The methods below are handed one table or the other, so a
// new read needs its text at the same position in both.
const ReadPrefixes kTransactionReadPrefixes = {
    "Failed to get edge in transaction: ",
    "Failed to get node in transaction: ",
    "Failed to load edge in transaction: ",
    "Failed to get neighbors in transaction: ",
    "Failed to get incoming neighbors in transaction: ",
    "Failed to get two-hop neighbors in transaction: ",
    "Failed to get three-hop neighbors in transaction: ",
    "Failed to perform BFS traversal in transaction: ",
    "Failed to get nodes by label in transaction: ",
    "Failed to count outgoing edges in transaction: ",
    "Failed to count incoming edges in transaction: ",
};

// Read across the rows: node before edge for adding and deleting, then setting before removing a
// property. kTransactionWritePrefixes follows the same order.
const WritePrefixes kDatabaseWritePrefixes = {
    "Failed to add node: ",           "Failed to add edge: ",
    "Failed to delete node: ",        "Failed to delete edge: ",
    "Failed to set node property: ",  "Failed to remove node property: ",
};

// run_write also uses these for its own check, giving for instance "Failed to add node in
// transaction: the transaction is no longer active".
const WritePrefixes kTransactionWritePrefixes = {
    "Failed to add node in transaction: ",
    "Failed to add edge in transaction: ",
    "Failed to delete node in transaction: ",
    "Failed to delete edge in transaction: ",
    "Failed to set node property in transaction: ",
    "Failed to remove node property in transaction: ",
};

namespace {

// Runs one write under the exclusive lock: self-committing without a transaction, otherwise
// the `_internal` form, and only while the engine's active transaction is the caller's. A
// self-committing write in groupCommit mode waits for its log sync after the lock is released.
template <class SelfCommitting, class Internal>
auto run_write(const WriteTarget& target, std::string_view prefix, SelfCommitting&& self_committing,
               Internal&& internal) {
  if (!target.tx) {
    HeldMark mark(target.handle->lock());
    db::WriteAccess access(*target.handle);
    // The result is kept without being unwrapped until finish() has run, so finish() is also
    // reached when the write returned an error. If both fail, the failure of finish() is the one
    // reported.
    auto result = self_committing(access.db());
    take(access.finish(), prefix);
    return take(std::move(result), prefix);
  }
  // The lock is taken before the active transaction is compared and held until the write is done,
  // so the engine cannot move to another transaction between the check and the write.
  ExclusiveLock lock(target.handle->lock());
  db::GraphDB& db = target.handle->db();
  if (db.active_transaction() != target.tx) {
    fail(napi_generic_failure, std::string(prefix) + "the transaction is no longer active");
  }
  return take(internal(db), prefix);
}

// Collects edge ids by walking a linked list stored in the edges themselves: the node holds the
// first id for each direction, and each edge holds the next id for each direction. The same
// direction must choose both the head and the links. A missing node is an error, while a node
// without edges gives an empty list.
napi_value edge_chain(napi_env env, const GraphHandle& handle, napi_value node_arg, EdgeDirection direction,
                      const ReadPrefixes& prefixes) {
  // The number is kept as passed in, next to the converted id, so that the not-found message shows
  // what the caller wrote. For -1 the text is built from -1 and not from the saturated id.
  double requested = read_number(env, node_arg);
  NodeId id = saturate_u64(requested);
  std::vector<EdgeId> edges;
  {
    ExclusiveLock lock(handle->lock());
    db::GraphDB& db = handle->db();
    std::optional<Node> node = take(db.get_node(id), prefixes.get_node);
    if (!node) fail(napi_generic_failure, "Node " + format_js_number(requested) + " not found");
    EdgeId next = direction == EdgeDirection::Outgoing ? node->first_outgoing_edge_id : node->first_incoming_edge_id;
    // Id 0 marks the end of the chain. If the node's first edge is 9, edge 9 links to 4 and edge 4
    // links to 0, the result is 9 then 4. A load that fails on the way fails the whole call, and
    // the ids gathered so far are dropped.
    while (next != 0) {
      edges.push_back(next);
      Edge edge = take(db.load_edge(next), prefixes.load_edge);
      next = direction == EdgeDirection::Outgoing ? edge.next_outgoing_edge_id : edge.next_incoming_edge_id;
    }
  }
  // The JavaScript array is built after the block has released the lock, so other threads do not
  // wait for the conversion.
  return js_ids(env, edges);
}

// Common path for queries that map one node id to a list of ids and can fail. The argument is read
// before the lock is taken, `query` runs on the mutable database under the exclusive lock, and
// `take` unwraps its result with the caller's prefix.
template <class F>
napi_value id_list_query(napi_env env, const GraphHandle& handle, napi_value node_arg, std::string_view prefix,
                         F&& query) {
  NodeId id = read_u64(env, node_arg);
  std::vector<NodeId> ids;
  {
    ExclusiveLock lock(handle->lock());
    ids = take(query(handle->db(), id), prefix);
  }
  return js_ids(env, ids);
}

// Common path for queries that may run beside other readers. The database is passed as const, so a
// query can only call const members while the lock is merely shared. The result is a plain vector
// with no error to unwrap, hence no prefix parameter.
template <class F>
napi_value shared_ids(napi_env env, const GraphHandle& handle, F&& query) {
  std::vector<NodeId> ids;
  {
    SharedLock lock(handle->lock());
    ids = query(static_cast<const db::GraphDB&>(handle->db()));
  }
  return js_ids(env, ids);
}

}  // namespace

namespace ops {

// Labels are converted before properties, so when both are bad the labels' error is the one
// reported. Everything that needs JavaScript values is read here, before run_write takes the lock.
napi_value add_node(napi_env env, const WriteTarget& target, const FieldsCall& call, const WritePrefixes& prefixes) {
  std::vector<std::string> labels = read_string_array(env, call.arg(0));
  std::optional<RawProperties> raw = call.properties(env);
  // Called by whichever of the two lambdas runs, so the conversion to engine properties happens
  // under the lock. In a transaction it also comes after the active check, so an ended transaction
  // is reported before a conversion failure. Without raw properties the node keeps its default
  // ones.
  auto build = [&] {
    Node node;
    node.labels = labels;
    if (raw) node.properties = to_engine_properties(*raw);
    return node;
  };
  NodeId id = run_write(
      target, prefixes.add_node, [&](db::GraphDB& db) { return db.add_node(build()); },
      [&](db::GraphDB& db) { return db.add_node_internal(build()); });
  return js_id(env, id);
}

// The three arguments arrive in the order the script passes them: source, target, label. They are
// converted in that order and before the properties, which fixes which error is seen when several
// are bad.
napi_value add_edge(napi_env env, const WriteTarget& target, const FieldsCall& call, const WritePrefixes& prefixes) {
  NodeId source = read_u64(env, call.arg(0));
  NodeId destination = read_u64(env, call.arg(1));
  std::string label = read_string(env, call.arg(2));
  std::optional<RawProperties> raw = call.properties(env);
  // Works as in add_node: the edge is put together inside the write, from values that were already
  // read out of JavaScript.
  auto build = [&] {
    Edge edge;
    edge.source_node_id = source;
    edge.target_node_id = destination;
    edge.type_name = label;
    if (raw) edge.properties = to_engine_properties(*raw);
    return edge;
  };
  EdgeId id = run_write(
      target, prefixes.add_edge, [&](db::GraphDB& db) { return db.add_edge(build()); },
      [&](db::GraphDB& db) { return db.add_edge_internal(build()); });
  return js_id(env, id);
}

napi_value delete_node(napi_env env, const WriteTarget& target, napi_value node_arg, const WritePrefixes& prefixes) {
  NodeId id = read_u64(env, node_arg);
  // The value of the write is dropped, but a failure is not: run_write unwraps the result with the
  // prefix before it returns, so undefined is only returned after a successful write.
  run_write(
      target, prefixes.delete_node, [&](db::GraphDB& db) { return db.delete_node(id); },
      [&](db::GraphDB& db) { return db.delete_node_internal(id); });
  return js_undefined(env);
}

napi_value delete_edge(napi_env env, const WriteTarget& target, napi_value edge_arg, const WritePrefixes& prefixes) {
  EdgeId id = read_u64(env, edge_arg);
  // Exactly one of the two lambdas is called, depending on whether the target carries a
  // transaction; the `_internal` form leaves the commit to that transaction.
  run_write(
      target, prefixes.delete_edge, [&](db::GraphDB& db) { return db.delete_edge(id); },
      [&](db::GraphDB& db) { return db.delete_edge_internal(id); });
  return js_undefined(env);
}

napi_value set_node_property(napi_env env, const WriteTarget& target, napi_value node_arg, napi_value key_arg,
                             napi_value value_arg, const WritePrefixes& prefixes) {
  NodeId id = read_u64(env, node_arg);
  std::string key = read_string(env, key_arg);
  // The value is taken out of JavaScript into a raw form here and turned into an engine value only
  // inside the lambda, so no JavaScript value is touched under the lock.
  RawProperty raw = read_property_value(env, value_arg);
  run_write(
      target, prefixes.set_property,
      [&](db::GraphDB& db) { return db.set_node_property(id, key, to_engine_value(raw)); },
      [&](db::GraphDB& db) { return db.set_node_property_internal(id, key, to_engine_value(raw)); });
  return js_undefined(env);
}

napi_value remove_node_property(napi_env env, const WriteTarget& target, napi_value node_arg, napi_value key_arg,
                                const WritePrefixes& prefixes) {
  NodeId id = read_u64(env, node_arg);
  std::string key = read_string(env, key_arg);
  // The lambdas capture the id and key by reference, which works because run_write calls its
  // lambda before returning.
  run_write(
      target, prefixes.remove_property, [&](db::GraphDB& db) { return db.remove_node_property(id, key); },
      [&](db::GraphDB& db) { return db.remove_node_property_internal(id, key); });
  return js_undefined(env);
}

// The edge is filled under the lock and converted to JavaScript after it is released. There is no
// null answer as in get_node: an error from load_edge fails the call with the prefix.
napi_value get_edge(napi_env env, const GraphHandle& handle, napi_value edge_arg, const ReadPrefixes& prefixes) {
  EdgeId id = read_u64(env, edge_arg);
  Edge edge;
  {
    ExclusiveLock lock(handle->lock());
    edge = take(handle->db().load_edge(id), prefixes.get_edge);
  }
  return js_edge(env, edge);
}

napi_value get_node(napi_env env, const GraphHandle& handle, napi_value node_arg, const ReadPrefixes& prefixes) {
  ModuleState& state = module_state(env);
  NodeId id = read_u64(env, node_arg);
  // Put into the slots under the lock, or else copied out of the engine's node cache into this
  // instance's scratch node (whose strings and map nodes are reused) and converted after the
  // lock is released: converting may run JavaScript, which may call the database.
  Node& node = state.node_scratch;
  // Decided under the lock and needed after it, since `cached` points into the engine and must not
  // be used once the lock is gone.
  bool in_slots = false;
  {
    ExclusiveLock lock(handle->lock());
    const Node* cached = take(handle->db().get_node_ref(id), prefixes.get_node);
    // The script's getNode returns any answer whose typeof is 'object' unchanged, and null is one
    // of those, so a missing node reaches the caller as null. The early return releases the lock.
    if (cached == nullptr) return js_null(env);
    in_slots = fill_node_slots(state, *cached);
    if (!in_slots) node = *cached;
  }
  // The two results take different paths in the script. The slot path answers with text or
  // undefined, which makes the script build the node from the slots at once, before another call
  // can refill them; js_node answers with a finished object, which is passed on as it is.
  return in_slots ? node_slot_publish(env, state) : js_node(env, node);
}

// Gives edge ids, not edges, in chain order, and fails for a node that does not exist.
napi_value get_outgoing_edges(napi_env env, const GraphHandle& handle, napi_value node_arg,
                              const ReadPrefixes& prefixes) {
  return edge_chain(env, handle, node_arg, EdgeDirection::Outgoing, prefixes);
}

// Same walk as get_outgoing_edges, but over the incoming head and links, so the order is that of
// the incoming chain.
napi_value get_incoming_edges(napi_env env, const GraphHandle& handle, napi_value node_arg,
                              const ReadPrefixes& prefixes) {
  return edge_chain(env, handle, node_arg, EdgeDirection::Incoming, prefixes);
}

// The lambda only picks the engine call; reading the id, locking and adding the prefix to an error
// are left to id_list_query, as in the other neighbor queries below.
napi_value get_neighbors(napi_env env, const GraphHandle& handle, napi_value node_arg, const ReadPrefixes& prefixes) {
  return id_list_query(env, handle, node_arg, prefixes.neighbors,
                       [](db::GraphDB& db, NodeId id) { return db.get_neighbors(id); });
}

napi_value get_incoming_neighbors(napi_env env, const GraphHandle& handle, napi_value node_arg,
                                  const ReadPrefixes& prefixes) {
  return id_list_query(env, handle, node_arg, prefixes.incoming_neighbors,
                       [](db::GraphDB& db, NodeId id) { return db.get_incoming_neighbors(id); });
}

napi_value get_neighbors_two_hops(napi_env env, const GraphHandle& handle, napi_value node_arg,
                                  const ReadPrefixes& prefixes) {
  return id_list_query(env, handle, node_arg, prefixes.two_hops,
                       [](db::GraphDB& db, NodeId id) { return db.get_neighbors_two_hops(id); });
}

napi_value get_neighbors_three_hops(napi_env env, const GraphHandle& handle, napi_value node_arg,
                                    const ReadPrefixes& prefixes) {
  return id_list_query(env, handle, node_arg, prefixes.three_hops,
                       [](db::GraphDB& db, NodeId id) { return db.get_neighbors_three_hops(id); });
}

// Both numbers are read before the lock, the start first, so a bad start is reported ahead of a
// bad depth. The depth limit goes to the engine unchanged, and the id and number pairs are
// converted once the lock is released.
napi_value bfs_traversal(napi_env env, const GraphHandle& handle, napi_value start_arg, napi_value depth_arg,
                         const ReadPrefixes& prefixes) {
  NodeId start = read_u64(env, start_arg);
  std::uint64_t max_depth = read_u64(env, depth_arg);
  std::vector<std::pair<NodeId, std::uint64_t>> visits;
  {
    ExclusiveLock lock(handle->lock());
    visits = take(handle->db().bfs_traversal(start, max_depth), prefixes.bfs);
  }
  return js_id_pairs(env, visits, ResultShape::BfsResult);
}

// The engine call goes through the mutable database under the exclusive lock, so this does not use
// shared_ids. It returns plain ids, so there is no result to unwrap.
napi_value get_nodes_by_label(napi_env env, const GraphHandle& handle, napi_value label_arg,
                              const ReadPrefixes&) {
  std::string label = read_string(env, label_arg);
  std::vector<NodeId> ids;
  {
    ExclusiveLock lock(handle->lock());
    ids = handle->db().get_nodes_by_label(label);
  }
  return js_ids(env, ids);
}

// The count goes through js_id, so it reaches JavaScript in the same number form as an id.
napi_value count_outgoing_edges(napi_env env, const GraphHandle& handle, napi_value node_arg,
                                const ReadPrefixes& prefixes) {
  NodeId id = read_u64(env, node_arg);
  std::uint64_t count = 0;
  {
    ExclusiveLock lock(handle->lock());
    count = take(handle->db().count_outgoing_edges(id), prefixes.count_outgoing);
  }
  return js_id(env, count);
}

napi_value count_incoming_edges(napi_env env, const GraphHandle& handle, napi_value node_arg,
                                const ReadPrefixes& prefixes) {
  NodeId id = read_u64(env, node_arg);
  std::uint64_t count = 0;
  {
    ExclusiveLock lock(handle->lock());
    count = take(handle->db().count_incoming_edges(id), prefixes.count_incoming);
  }
  return js_id(env, count);
}

// The bounds are passed on in the order given and are not compared here, so what a start above the
// end yields is up to the engine.
napi_value get_nodes_in_range(napi_env env, const GraphHandle& handle, napi_value start_arg, napi_value end_arg) {
  NodeId start = read_u64(env, start_arg);
  NodeId end = read_u64(env, end_arg);
  return shared_ids(env, handle, [&](const db::GraphDB& db) { return db.get_nodes_in_range(start, end); });
}

napi_value get_nodes_from(napi_env env, const GraphHandle& handle, napi_value start_arg) {
  NodeId start = read_u64(env, start_arg);
  return shared_ids(env, handle, [&](const db::GraphDB& db) { return db.get_nodes_from(start); });
}

napi_value get_nodes_to(napi_env env, const GraphHandle& handle, napi_value end_arg) {
  NodeId end = read_u64(env, end_arg);
  return shared_ids(env, handle, [&](const db::GraphDB& db) { return db.get_nodes_to(end); });
}

// Takes the shared lock itself because shared_ids handles only lists. The optional is carried out
// of the lock and js_optional_id converts it, including the case where there is no node.
napi_value get_first_node(napi_env env, const GraphHandle& handle) {
  std::optional<NodeId> id;
  {
    SharedLock lock(handle->lock());
    id = static_cast<const db::GraphDB&>(handle->db()).get_first_node();
  }
  return js_optional_id(env, id);
}

// Mirrors get_first_node, with the same shared lock and const access.
napi_value get_last_node(napi_env env, const GraphHandle& handle) {
  std::optional<NodeId> id;
  {
    SharedLock lock(handle->lock());
    id = static_cast<const db::GraphDB&>(handle->db()).get_last_node();
  }
  return js_optional_id(env, id);
}

// n is not limited here; the engine receives whatever read_u64 made of the argument.
napi_value get_first_n_nodes(napi_env env, const GraphHandle& handle, napi_value n_arg) {
  std::uint64_t n = read_u64(env, n_arg);
  return shared_ids(env, handle, [&](const db::GraphDB& db) { return db.get_first_n_nodes(n); });
}

napi_value get_last_n_nodes(napi_env env, const GraphHandle& handle, napi_value n_arg) {
  std::uint64_t n = read_u64(env, n_arg);
  return shared_ids(env, handle, [&](const db::GraphDB& db) { return db.get_last_n_nodes(n); });
}

// Takes no argument from JavaScript, so the lambda captures nothing. All ids are copied into one
// vector under the shared lock before the array is made, so memory use grows with the number of
// nodes.
napi_value get_all_node_ids_ordered(napi_env env, const GraphHandle& handle) {
  return shared_ids(env, handle, [](const db::GraphDB& db) { return db.get_all_node_ids_ordered(); });
}

}  // namespace ops

}  // namespace tandrel::node
