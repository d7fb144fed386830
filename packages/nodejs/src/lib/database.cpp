// TandrelDB: opening a database, graph and storage methods, queries, analytics and
// introspection.

#include <memory>
#include <unordered_map>
#include <utility>

#include "db/core/shared_graph.h"
#include "db/query/analytics.h"
#include "db/query/hierarchy.h"
#include "db/query/pattern.h"
#include "db/query/subgraph.h"
#include "graph_ops.h"
#include "interchange.h"
#include "module.h"
#include "options.h"
#include "records.h"
#include "values.h"

namespace tandrel::node {

namespace {

// Passed both to define_class and to every unwrap here, so the class name and the name given when
// unwrapping cannot drift apart. The text about calling the constructor without `new` spells the
// name out again and has to follow a rename by hand.
constexpr const char* kTypeName = "TandrelDB";
constexpr const char* kClosedMessage = "The database is closed";

// --- open options (beyond the fixed configuration: all optional, all checked) ---

SyncMode sync_mode_option(napi_env env, napi_value value) {
  // Words are compared exactly, so "Full" or "groupcommit" matches nothing and ends in the error
  // below. A new mode needs an entry here and its word in that error text.
  static const std::pair<const char*, SyncMode> kModes[] = {
      {"full", SyncMode::Full},           {"normal", SyncMode::Normal}, {"checkpoint", SyncMode::Checkpoint},
      {"groupCommit", SyncMode::GroupCommit}, {"off", SyncMode::Off},
  };
  // The type is looked at first because a value that is not a string is refused rather than
  // converted: the number 1 skips the lookup and gets the same message as an unknown word.
  napi_valuetype type;
  check(env, napi_typeof(env, value, &type));
  if (type == napi_string) {
    std::string word = read_string(env, value);
    for (const auto& [name, mode] : kModes) {
      if (word == name) return mode;
    }
  }
  // Reached for a wrong type and for an unknown word alike. bad_option must not return, since no
  // return statement follows it.
  bad_option("Option `syncMode` must be one of \"full\", \"normal\", \"checkpoint\", \"groupCommit\", \"off\"");
}

// The fixed configuration, changed only by the options a caller gives explicitly.
Config read_open_options(napi_env env, napi_value options) {
  // Starts with the defaults of Config, so a key the caller leaves out keeps its default.
  Config config;
  // Each entry must match a known key exactly. With {cacheSize: 100, cachesize: 5} the first entry
  // is stored and the second fails the whole call, so a misspelt option is reported instead of
  // ignored. The half-filled config is a local and is dropped with the failure.
  for (const auto& [key, value] : option_entries(env, options)) {
    if (key == "syncMode") config.sync_mode = sync_mode_option(env, value);
    else if (key == "cacheSize") config.cache_size = positive_integer_option(env, value, key);
    else if (key == "checkpointThreshold") config.checkpoint_threshold = positive_integer_option(env, value, key);
    else if (key == "useMmap") config.use_mmap = boolean_option(env, value, key);
    else if (key == "checksums") config.checksum_enabled = boolean_option(env, value, key);
    else if (key == "maxResultEntries") config.max_result_entries = positive_integer_option(env, value, key);
    else if (key == "readonly") config.read_only = boolean_option(env, value, key);
    else bad_option("Unknown option `" + key + "`");
  }
  return config;
}

// --- method plumbing ---

template <std::size_t N, class F>
napi_value db_method(napi_env env, napi_callback_info info, F&& body) {
  // The common frame of the methods that take plain arguments: read N arguments, find the session
  // through `this`, enter the call, then run body with the engine handle. All of it sits inside
  // guard, so a failure in any step leaves by the same way. handle() runs before body, so on a
  // closed database the caller hears about the closing even when the arguments are wrong too.
  return guard(env, [&] {
    Call<N> call = read_call<N>(env, info);
    Session& session = *unwrap<DatabaseRecord>(env, call.self, kDatabaseTag, kTypeName).session;
    // Declared before handle() is called and alive until body has returned. handle() gives out a
    // reference to session.graph, not a hold of its own, so a close() that happens in the middle
    // of a call must not empty it; close() consults session.calls for that reason.
    SessionCall in_call(session);
    return body(call, session.handle());
  });
}

// Used by the six write methods of this class: add, delete, and set or remove a property. They all
// hand ops the engine handle with the second member left empty.
WriteTarget self_committing(const GraphHandle& handle) { return WriteTarget{handle, std::nullopt}; }

// Matches the lower-case words exactly. Both callers convert the word before they ask for the
// lock, so a wrong word fails without touching the engine. As in sync_mode_option, the failing
// call at the end must not return.
EdgeDirection direction_word(const std::string& word) {
  if (word == "outgoing") return EdgeDirection::Outgoing;
  if (word == "incoming") return EdgeDirection::Incoming;
  if (word == "both") return EdgeDirection::Both;
  fail(napi_invalid_arg, "direction must be 'incoming', 'outgoing', or 'both'");
}

// A call that holds the exclusive lock around one fallible engine operation and converts its
// value after the lock is released.
template <class Query, class Convert>
napi_value exclusive(napi_env env, const GraphHandle& handle, std::string_view prefix, Query&& query,
                     Convert&& convert) {
  // The decltype only works out the type that take yields; query does not run here. The optional
  // lets the result be declared outside the lock's block without needing a default constructor.
  std::optional<decltype(take(query(handle->db()), prefix))> result;
  {
    // take stays inside the block as well: when the query gives an error, take fails with the
    // prefix in front of it, and unwinding releases the lock.
    ExclusiveLock lock(handle->lock());
    result.emplace(take(query(handle->db()), prefix));
  }
  // Building JavaScript values for a large result does not keep other users of the engine waiting.
  // It also means the result has to own its data: a pointer or view into the engine could be stale
  // by now, because another holder of the lock may have changed the graph.
  return convert(*result);
}

// The counterpart of exclusive for reads that cannot fail, hence no prefix and no take. Query is
// given a const GraphDB, so a lambda that tries to call a modifying member under the shared lock
// does not compile.
template <class Query, class Convert>
napi_value shared(napi_env env, const GraphHandle& handle, Query&& query, Convert&& convert) {
  std::optional<decltype(query(static_cast<const db::GraphDB&>(handle->db())))> result;
  {
    SharedLock lock(handle->lock());
    result.emplace(query(static_cast<const db::GraphDB&>(handle->db())));
  }
  // Runs without the lock, so the same rule holds as in exclusive: the value must not point into
  // the engine.
  return convert(*result);
}

// --- constructor ---

napi_value construct(napi_env env, napi_callback_info info) {
  // An object made from native code gets no record here and none of the checks below; whoever made
  // it attaches the record. Returning null does not cancel the construction: `new` still yields
  // the fresh object.
  if (constructing_natively()) return nullptr;
  return guard(env, [&] {
    // Node-API reports a null new.target for a plain call. Without this test `TandrelDB("x.db")`
    // would go on to wrap a record onto whatever `this` happens to be.
    napi_value new_target = nullptr;
    check(env, napi_get_new_target(env, info, &new_target));
    if (new_target == nullptr) fail(napi_invalid_arg, "Class constructor TandrelDB cannot be invoked without 'new'");
    Call<2> call = read_call<2>(env, info);
    std::string path = read_string(env, call.arg(0));
    // The operating system would read the path only up to the NUL: "x\0.db" would open "x"
    // as the database and as its log at once.
    if (path.find('\0') != std::string::npos) fail(napi_invalid_arg, "Database path must not contain a NUL character");
    // Options are checked before the engine is opened, so a misspelt key or a bad value fails
    // before any database file is opened or created.
    Config config = read_open_options(env, call.arg(1));
    GraphHandle handle = take(db::open_shared_graph(path, config), "Failed to open database: ");
    // The session is a shared object of its own, apart from the record, because transactions and
    // query builders made from this database refer to the same one. Until the wrap succeeds the
    // unique_ptr owns the record, so a failure frees the record, the session and its hold on the
    // engine.
    auto record = std::make_unique<DatabaseRecord>(DatabaseRecord{std::make_shared<Session>()});
    record->session->graph = std::move(handle);
    check(env, wrap_record(env, call.self, record.get(), kDatabaseTag));
    // Only now does the JavaScript object own the record. Releasing before the check would leak it
    // when wrapping fails; not releasing would delete it while the object still points to it.
    record.release();
    return call.self;
  });
}

// --- graph and storage methods ---

// Called by the JavaScript addEdge, addNode and getNode (fields_call.h).
template <class F>
napi_value db_fields_method(napi_env env, napi_callback_info info, F&& body) {
  // Same steps and order as db_method, for the three methods registered with scripted_method. The
  // arguments arrive as a FieldsCall, and the record comes from that call instead of from
  // unwrapping `this`.
  return guard(env, [&] {
    FieldsCall call = FieldsCall::read(env, info);
    // record() gives an untyped pointer, so the cast is right only for a DatabaseRecord, which is
    // the type whose address record_of hands out.
    Session& session = *static_cast<DatabaseRecord*>(call.record(env))->session;
    SessionCall in_call(session);
    return body(call, session.handle());
  });
}

napi_value add_edge(napi_env env, napi_callback_info info) {
  return db_fields_method(env, info, [&](const FieldsCall& c, const GraphHandle& h) {
    return ops::add_edge(env, self_committing(h), c, kDatabaseWritePrefixes);
  });
}

napi_value add_node(napi_env env, napi_callback_info info) {
  return db_fields_method(env, info, [&](const FieldsCall& c, const GraphHandle& h) {
    return ops::add_node(env, self_committing(h), c, kDatabaseWritePrefixes);
  });
}

// Takes the database object as an argument, not as `this`, and exposes the address of its record,
// not a copy. It does not ask whether the database is closed: the add or get that later uses the
// record finds out through session.handle().
napi_value record_of(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<1> call = read_call<1>(env, info);
    return record_external(env, &unwrap<DatabaseRecord>(env, call.arg(0), kDatabaseTag, kTypeName));
  });
}

// The steps are ordered by what a failure would leave behind: the JavaScript object first, then
// the record, then the engine's transaction, and the link from the session last.
napi_value begin_transaction(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<0> call = read_call<0>(env, info);
    const SessionRef& session = unwrap<DatabaseRecord>(env, call.self, kDatabaseTag, kTypeName).session;
    SessionCall in_call(*session);
    const GraphHandle& h = session->handle();
    ModuleState& state = module_state(env);
    // The injected stage is cleared as it is read, so it spoils one call only. This comes after
    // handle(), so a call refused because the database is closed does not use it up.
    std::string injected = std::exchange(state.fail_next_transaction_stage, std::string());
    // The JavaScript object is made before the engine enters the transaction, so that failing
    // to make it leaves the engine untouched.
    if (injected == "instance") fail(napi_generic_failure, "Failed to create transaction object");
    napi_value object = new_native_instance(env, state.transaction_ctor, "TandrelTransaction");
    // Made before the transaction begins: from the moment the engine enters it, the record's
    // destructor is what ends it if anything below fails.
    auto record = std::make_unique<TransactionRecord>(session, 0);
    {
      // One lock covers allocating the id, entering the transaction and starting to record, so no
      // other user of the engine can write between those steps.
      ExclusiveLock lock(h->lock());
      db::GraphDB& db = h->db();
      TxId id = take(db.allocate_tx_id(), "Failed to allocate transaction ID: ");
      take(db.enter_transaction(id), "Failed to enter transaction: ");
      // Set only once enter_transaction has succeeded. If either take above fails, the record is
      // destroyed still carrying 0, not an id the engine never entered.
      record->id = id;
      db.start_recording();
    }
    // The "wrap" injection skips wrap_record and puts a failure status in its place. The engine
    // has entered the transaction by then, so the fail below unwinds through the record's
    // destructor just as after a real failure.
    napi_status status =
        injected == "wrap" ? napi_generic_failure : wrap_record(env, object, record.get(), kTransactionTag);
    if (status != napi_ok) fail(status, "Failed to create transaction object");
    // The session keeps a plain pointer while the JavaScript object owns the record. The pointer
    // is what lets close() find the unfinished transaction and roll it back.
    session->open_transaction = record.release();
    return object;
  });
}

// Like the other methods that only forward to ops, this takes no lock and converts no argument
// itself: ops receives the handle, the raw JavaScript values and the prefixes for error messages.
napi_value bfs_traversal(napi_env env, napi_callback_info info) {
  return db_method<2>(env, info, [&](Call<2>& c, const GraphHandle& h) {
    return ops::bfs_traversal(env, h, c.arg(0), c.arg(1), kDatabaseReadPrefixes);
  });
}

napi_value checkpoint(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    {
      // take is needed even though there is no value to return: it is what turns an engine error
      // into a failure of this call. The block ends the lock before the JavaScript result is made.
      ExclusiveLock lock(h->lock());
      take(h->db().checkpoint(), "Failed to checkpoint: ");
    }
    return js_undefined(env);
  });
}

napi_value count_edges_by_type(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    // Edge counting is given a mutable GraphDB and may return an error, so it goes through
    // exclusive, while the node counts below work on a const GraphDB and go through shared.
    return exclusive(
        env, h, "Failed to count edges by type: ", [](db::GraphDB& db) { return db::query::count_edges_by_type(db); },
        [&](const db::query::CountMap& counts) { return js_count_map(env, counts); });
  });
}

napi_value count_edges_with_type(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    // Read before the lock is requested, so a wrong argument never makes the call wait. The lambda
    // captures the string by reference, which holds because exclusive runs it before returning.
    std::string type = read_string(env, c.arg(0));
    return exclusive(
        env, h, "Failed to count edges with type: ",
        [&](db::GraphDB& db) { return db::query::count_edges_with_type(db, type); },
        [&](std::uint64_t count) { return js_id(env, count); });
  });
}

napi_value count_incoming_edges(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::count_incoming_edges(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

napi_value count_nodes_by_label(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    return shared(
        env, h, [](const db::GraphDB& db) { return db::query::count_nodes_by_label(db); },
        [&](const db::query::CountMap& counts) { return js_count_map(env, counts); });
  });
}

napi_value count_nodes_with_label(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    std::string label = read_string(env, c.arg(0));
    return shared(
        env, h, [&](const db::GraphDB& db) { return db::query::count_nodes_with_label(db, label); },
        [&](std::uint64_t count) { return js_id(env, count); });
  });
}

napi_value count_outgoing_edges(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::count_outgoing_edges(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

napi_value degree_distribution(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    // Only the degrees of the nodes are collected under the lock. Turning that list into the
    // distribution is left to js_degree_distribution, after the release.
    return exclusive(
        env, h, "Failed to get degree distribution: ",
        [](db::GraphDB& db) { return db::query::node_degrees(db); },
        [&](const std::vector<db::query::NodeDegrees>& d) { return js_degree_distribution(env, d); });
  });
}

napi_value delete_edge(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::delete_edge(env, self_committing(h), c.arg(0), kDatabaseWritePrefixes);
  });
}

napi_value delete_node(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::delete_node(env, self_committing(h), c.arg(0), kDatabaseWritePrefixes);
  });
}

napi_value extract_induced_subgraph(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    // The whole array is copied into native ids first, so no JavaScript value is read while the
    // engine is locked.
    std::vector<NodeId> ids = read_id_array(env, c.arg(0));
    return exclusive(
        env, h, "Failed to extract induced subgraph: ",
        [&](db::GraphDB& db) { return db::query::extract_induced_subgraph(db, ids); },
        [&](const db::query::Subgraph& s) { return js_subgraph(env, s); });
  });
}

napi_value extract_subgraph(napi_env env, napi_callback_info info) {
  return db_method<4>(env, info, [&](Call<4>& c, const GraphHandle& h) {
    std::vector<NodeId> starts = read_id_array(env, c.arg(0));
    std::uint64_t depth = read_u64(env, c.arg(1));
    std::optional<std::vector<std::string>> edge_types = read_optional_string_array(env, c.arg(2));
    std::optional<std::string> direction = read_optional_string(env, c.arg(3));
    // Without edge types there is no filter and the direction word is not consulted.
    std::optional<db::query::EdgeTypeFilter> filter;
    // With edge types ["CALLS"] and no direction the filter follows outgoing edges; with
    // "sideways" the call fails. Without edge types the same "sideways" passes unnoticed. An empty
    // array still counts as given and makes a filter that lists no types.
    if (edge_types) {
      filter = db::query::EdgeTypeFilter{*edge_types, direction ? direction_word(*direction) : EdgeDirection::Outgoing};
    }
    return exclusive(
        env, h, "Failed to extract subgraph: ",
        [&](db::GraphDB& db) { return db::query::extract_subgraph(db, starts, depth, filter); },
        [&](const db::query::Subgraph& s) { return js_subgraph(env, s); });
  });
}

napi_value find_ancestor_by_label(napi_env env, napi_callback_info info) {
  return db_method<3>(env, info, [&](Call<3>& c, const GraphHandle& h) {
    NodeId start = read_u64(env, c.arg(0));
    std::string label = read_string(env, c.arg(1));
    std::string edge_type = read_string(env, c.arg(2));
    // Finding no ancestor is a result and not an error: the empty optional goes to js_optional_id,
    // and the prefix is used only when the engine reports a failure.
    return exclusive(
        env, h, "Failed to find ancestor by label: ",
        [&](db::GraphDB& db) { return db::query::find_ancestor_by_label(db, start, label, edge_type); },
        [&](const std::optional<NodeId>& id) { return js_optional_id(env, id); });
  });
}

napi_value find_hubs(napi_env env, napi_callback_info info) {
  return db_method<2>(env, info, [&](Call<2>& c, const GraphHandle& h) {
    std::uint64_t min_degree = read_u64(env, c.arg(0));
    std::string word = read_string(env, c.arg(1));
    // Left unset because each branch below either assigns it or fails. The degree is read before
    // the word, so when both are wrong the degree is the one reported.
    db::query::DegreeType type;
    if (word == "in") type = db::query::DegreeType::In;
    else if (word == "out") type = db::query::DegreeType::Out;
    else if (word == "total") type = db::query::DegreeType::Total;
    else fail(napi_invalid_arg, "degree_type must be 'in', 'out', or 'total'");
    return exclusive(
        env, h, "Failed to find hubs: ", [&](db::GraphDB& db) { return db::query::find_hubs(db, min_degree, type); },
        [&](const std::vector<std::pair<NodeId, std::uint64_t>>& hubs) { return js_id_pairs(env, hubs, ResultShape::DegreeEntry); });
  });
}

napi_value find_isolated_nodes(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    return exclusive(
        env, h, "Failed to find isolated nodes: ", [](db::GraphDB& db) { return db::query::find_isolated_nodes(db); },
        [&](const std::vector<NodeId>& ids) { return js_ids(env, ids); });
  });
}

napi_value find_leaf_nodes(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    EdgeDirection direction = direction_word(read_string(env, c.arg(0)));
    return exclusive(
        env, h, "Failed to find leaf nodes: ",
        [&](db::GraphDB& db) { return db::query::find_leaf_nodes(db, direction); },
        [&](const std::vector<NodeId>& ids) { return js_ids(env, ids); });
  });
}

napi_value find_paths(napi_env env, napi_callback_info info) {
  return db_method<5>(env, info, [&](Call<5>& c, const GraphHandle& h) {
    NodeId start = read_u64(env, c.arg(0));
    NodeId end = read_u64(env, c.arg(1));
    std::uint64_t min_depth = read_u64(env, c.arg(2));
    std::uint64_t max_depth = read_u64(env, c.arg(3));
    std::optional<std::vector<std::string>> edge_types = read_optional_string_array(env, c.arg(4));
    // The depths are passed on as given; how the minimum relates to the maximum is not checked on
    // this side. Missing edge types stay an empty optional, which the engine can tell from an
    // empty list.
    return exclusive(
        env, h, "Failed to find paths: ",
        [&](db::GraphDB& db) { return db.find_paths(start, end, min_depth, max_depth, edge_types); },
        [&](const std::vector<std::vector<NodeId>>& paths) { return js_paths(env, paths); });
  });
}

napi_value flush(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    {
      ExclusiveLock lock(h->lock());
      take(h->db().flush(), "Failed to flush: ");
    }
    return js_undefined(env);
  });
}

napi_value get_all_node_ids_ordered(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) { return ops::get_all_node_ids_ordered(env, h); });
}

// The shared body of getAncestors and getDescendants. The flag picks both the engine call and the
// error prefix, so the two have to be changed together. It must be called from inside db_method,
// which has already refused a closed database and entered the session call.
napi_value hierarchy_walk(napi_env env, Call<3>& c, const GraphHandle& h, bool ancestors) {
  NodeId start = read_u64(env, c.arg(0));
  std::string edge_type = read_string(env, c.arg(1));
  // A missing depth is passed on as an empty optional, not replaced by a number here.
  std::optional<std::uint64_t> max_depth = read_optional_u64(env, c.arg(2));
  return exclusive(
      env, h, ancestors ? "Failed to get ancestors: " : "Failed to get descendants: ",
      [&](db::GraphDB& db) {
        return ancestors ? db::query::get_ancestors(db, start, edge_type, max_depth)
                         : db::query::get_descendants(db, start, edge_type, max_depth);
      },
      [&](const std::vector<NodeId>& ids) { return js_ids(env, ids); });
}

napi_value get_ancestors(napi_env env, napi_callback_info info) {
  return db_method<3>(env, info, [&](Call<3>& c, const GraphHandle& h) { return hierarchy_walk(env, c, h, true); });
}

napi_value get_average_degree(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    return exclusive(
        env, h, "Failed to get average degree: ", [](db::GraphDB& db) { return db::query::get_average_degree(db); },
        [&](double value) { return js_number(env, value); });
  });
}

napi_value get_containing_file(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    NodeId id = read_u64(env, c.arg(0));
    // The engine's value is a plain id, not an optional as in findAncestorByLabel. There is no
    // null result on this path: a failed lookup can only show as an error with the prefix.
    return exclusive(
        env, h, "Failed to get containing file: ",
        [&](db::GraphDB& db) { return db::query::get_containing_file(db, id); },
        [&](NodeId file) { return js_id(env, file); });
  });
}

napi_value get_density(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    // get_density returns a bare double with no error to unwrap, so exclusive() does not fit, and
    // its lock, compute, release, convert sequence is written out by hand.
    double density = 0;
    {
      ExclusiveLock lock(h->lock());
      density = db::query::get_density(h->db());
    }
    return js_number(env, density);
  });
}

napi_value get_descendants(napi_env env, napi_callback_info info) {
  return db_method<3>(env, info, [&](Call<3>& c, const GraphHandle& h) { return hierarchy_walk(env, c, h, false); });
}

napi_value get_edge(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info,
                      [&](Call<1>& c, const GraphHandle& h) { return ops::get_edge(env, h, c.arg(0), kDatabaseReadPrefixes); });
}

napi_value get_first_n_nodes(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) { return ops::get_first_n_nodes(env, h, c.arg(0)); });
}

napi_value get_first_node(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) { return ops::get_first_node(env, h); });
}

napi_value get_incoming_edges(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::get_incoming_edges(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

napi_value get_incoming_neighbors(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::get_incoming_neighbors(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

napi_value get_last_n_nodes(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) { return ops::get_last_n_nodes(env, h, c.arg(0)); });
}

napi_value get_last_node(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) { return ops::get_last_node(env, h); });
}

napi_value get_neighbors(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::get_neighbors(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

napi_value get_neighbors_three_hops(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::get_neighbors_three_hops(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

napi_value get_neighbors_two_hops(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::get_neighbors_two_hops(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

// Must stay on db_fields_method because it is registered with scripted_method below. A method that
// moves between scripted_method and method has to change its frame as well, since the two receive
// their arguments differently.
napi_value get_node(napi_env env, napi_callback_info info) {
  return db_fields_method(env, info, [&](const FieldsCall& c, const GraphHandle& h) {
    return ops::get_node(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

napi_value get_nodes_by_label(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::get_nodes_by_label(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

napi_value get_nodes_from(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) { return ops::get_nodes_from(env, h, c.arg(0)); });
}

napi_value get_nodes_in_range(napi_env env, napi_callback_info info) {
  return db_method<2>(env, info,
                      [&](Call<2>& c, const GraphHandle& h) { return ops::get_nodes_in_range(env, h, c.arg(0), c.arg(1)); });
}

napi_value get_nodes_to(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) { return ops::get_nodes_to(env, h, c.arg(0)); });
}

napi_value get_outgoing_edges(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    return ops::get_outgoing_edges(env, h, c.arg(0), kDatabaseReadPrefixes);
  });
}

napi_value get_total_edge_count(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    // The count is the size of the edge index, so no edge is loaded to obtain it.
    return shared(
        env, h, [](const db::GraphDB& db) { return static_cast<std::uint64_t>(db.edge_index().size()); },
        [&](std::uint64_t count) { return js_id(env, count); });
  });
}

napi_value get_total_node_count(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    return shared(
        env, h, [](const db::GraphDB& db) { return db::query::get_total_node_count(db); },
        [&](std::uint64_t count) { return js_id(env, count); });
  });
}

napi_value match_pattern(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    // Everything that needs JavaScript is read here. to_engine_pattern then works from raw alone,
    // without env, so no JavaScript value is touched while the lock is held.
    RawPattern raw = read_pattern(env, c.arg(0));
    std::vector<db::query::Match> matches;
    {
      ExclusiveLock lock(h->lock());
      db::query::Pattern pattern = to_engine_pattern(raw);
      matches = take(db::query::match_pattern(h->db(), pattern), "Failed to match pattern: ");
    }
    return js_matches(env, matches);
  });
}

// Written out instead of using db_method because the builder keeps the shared session, not just a
// handle for one call. No lock is taken, since nothing is read from the engine yet.
napi_value query(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<0> call = read_call<0>(env, info);
    const SessionRef& session = unwrap<DatabaseRecord>(env, call.self, kDatabaseTag, kTypeName).session;
    SessionCall in_call(*session);
    (void)session->handle();  // refuses a closed database
    napi_value object = new_native_instance(env, module_state(env).query_builder_ctor, "QueryBuilder");
    auto record = std::make_unique<QueryBuilderRecord>();
    // The builder shares the session, so it sees the same closed flag as the database object, and
    // the session outlives that object for as long as the builder exists.
    record->session = session;
    check(env, wrap_record(env, object, record.get(), kQueryBuilderTag));
    // Ownership passes to the JavaScript object only after the wrap has succeeded, as in
    // construct.
    record.release();
    return object;
  });
}

napi_value remove_node_property(napi_env env, napi_callback_info info) {
  return db_method<2>(env, info, [&](Call<2>& c, const GraphHandle& h) {
    return ops::remove_node_property(env, self_committing(h), c.arg(0), c.arg(1), kDatabaseWritePrefixes);
  });
}

napi_value set_node_property(napi_env env, napi_callback_info info) {
  return db_method<3>(env, info, [&](Call<3>& c, const GraphHandle& h) {
    return ops::set_node_property(env, self_committing(h), c.arg(0), c.arg(1), c.arg(2), kDatabaseWritePrefixes);
  });
}

napi_value shortest_path(napi_env env, napi_callback_info info) {
  return db_method<3>(env, info, [&](Call<3>& c, const GraphHandle& h) {
    NodeId start = read_u64(env, c.arg(0));
    NodeId end = read_u64(env, c.arg(1));
    std::optional<std::vector<std::string>> edge_types = read_optional_string_array(env, c.arg(2));
    // No path comes back as an empty optional and becomes null, so callers can tell it from an
    // engine error, which fails the call.
    return exclusive(
        env, h, "Failed to find shortest path: ",
        [&](db::GraphDB& db) { return db.shortest_path(start, end, edge_types); },
        [&](const std::optional<std::vector<NodeId>>& path) { return path ? js_ids(env, *path) : js_null(env); });
  });
}

// --- introspection ---

napi_value get_header(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    // The lambda's return type is deduced as a plain value, so the header is copied under the lock
    // and can be converted after it.
    return shared(
        env, h, [](const db::GraphDB& db) { return db.header(); },
        [&](const storage::Header& header) { return js_header(env, header); });
  });
}

napi_value verify_integrity(napi_env env, napi_callback_info info) {
  return db_method<1>(env, info, [&](Call<1>& c, const GraphHandle& h) {
    db::IntegrityOptions options = read_integrity_options(env, c.arg(0));
    // The report is the normal outcome and is returned to the caller; the prefix appears only when
    // verify_integrity itself returns an error.
    return exclusive(
        env, h, "Failed to verify integrity: ", [&](db::GraphDB& db) { return db.verify_integrity(options); },
        [&](const db::IntegrityReport& report) { return js_integrity_report(env, report); });
  });
}

napi_value get_metrics(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    return shared(
        env, h, [](const db::GraphDB& db) { return db.metrics_snapshot(); },
        [&](const db::PerformanceMetrics& metrics) { return js_metrics(env, metrics); });
  });
}

// --- property indexes ---

napi_value create_property_index(napi_env env, napi_callback_info info) {
  // Both strings are read before the lock, label first, so a bad argument leaves the indexes as
  // they were.
  return db_method<2>(env, info, [&](Call<2>& c, const GraphHandle& h) {
    std::string label = read_string(env, c.arg(0));
    std::string key = read_string(env, c.arg(1));
    {
      ExclusiveLock lock(h->lock());
      take(h->db().create_property_index(label, key), "Failed to create property index: ");
    }
    return js_undefined(env);
  });
}

napi_value drop_property_index(napi_env env, napi_callback_info info) {
  return db_method<2>(env, info, [&](Call<2>& c, const GraphHandle& h) {
    std::string label = read_string(env, c.arg(0));
    std::string key = read_string(env, c.arg(1));
    {
      ExclusiveLock lock(h->lock());
      take(h->db().drop_property_index(label, key), "Failed to drop property index: ");
    }
    return js_undefined(env);
  });
}

napi_value list_property_indexes(napi_env env, napi_callback_info info) {
  return db_method<0>(env, info, [&](Call<0>&, const GraphHandle& h) {
    return shared(
        env, h, [](const db::GraphDB& db) { return db.list_property_indexes(); },
        [&](const std::vector<db::PropertyIndexKey>& keys) { return js_property_index_list(env, keys); });
  });
}

// --- closing ---

// Lets this object's hold on the engine go: the engine closes its files (and frees the file
// lock) when no other database object of the process holds it. The open transaction begun
// here is rolled back first. Closing again does nothing.
napi_value close(napi_env env, napi_callback_info info) {
  // Does not go through db_method, whose call to handle() would make a second close fail instead
  // of doing nothing.
  return guard(env, [&] {
    Call<0> call = read_call<0>(env, info);
    Session& session = *unwrap<DatabaseRecord>(env, call.self, kDatabaseTag, kTypeName).session;
    if (session.closed) return js_undefined(env);
    // Starts as success, so having no open transaction counts the same as a clean rollback.
    Status rolled_back = ok_status();
    // The outcome is kept, not thrown at once: the steps below must happen even when the rollback
    // fails, or the object would stay open with its hold on the engine. It uses session.graph
    // directly, while that is still set.
    if (TransactionRecord* open = session.open_transaction) rolled_back = open->roll_back_if_open(session.graph);
    session.open_transaction = nullptr;
    session.closed = true;
    // A count other than zero means another method of this session is still running further up the
    // stack, for example one whose argument conversion ran JavaScript that called close(). That
    // method holds a reference to this graph, so it is not reset here. New calls are refused
    // already, because closed is set.
    if (session.calls == 0) session.graph.reset();
    // Closed all the same: the engine's copy of the unfinished transaction went with it, unless
    // another database object still holds the engine.
    if (!rolled_back) fail_engine("Failed to roll back the open transaction: ", rolled_back.error());
    return js_undefined(env);
  });
}

// --- test hook ---

// Makes the next beginTransaction fail when creating its object, either before the engine
// enters the transaction ("instance") or after ("wrap").
napi_value fail_next_transaction(napi_env env, napi_callback_info info) {
  // The stage is kept in the module state, not in a database object, so it hits the next
  // beginTransaction on whichever open database comes first. Setting it again replaces the earlier
  // stage.
  return guard(env, [&] {
    Call<1> call = read_call<1>(env, info);
    std::string stage = read_string(env, call.arg(0));
    // Checked here because beginTransaction compares against these two words only: any other would
    // be stored, consumed and have no effect, and a test would pass for the wrong reason.
    if (stage != "instance" && stage != "wrap") fail(napi_invalid_arg, "stage must be 'instance' or 'wrap'");
    module_state(env).fail_next_transaction_stage = stage;
    return js_undefined(env);
  });
}

// Goes through JavaScript's Symbol.for because that registry returns the same symbol for the same
// text, so a script can get hold of it by name. A symbol created directly would be unique and out
// of its reach.
napi_value symbol_for(napi_env env, const char* description) {
  napi_value global;
  napi_value symbol;
  napi_value symbol_for_fn;
  napi_value result;
  check(env, napi_get_global(env, &global));
  check(env, napi_get_named_property(env, global, "Symbol", &symbol));
  check(env, napi_get_named_property(env, symbol, "for", &symbol_for_fn));
  napi_value text = js_string(env, description);
  check(env, napi_call_function(env, symbol, symbol_for_fn, 1, &text, &result));
  return result;
}

}  // namespace

// The one place where a closed database is refused. It tests the flag and not the graph, because
// close() can leave the graph set while a call is running. The reference points into the session,
// so it is good only as long as the session lives and the graph is not reset.
const GraphHandle& Session::handle() const {
  if (closed) fail(napi_generic_failure, kClosedMessage);
  return graph;
}

napi_value define_database_class(napi_env env) {
  // The order of this list is part of what has to be kept: a new method goes after the first 54,
  // not in alphabetical place. Each scripted_method entry pairs its native function with
  // record_of, which supplies the record those calls carry.
  std::vector<napi_property_descriptor> properties = {
      scripted_method(env, ScriptedMethod::AddEdge, add_edge, record_of),
      scripted_method(env, ScriptedMethod::AddNode, add_node, record_of),
      method("beginTransaction", begin_transaction),
      method("bfsTraversal", bfs_traversal),
      method("checkpoint", checkpoint),
      method("countEdgesByType", count_edges_by_type),
      method("countEdgesWithType", count_edges_with_type),
      method("countIncomingEdges", count_incoming_edges),
      method("countNodesByLabel", count_nodes_by_label),
      method("countNodesWithLabel", count_nodes_with_label),
      method("countOutgoingEdges", count_outgoing_edges),
      method("degreeDistribution", degree_distribution),
      method("deleteEdge", delete_edge),
      method("deleteNode", delete_node),
      method("extractInducedSubgraph", extract_induced_subgraph),
      method("extractSubgraph", extract_subgraph),
      method("findAncestorByLabel", find_ancestor_by_label),
      method("findHubs", find_hubs),
      method("findIsolatedNodes", find_isolated_nodes),
      method("findLeafNodes", find_leaf_nodes),
      method("findPaths", find_paths),
      method("flush", flush),
      method("getAllNodeIdsOrdered", get_all_node_ids_ordered),
      method("getAncestors", get_ancestors),
      method("getAverageDegree", get_average_degree),
      method("getContainingFile", get_containing_file),
      method("getDensity", get_density),
      method("getDescendants", get_descendants),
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
      method("getTotalEdgeCount", get_total_edge_count),
      method("getTotalNodeCount", get_total_node_count),
      method("matchPattern", match_pattern),
      method("query", query),
      method("removeNodeProperty", remove_node_property),
      method("setNodeProperty", set_node_property),
      method("shortestPath", shortest_path),
      method("getHeader", get_header),
      method("verifyIntegrity", verify_integrity),
      method("getMetrics", get_metrics),
      // Beyond the first 54, so that their order stays a prefix.
      method("createPropertyIndex", create_property_index),
      method("dropPropertyIndex", drop_property_index),
      method("listPropertyIndexes", list_property_indexes),
  };
  // Added after the fixed list, with close behind them, so that the positions of the entries above
  // do not depend on how many interchange methods there are.
  for (const napi_property_descriptor& extra : interchange_methods()) properties.push_back(extra);
  properties.push_back(method("close", close));
  // Zeroed first because a descriptor names its property either by utf8name or by name. With
  // utf8name null, the symbol set below is used, and with no getter, setter or value the property
  // is a plain method.
  napi_property_descriptor hook{};
  hook.name = symbol_for(env, "tandrel.test.failNextTransaction");
  hook.method = fail_next_transaction;
  // napi_static puts the hook on the class itself and not on its instances, and without
  // napi_enumerable it stays out of key listings. The cast is needed because combining the enum
  // values with | gives an integer in C++.
  hook.attributes = static_cast<napi_property_attributes>(napi_static | napi_writable | napi_configurable);
  return define_class(env, kTypeName, construct, properties, {hook});
}

}  // namespace tandrel::node
