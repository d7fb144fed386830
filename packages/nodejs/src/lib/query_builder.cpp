// QueryBuilder: a query described by chained calls in the binding's own record and run
// through the engine's query builder on `getIds` / `getNodes`.

#include "db/query/builder.h"
#include "module.h"
#include "records.h"
#include "values.h"

namespace tandrel::node {

namespace {

// Only the type name handed to unwrap; JavaScript sees the class as QueryBuilder.
constexpr const char* kTypeName = "JsQueryBuilder";

// Common path of the methods: read N arguments, unwrap the record, enter the session, refuse a
// closed database, then run the body. It all happens inside guard, so a throw at any step reaches
// JavaScript as an error.
template <std::size_t N, class F>
napi_value builder_method(napi_env env, napi_callback_info info, F&& body) {
  return guard(env, [&] {
    Call<N> call = read_call<N>(env, info);
    QueryBuilderRecord& record = unwrap<QueryBuilderRecord>(env, call.self, kQueryBuilderTag, kTypeName);
    // Entered before the body reads arguments, since a getter there may call close(); the engine
    // behind `handle` then stays until this scope ends.
    SessionCall in_call(*record.session);
    // The setters need no engine, but a builder of a closed database could never run: they
    // refuse too, where the mistake is made.
    const GraphHandle& handle = record.session->handle();
    return body(call, record, handle);
  });
}

// Builds a fresh engine query from the record under the exclusive lock and runs it; the record
// itself is left as it was, so the builder can run again.
template <class Run>
auto execute(QueryBuilderRecord& record, const GraphHandle& handle, Run&& run) {
  // Declared before `query`, so the query is destroyed while the lock is still held. The lock ends
  // with this function, and callers convert the returned result to JavaScript values without it.
  ExclusiveLock lock(handle->lock());
  if (!record.start) fail(napi_generic_failure, "No start specification provided");
  db::query::QueryBuilder query(handle->db());
  // Exactly one start kind is set. The last branch is StartProperty, whose value is always passed
  // as a string: "42" is looked up as text, not as a number.
  std::visit(
      [&](const auto& start) {
        using T = std::decay_t<decltype(start)>;
        if constexpr (std::is_same_v<T, QueryBuilderRecord::StartIds>) {
          query.start_from(start.ids);
        } else if constexpr (std::is_same_v<T, QueryBuilderRecord::StartLabel>) {
          query.start_from_label(start.label);
        } else {
          query.start_from_property(start.label, start.key, PropertyValue::String(start.value));
        }
      },
      *record.start);
  if (record.traversal) {
    const std::string& word = record.traversal->direction;
    // The match is exact: "both" and "incoming" select their directions, and any other word,
    // "outgoing" included, gives Outgoing.
    EdgeDirection direction = word == "both"       ? EdgeDirection::Both
                              : word == "incoming" ? EdgeDirection::Incoming
                                                   : EdgeDirection::Outgoing;
    query.traverse(record.traversal->edge_types, direction, record.traversal->depth);
  }
  // Tests presence, not value, so a limit of 0 is still passed on.
  if (record.limit) query.limit(*record.limit);
  return take(run(query), "Query execution failed: ");
}

napi_value get_ids(napi_env env, napi_callback_info info) {
  return builder_method<0>(env, info, [&](Call<0>&, QueryBuilderRecord& r, const GraphHandle& h) {
    db::query::QueryResult result = execute(r, h, [](const db::query::QueryBuilder& q) { return q.get_ids_without_nodes(); });
    return js_query_result(env, result);
  });
}

napi_value get_nodes(napi_env env, napi_callback_info info) {
  return builder_method<0>(env, info, [&](Call<0>&, QueryBuilderRecord& r, const GraphHandle& h) {
    std::vector<Node> nodes = execute(r, h, [](const db::query::QueryBuilder& q) { return q.get_nodes(); });
    return js_nodes(env, nodes);
  });
}

// Returns the receiver so that calls chain, as the other setters do. A failed read throws before
// the assignment and keeps the earlier limit.
napi_value limit(napi_env env, napi_callback_info info) {
  return builder_method<1>(env, info, [&](Call<1>& c, QueryBuilderRecord& r, const GraphHandle&) {
    r.limit = read_u64(env, c.arg(0));
    return c.self;
  });
}

// The three start methods share one slot, so the last call wins: startFromLabel("A") followed by
// startFrom([1]) starts from id 1 alone.
napi_value start_from(napi_env env, napi_callback_info info) {
  return builder_method<1>(env, info, [&](Call<1>& c, QueryBuilderRecord& r, const GraphHandle&) {
    r.start = QueryBuilderRecord::StartIds{read_id_array(env, c.arg(0))};
    return c.self;
  });
}

napi_value start_from_label(napi_env env, napi_callback_info info) {
  return builder_method<1>(env, info, [&](Call<1>& c, QueryBuilderRecord& r, const GraphHandle&) {
    r.start = QueryBuilderRecord::StartLabel{read_string(env, c.arg(0))};
    return c.self;
  });
}

// All three strings are read before the record changes, so a bad third argument leaves the
// previous start in place.
napi_value start_from_property(napi_env env, napi_callback_info info) {
  return builder_method<3>(env, info, [&](Call<3>& c, QueryBuilderRecord& r, const GraphHandle&) {
    std::string label = read_string(env, c.arg(0));
    std::string key = read_string(env, c.arg(1));
    std::string value = read_string(env, c.arg(2));
    r.start = QueryBuilderRecord::StartProperty{std::move(label), std::move(key), std::move(value)};
    return c.self;
  });
}

// Holds a single traversal: a second call replaces the first instead of adding another step. The
// direction word is stored as given and interpreted only when the query runs.
napi_value traverse(napi_env env, napi_callback_info info) {
  return builder_method<3>(env, info, [&](Call<3>& c, QueryBuilderRecord& r, const GraphHandle&) {
    std::vector<std::string> edge_types = read_string_array(env, c.arg(0));
    std::string direction = read_string(env, c.arg(1));
    std::uint64_t depth = read_u64(env, c.arg(2));
    r.traversal = QueryBuilderRecord::Traversal{std::move(edge_types), std::move(direction), depth};
    return c.self;
  });
}

// During native construction it returns at once, leaving the new object without a record; a `new`
// from JavaScript is refused.
napi_value construct(napi_env env, napi_callback_info) {
  if (constructing_natively()) return nullptr;
  return refuse_construction(env);
}

}  // namespace

napi_value define_query_builder_class(napi_env env) {
  const std::vector<napi_property_descriptor> properties = {
      method("getIds", get_ids),
      method("getNodes", get_nodes),
      method("limit", limit),
      method("startFrom", start_from),
      method("startFromLabel", start_from_label),
      method("startFromProperty", start_from_property),
      method("traverse", traverse),
  };
  return define_class(env, "QueryBuilder", construct, properties);
}

}  // namespace tandrel::node
