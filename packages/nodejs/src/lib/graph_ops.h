#pragma once
// The methods that TandrelDB and TandrelTransaction share: the same argument reading, lock
// mode and result shape, with per-class failure prefixes. Writes run self-committing on the
// database object and as `_internal` operations inside the transaction object's transaction.

#include <node_api.h>

#include <optional>
#include <string_view>

#include "fields_call.h"
#include "model.h"
#include "module.h"

namespace tandrel::node {

struct ReadPrefixes {
  std::string_view get_edge;
  std::string_view get_node;
  std::string_view load_edge;
  std::string_view neighbors;
  std::string_view incoming_neighbors;
  std::string_view two_hops;
  std::string_view three_hops;
  std::string_view bfs;
  std::string_view nodes_by_label;
  std::string_view count_outgoing;
  std::string_view count_incoming;
};

struct WritePrefixes {
  std::string_view add_node;
  std::string_view add_edge;
  std::string_view delete_node;
  std::string_view delete_edge;
  std::string_view set_property;
  std::string_view remove_property;
};

extern const ReadPrefixes kDatabaseReadPrefixes;
extern const ReadPrefixes kTransactionReadPrefixes;
extern const WritePrefixes kDatabaseWritePrefixes;
extern const WritePrefixes kTransactionWritePrefixes;

// Where a write goes: `tx` absent for the database object's self-committing writes; present
// for a transaction object, whose writes run only while the engine's active transaction is
// still `tx`.
struct WriteTarget {
  const GraphHandle& handle;
  std::optional<TxId> tx;
};

namespace ops {

// (labels) and (source, target, label), with the properties' fields (fields_call.h).
napi_value add_node(napi_env env, const WriteTarget& target, const FieldsCall& call, const WritePrefixes& prefixes);
napi_value add_edge(napi_env env, const WriteTarget& target, const FieldsCall& call, const WritePrefixes& prefixes);
napi_value delete_node(napi_env env, const WriteTarget& target, napi_value node_id, const WritePrefixes& prefixes);
napi_value delete_edge(napi_env env, const WriteTarget& target, napi_value edge_id, const WritePrefixes& prefixes);
napi_value set_node_property(napi_env env, const WriteTarget& target, napi_value node_id, napi_value key,
                             napi_value value, const WritePrefixes& prefixes);
napi_value remove_node_property(napi_env env, const WriteTarget& target, napi_value node_id, napi_value key,
                                const WritePrefixes& prefixes);

napi_value get_edge(napi_env env, const GraphHandle& handle, napi_value edge_id, const ReadPrefixes& prefixes);
// For getNode's JavaScript half: null for no node; otherwise either the converted node, or
// the node in the slots (NodeSlots) and, as the result, the text of its string values or
// undefined. An object (or null) is the answer itself; anything else says "read the slots".
napi_value get_node(napi_env env, const GraphHandle& handle, napi_value node_id, const ReadPrefixes& prefixes);
napi_value get_outgoing_edges(napi_env env, const GraphHandle& handle, napi_value node_id,
                              const ReadPrefixes& prefixes);
napi_value get_incoming_edges(napi_env env, const GraphHandle& handle, napi_value node_id,
                              const ReadPrefixes& prefixes);
napi_value get_neighbors(napi_env env, const GraphHandle& handle, napi_value node_id, const ReadPrefixes& prefixes);
napi_value get_incoming_neighbors(napi_env env, const GraphHandle& handle, napi_value node_id,
                                  const ReadPrefixes& prefixes);
napi_value get_neighbors_two_hops(napi_env env, const GraphHandle& handle, napi_value node_id,
                                  const ReadPrefixes& prefixes);
napi_value get_neighbors_three_hops(napi_env env, const GraphHandle& handle, napi_value node_id,
                                    const ReadPrefixes& prefixes);
napi_value bfs_traversal(napi_env env, const GraphHandle& handle, napi_value start, napi_value max_depth,
                         const ReadPrefixes& prefixes);
napi_value get_nodes_by_label(napi_env env, const GraphHandle& handle, napi_value label, const ReadPrefixes& prefixes);
napi_value count_outgoing_edges(napi_env env, const GraphHandle& handle, napi_value node_id,
                                const ReadPrefixes& prefixes);
napi_value count_incoming_edges(napi_env env, const GraphHandle& handle, napi_value node_id,
                                const ReadPrefixes& prefixes);

// Index-only reads under the shared lock; they cannot fail in the engine.
napi_value get_nodes_in_range(napi_env env, const GraphHandle& handle, napi_value start, napi_value end);
napi_value get_nodes_from(napi_env env, const GraphHandle& handle, napi_value start);
napi_value get_nodes_to(napi_env env, const GraphHandle& handle, napi_value end);
napi_value get_first_node(napi_env env, const GraphHandle& handle);
napi_value get_last_node(napi_env env, const GraphHandle& handle);
napi_value get_first_n_nodes(napi_env env, const GraphHandle& handle, napi_value n);
napi_value get_last_n_nodes(napi_env env, const GraphHandle& handle, napi_value n);
napi_value get_all_node_ids_ordered(napi_env env, const GraphHandle& handle);

}  // namespace ops

}  // namespace tandrel::node
