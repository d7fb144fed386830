#pragma once
// Conversion of values between JavaScript and the engine. Reading (JavaScript -> native
// records) happens before the engine lock is taken and may run JavaScript (getters, proxies);
// converting native records into engine values is plain C++ and happens under the lock.
// Writing results happens after the lock is released.

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/core/graphdb.h"
#include "db/query/analytics.h"
#include "db/query/builder.h"
#include "db/query/pattern.h"
#include "db/query/subgraph.h"
#include "model.h"
#include "module.h"
#include "storage/header.h"

namespace tandrel::node {

// --- scalars and arrays (calling conventions) -------------------------------------------------

bool is_nullish(napi_env env, napi_value value);
double read_number(napi_env env, napi_value value);
// NaN and negatives give 0, values not below 2^64 give the largest value, others truncate.
std::uint64_t saturate_u64(double value);
std::uint64_t read_u64(napi_env env, napi_value value);
std::string read_string(napi_env env, napi_value value);
bool read_bool(napi_env env, napi_value value);
std::vector<std::uint64_t> read_id_array(napi_env env, napi_value value);
std::vector<std::string> read_string_array(napi_env env, napi_value value);

std::optional<std::uint64_t> read_optional_u64(napi_env env, napi_value value);
std::optional<std::string> read_optional_string(napi_env env, napi_value value);
std::optional<std::vector<std::string>> read_optional_string_array(napi_env env, napi_value value);

// Plain decimal, fewest digits that identify the double, never an exponent ("42", "1.5",
// "NaN", "inf", "-0").
std::string format_js_number(double value);

// --- inbound shapes ---------------------------------------------------------------------------

// A JSON-like value as read from JavaScript, before the property type gives it a meaning.
struct GenericValue {
  // Bytes: a Uint8Array (a Buffer among them), whose contents are `bytes`.
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, List, Map, Bytes };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::vector<GenericValue> list;
  // A map as parallel key and value lists (a pair would need GenericValue complete here).
  std::vector<std::string> map_keys;
  std::vector<GenericValue> map_values;
};

// A `TandrelPropertyValue` as read: the type text and the generic value.
struct RawProperty {
  std::string type;
  GenericValue value;
};
using RawProperties = std::vector<std::pair<std::string, RawProperty>>;

struct RawBound {
  RawProperty value;
  bool inclusive = false;
};
struct RawRangeFilter {
  std::string key;
  std::optional<RawBound> min;
  std::optional<RawBound> max;
};
struct RawFilters {
  std::optional<RawProperties> equals;
  std::optional<RawProperties> not_equals;
  std::optional<std::vector<RawRangeFilter>> ranges;
};
struct RawNodePattern {
  std::string var_name;
  std::optional<std::vector<std::string>> labels;
  std::optional<RawFilters> properties;
};
struct RawEdgePattern {
  std::string from_var;
  std::string to_var;
  std::optional<std::vector<std::string>> types;
  std::optional<RawFilters> properties;
  std::string direction;
};
struct RawPattern {
  std::vector<RawNodePattern> nodes;
  std::vector<RawEdgePattern> edges;
};

RawProperty read_property_value(napi_env env, napi_value value);
// A `TandrelPropertyValue` whose `type` and `value` fields were read already (in JavaScript,
// fields_call.cpp): the same checks and failures as reading them from the object.
RawProperty read_property_value_fields(napi_env env, napi_value type, napi_value value);
RawProperties read_properties(napi_env env, napi_value value);

// Collects a properties object's entries key by key, refusing a key whose UTF-8 text an
// earlier key already read as.
class PropertyReader {
 public:
  explicit PropertyReader(std::size_t expected) : small_(expected <= kSmallCount) { out_.reserve(expected); }
  // Objects with more keys than this get a handle scope per key, so that reading a huge one
  // holds a bounded number of handles; below it the few handles stay in the caller's scope.
  // The same bound picks a plain scan over the keys read so far for the duplicate check.
  static constexpr std::size_t kSmallCount = 16;
  bool small() const { return small_; }
  void add_key(std::string key);
  // The value of the key added last.
  void add_value(RawProperty property);
  RawProperties take() && { return std::move(out_); }

 private:
  bool small_;
  RawProperties out_;
  std::set<std::string> seen_;
  std::string pending_key_;
};

RawPattern read_pattern(napi_env env, napi_value value);
db::IntegrityOptions read_integrity_options(napi_env env, napi_value value);

// Conversions into engine values; failures have code InvalidArg and no prefix.
PropertyValue to_engine_value(const RawProperty& raw);
Properties to_engine_properties(const RawProperties& raw);
db::query::Pattern to_engine_pattern(const RawPattern& raw);

// --- outbound shapes --------------------------------------------------------------------------

// Compiles the factories of the fixed result shapes (node, edge, property value, ...): an object
// literal built in JavaScript costs a fraction of setting its keys one by one from native code,
// and gets the same own, writable, enumerable, configurable data properties in the same order.
void install_shape_factories(napi_env env, ModuleState& state);

napi_value js_undefined(napi_env env);
napi_value js_null(napi_env env);
napi_value js_bool(napi_env env, bool value);
napi_value js_number(napi_env env, double value);
napi_value js_id(napi_env env, std::uint64_t value);
napi_value js_string(napi_env env, std::string_view text);
napi_value js_ids(napi_env env, const std::vector<std::uint64_t>& ids);
napi_value js_paths(napi_env env, const std::vector<std::vector<NodeId>>& paths);
napi_value js_optional_id(napi_env env, const std::optional<std::uint64_t>& id);
napi_value js_node(napi_env env, const Node& node);
// Stages `node` for getNode's slots (NodeSlots) when it has one label and at most
// NodeSlots::kMaxProperties properties, none of them bytes, and its label and keys are shared
// keys already; returns false otherwise. Calls no JavaScript.
bool fill_node_slots(ModuleState& state, const Node& node);
// Hands the last fill_node_slots result to JavaScript: copies it into the shared array and
// returns the joined text of its string values, or undefined.
napi_value node_slot_publish(napi_env env, ModuleState& state);
napi_value js_edge(napi_env env, const Edge& edge);
napi_value js_nodes(napi_env env, const std::vector<Node>& nodes);
napi_value js_count_map(napi_env env, const db::query::CountMap& counts);
// (node id, number) pairs as BfsResult or DegreeEntry objects.
napi_value js_id_pairs(napi_env env, const std::vector<std::pair<NodeId, std::uint64_t>>& pairs,
                       ResultShape shape);
// Entries in ascending node id order (the engine's maps have no order of their own to keep).
napi_value js_degree_distribution(napi_env env, const std::vector<db::query::NodeDegrees>& degrees);
napi_value js_subgraph(napi_env env, const db::query::Subgraph& subgraph);
napi_value js_matches(napi_env env, const std::vector<db::query::Match>& matches);
napi_value js_query_result(napi_env env, const db::query::QueryResult& result);
napi_value js_header(napi_env env, const storage::Header& header);
napi_value js_metrics(napi_env env, const db::PerformanceMetrics& metrics);
napi_value js_integrity_report(napi_env env, const db::IntegrityReport& report);
napi_value js_property_index_list(napi_env env, const std::vector<db::PropertyIndexKey>& keys);

}  // namespace tandrel::node
