// Reading JavaScript arguments into native records, converting those into engine values, and
// writing engine results back as JavaScript values.

#include "values.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <set>
#include <system_error>
#include <type_traits>

namespace tandrel::node {

namespace {

// Generic values deeper than this are refused: conversion is recursive, and a value built to
// be deep must not exhaust the native stack.
constexpr std::size_t kMaxValueDepth = 64;
// No stored value comes near this many elements (a record holds under 8 KiB), and the cap keeps
// a value whose arrays share sub-arrays from being read once per path through it.
constexpr std::size_t kMaxValueElements = 1 << 20;

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type;
  check(env, napi_typeof(env, value, &type));
  return type;
}

const char* type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

[[noreturn]] void fail_type(napi_env env, napi_status status, const char* expected, napi_value value) {
  napi_valuetype type;
  const char* received = napi_typeof(env, value, &type) == napi_ok ? type_name(type) : "unknown";
  fail(status, std::string("Expected ") + expected + ", received " + received);
}

bool is_undefined(napi_env env, napi_value value) { return type_of(env, value) == napi_undefined; }

template <class F>
auto read_array(napi_env env, napi_value value, const char* element_kind, F&& element)
    -> std::vector<decltype(element(env, value))> {
  bool is_array = false;
  check(env, napi_is_array(env, value, &is_array));
  if (!is_array) fail(napi_invalid_arg, "Given napi value is not an array");
  std::uint32_t length = 0;
  check(env, napi_get_array_length(env, value, &length));
  std::vector<decltype(element(env, value))> out;
  // A sparse array can claim 2^32 - 1 elements; reserve no more than a small first chunk and let
  // the first undefined element end the read.
  out.reserve(std::min<std::uint32_t>(length, 1024));
  // As for properties objects: the few handles of a short array stay in the caller's scope.
  const bool small = length <= PropertyReader::kSmallCount;
  for (std::uint32_t i = 0; i < length; ++i) {
    std::optional<HandleScope> scope;
    if (!small) scope.emplace(env);
    napi_value item;
    check(env, napi_get_element(env, value, i, &item));
    if (is_undefined(env, item)) {
      fail(napi_invalid_arg, std::string("Expected ") + element_kind + " as array element, received undefined");
    }
    out.push_back(element(env, item));
  }
  return out;
}

// Reads the fields of one inbound object shape, adding " on Shape.key" to the failures of a
// field's read and conversion.
class Shape {
 public:
  Shape(napi_env env, napi_value object, const char* name) : env_(env), object_(object), name_(name) {}

  template <class F>
  auto required(const char* key, F&& convert) {
    return required_value(key, get(key), convert);
  }

  // A field whose value was read already.
  template <class F>
  auto required_value(const char* key, napi_value value, F&& convert) {
    if (is_undefined(env_, value)) fail(napi_invalid_arg, std::string("Missing field `") + key + "`");
    return convert_field(key, value, convert);
  }

  template <class F>
  auto optional(const char* key, F&& convert) -> std::optional<std::invoke_result_t<F&, napi_env, napi_value>> {
    napi_value value = get(key);
    if (is_undefined(env_, value)) return std::nullopt;
    return convert_field(key, value, convert);
  }

 private:
  std::string suffix(const char* key) const { return std::string(" on ") + name_ + "." + key; }

  // By name: the engine finds its own copy of the key text, where a key string made for the
  // lookup would first be matched to that copy at every use.
  napi_value get(const char* key) {
    napi_value value;
    napi_status status = napi_get_named_property(env_, object_, key, &value);
    if (status != napi_ok) fail(status, std::string("Failed to get property with field `") + key + "`" + suffix(key));
    return value;
  }

  template <class F>
  auto convert_field(const char* key, napi_value value, F& convert) {
    try {
      return convert(env_, value);
    } catch (JsError& e) {
      e.message += suffix(key);
      throw;
    }
  }

  napi_env env_;
  napi_value object_;
  const char* name_;
};

std::string js_number_word(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "Infinity" : "-Infinity";
}

class GenericReader {
 public:
  explicit GenericReader(napi_env env) : env_(env) {}

  GenericValue read(napi_value value) {
    if (++elements_read_ > kMaxValueElements) {
      fail(napi_invalid_arg, "A property value cannot hold more than " + std::to_string(kMaxValueElements) +
                                 " elements in all");
    }
    GenericValue out;
    napi_valuetype type = type_of(env_, value);
    switch (type) {
      case napi_null:
        return out;
      case napi_boolean:
        out.kind = GenericValue::Kind::Bool;
        check(env_, napi_get_value_bool(env_, value, &out.boolean));
        return out;
      case napi_number:
        return read_number_value(value);
      case napi_string:
        out.kind = GenericValue::Kind::String;
        out.text = read_string(env_, value);
        return out;
      case napi_object:
        return read_object(value);
      case napi_undefined:
        fail(napi_invalid_arg, "A property value cannot hold undefined inside an array or object");
      default:
        fail(napi_invalid_arg, std::string("A property value cannot hold a ") + type_name(type));
    }
  }

 private:
  GenericValue read_number_value(napi_value value) {
    GenericValue out;
    double number = read_number(env_, value);
    if (!std::isfinite(number)) {
      fail(napi_invalid_arg, "A property value cannot hold the number " + js_number_word(number));
    }
    if (std::trunc(number) == number && number >= 0 && number <= 4294967295.0) {
      out.kind = GenericValue::Kind::Unsigned;
      out.unsigned_value = static_cast<std::uint64_t>(number);
    } else if (std::trunc(number) == number && number >= -2147483648.0 && number <= -1) {
      out.kind = GenericValue::Kind::Signed;
      out.signed_value = static_cast<std::int64_t>(number);
    } else {
      out.kind = GenericValue::Kind::Float;
      out.float_value = number;
    }
    return out;
  }

  // A Uint8Array counts as many elements as it holds bytes, as an array of numbers would.
  bool read_byte_array(napi_value value, GenericValue& out) {
    bool is_typed = false;
    check(env_, napi_is_typedarray(env_, value, &is_typed));
    if (!is_typed) return false;
    napi_typedarray_type type;
    std::size_t length = 0;
    void* data = nullptr;
    check(env_, napi_get_typedarray_info(env_, value, &type, &length, &data, nullptr, nullptr));
    if (type != napi_uint8_array) return false;
    if (length > kMaxValueElements - std::min(elements_read_, kMaxValueElements)) {
      fail(napi_invalid_arg, "A property value cannot hold more than " + std::to_string(kMaxValueElements) +
                                 " elements in all");
    }
    elements_read_ += length;
    out.kind = GenericValue::Kind::Bytes;
    // A detached buffer has no data and reads as empty.
    if (data != nullptr) out.bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
    return true;
  }

  GenericValue read_object(napi_value value) {
    GenericValue bytes;
    if (read_byte_array(value, bytes)) return bytes;
    if (ancestors_.size() >= kMaxValueDepth) {
      fail(napi_invalid_arg,
           "A property value cannot nest arrays and objects deeper than " + std::to_string(kMaxValueDepth) + " levels");
    }
    for (napi_value ancestor : ancestors_) {
      bool same = false;
      check(env_, napi_strict_equals(env_, ancestor, value, &same));
      if (same) fail(napi_invalid_arg, "A property value cannot contain itself (cyclic array or object)");
    }
    ancestors_.push_back(value);
    GenericValue out;
    bool is_array = false;
    check(env_, napi_is_array(env_, value, &is_array));
    if (is_array) {
      out.kind = GenericValue::Kind::List;
      std::uint32_t length = 0;
      check(env_, napi_get_array_length(env_, value, &length));
      out.list.reserve(std::min<std::uint32_t>(length, 1024));
      for (std::uint32_t i = 0; i < length; ++i) {
        HandleScope scope(env_);
        napi_value item;
        check(env_, napi_get_element(env_, value, i, &item));
        out.list.push_back(read(item));
      }
    } else {
      out.kind = GenericValue::Kind::Map;
      napi_value names;
      check(env_, napi_get_property_names(env_, value, &names));
      std::uint32_t length = 0;
      check(env_, napi_get_array_length(env_, names, &length));
      for (std::uint32_t i = 0; i < length; ++i) {
        HandleScope scope(env_);
        napi_value name;
        napi_value item;
        check(env_, napi_get_element(env_, names, i, &name));
        check(env_, napi_get_property(env_, value, name, &item));
        out.map_keys.push_back(read_string(env_, name));
        out.map_values.push_back(read(item));
      }
    }
    ancestors_.pop_back();
    return out;
  }

  napi_env env_;
  // The arrays and objects being read, outermost first: a value met again is a cycle.
  std::vector<napi_value> ancestors_;
  std::size_t elements_read_ = 0;
};

GenericValue read_generic(napi_env env, napi_value value) { return GenericReader(env).read(value); }

std::uint32_t read_uint32(napi_env env, napi_value value) {
  std::uint32_t out = 0;
  napi_status status = napi_get_value_uint32(env, value, &out);
  if (status == napi_number_expected) fail_type(env, status, "a number", value);
  check(env, status);
  return out;
}

RawBound read_bound(napi_env env, napi_value value) {
  Shape shape(env, value, "JsPropertyBound");
  RawBound bound;
  bound.value = shape.required("value", read_property_value);
  bound.inclusive = shape.required("inclusive", read_bool);
  return bound;
}

RawRangeFilter read_range_filter(napi_env env, napi_value value) {
  Shape shape(env, value, "JsPropertyRangeFilter");
  RawRangeFilter range;
  range.key = shape.required("key", read_string);
  range.min = shape.optional("min", read_bound);
  range.max = shape.optional("max", read_bound);
  return range;
}

RawFilters read_filters(napi_env env, napi_value value) {
  Shape shape(env, value, "JsPropertyFilters");
  RawFilters filters;
  filters.equals = shape.optional("equals", read_properties);
  filters.not_equals = shape.optional("notEquals", read_properties);
  filters.ranges = shape.optional("ranges", [](napi_env e, napi_value v) {
    return read_array(e, v, "a range filter object", read_range_filter);
  });
  return filters;
}

RawNodePattern read_node_pattern(napi_env env, napi_value value) {
  Shape shape(env, value, "JsNodePattern");
  RawNodePattern node;
  node.var_name = shape.required("varName", read_string);
  node.labels = shape.optional("labels", read_string_array);
  node.properties = shape.optional("properties", read_filters);
  return node;
}

RawEdgePattern read_edge_pattern(napi_env env, napi_value value) {
  Shape shape(env, value, "JsEdgePattern");
  RawEdgePattern edge;
  edge.from_var = shape.required("fromVar", read_string);
  edge.to_var = shape.required("toVar", read_string);
  edge.types = shape.optional("types", read_string_array);
  edge.properties = shape.optional("properties", read_filters);
  edge.direction = shape.required("direction", read_string);
  return edge;
}

db::query::PropertyFilters to_engine_filters(const std::optional<RawFilters>& raw) {
  db::query::PropertyFilters filters;
  if (!raw) return filters;
  if (raw->equals) filters.equals = to_engine_properties(*raw->equals);
  if (raw->not_equals) filters.not_equals = to_engine_properties(*raw->not_equals);
  if (raw->ranges) {
    for (const RawRangeFilter& range : *raw->ranges) {
      db::query::PropertyRangeFilter out;
      out.key = range.key;
      if (range.min) out.min = db::query::PropertyBound{to_engine_value(range.min->value), range.min->inclusive};
      if (range.max) out.max = db::query::PropertyBound{to_engine_value(range.max->value), range.max->inclusive};
      filters.ranges.push_back(std::move(out));
    }
  }
  return filters;
}

// --- writing ---

// Indexed by ResultShape. Keys from stored data become own data properties: plain assignment
// does exactly that when nothing of that name exists on Object.prototype; otherwise
// ("__proto__", "toString", a key someone added there, perhaps with a setter) the property is
// defined instead.
constexpr std::string_view kShapeFactories = R"JS((function () {
  'use strict';
  const types = ['bool', 'int', 'float', 'string', 'bytes'];
  // Taken once, so that later changes to these globals cannot reach the results.
  const objectPrototype = Object.prototype;
  const defineProperty = Object.defineProperty;
  const apply = Reflect.apply;
  const slice = Array.prototype.slice;
  const sliceText = Function.prototype.call.bind(String.prototype.slice);
  const push = Array.prototype.push;
  const ArrayConstructor = Array;
  // Keys, labels and edge types shared by every result: a number where a factory takes one is
  // an index here, anything else is the text itself.
  const keys = [];
  const key = (k) => (typeof k === 'number' ? keys[k] : k);
  const define = (object, key, value) =>
    defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  const put = (object, key, value) => {
    if (key in objectPrototype) define(object, key, value);
    else object[key] = value;
  };
  const entry = (kind, value) => ({ type: types[kind], value });
  // The value of the property whose slots start at `p` (NodeSlots in module.h).
  const slotValue = (slots, p, text) => {
    const kind = slots[p + 1];
    const value = slots[p + 2];
    if (kind === 3) {
      const stop = slots[p + 3];
      return value === 0 && stop === text.length ? text : sliceText(text, value, stop);
    }
    if (kind === 0) return value !== 0;
    if (kind === 2 && value - value !== 0) return null;
    return value;
  };
  // Up to four properties, given as (key, kind, value) arguments, as an object literal: computed
  // keys in a literal always define own data properties (even "__proto__"), and each position
  // keeps seeing the same key, which the engine makes fast.
  const few = (n, k0, t0, v0, k1, t1, v1, k2, t2, v2, k3, t3, v3) => {
    switch (n) {
      case 0: return {};
      case 1: return { [key(k0)]: entry(t0, v0) };
      case 2: return { [key(k0)]: entry(t0, v0), [key(k1)]: entry(t1, v1) };
      case 3: return { [key(k0)]: entry(t0, v0), [key(k1)]: entry(t1, v1), [key(k2)]: entry(t2, v2) };
      default:
        return { [key(k0)]: entry(t0, v0), [key(k1)]: entry(t1, v1), [key(k2)]: entry(t2, v2), [key(k3)]: entry(t3, v3) };
    }
  };
  // (key, kind, value) triples before `end` into a properties object. Only the triples there
  // are read: an index past the end would be looked up on Array.prototype.
  const properties = (target, t, end = t.length) => {
    if (target === undefined) {
      switch (end) {
        case 0: return few(0);
        case 3: return few(1, t[0], t[1], t[2]);
        case 6: return few(2, t[0], t[1], t[2], t[3], t[4], t[5]);
        case 9: return few(3, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]);
        case 12: return few(4, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11]);
      }
    }
    const object = target === undefined ? {} : target;
    for (let i = 0; i < end; i += 3) put(object, key(t[i]), entry(t[i + 1], t[i + 2]));
    return object;
  };
  return [
    // `labels` is the array itself, or how many of the last arguments are the labels.
    (id, labels, props, ...rest) => {
      if (typeof labels !== 'number') return { id, labels, properties: properties(props, rest) };
      const end = rest.length - labels;
      let list;
      if (labels === 1) {
        list = [key(rest[end])];
      } else {
        list = apply(slice, rest, [end]);
        for (let i = 0; i < list.length; i++) list[i] = key(list[i]);
      }
      return { id, labels: list, properties: properties(props, rest, end) };
    },
    (id, sourceNodeId, targetNodeId, typeName, props, ...triples) =>
      ({ id, sourceNodeId, targetNodeId, typeName: key(typeName), properties: properties(props, triples) }),
    (target, ...triples) => properties(target, triples),
    (nodeId, depth) => ({ nodeId, depth }),
    (nodeId, degree) => ({ nodeId, degree }),
    (nodeBindings, edgeIds) => ({ nodeBindings, edgeIds }),
    (target, ...entries) => {
      const object = target === undefined ? {} : target;
      for (let i = 0; i < entries.length; i += 2) put(object, entries[i], entries[i + 1]);
      return object;
    },
    (target, ...items) => {
      if (target === undefined) return items;
      apply(push, target, items);
      return target;
    },
    // A node with one label and at most four properties, from fixed arguments: no rest array.
    (id, label, n, k0, t0, v0, k1, t1, v1, k2, t2, v2, k3, t3, v3) =>
      ({ id, labels: [key(label)], properties: few(n, k0, t0, v0, k1, t1, v1, k2, t2, v2, k3, t3, v3) }),
    // Adds the text, internalized as a property key is, to the shared keys; returns its index.
    (text) => {
      for (const made in { [text]: 0 }) {
        define(keys, keys.length, made);
        return keys.length - 1;
      }
      return -1;
    },
    // A node from getNode's slots (NodeSlots in module.h) and the text of its string values.
    // Each property position has its own key check and store, written out: a position mostly
    // sees the same key and object shape from node to node, where one shared store would see
    // them all. Indexes are made integers (`| 0`) before they index an array.
    (slots, text) => {
      const n = slots[2];
      const object = {};
      let key;
      let item;
      if (n > 0) {
        key = keys[slots[3] | 0];
        item = entry(slots[4] | 0, slotValue(slots, 3, text));
        if (key in objectPrototype) define(object, key, item);
        else object[key] = item;
      }
      if (n > 1) {
        key = keys[slots[7] | 0];
        item = entry(slots[8] | 0, slotValue(slots, 7, text));
        if (key in objectPrototype) define(object, key, item);
        else object[key] = item;
      }
      if (n > 2) {
        key = keys[slots[11] | 0];
        item = entry(slots[12] | 0, slotValue(slots, 11, text));
        if (key in objectPrototype) define(object, key, item);
        else object[key] = item;
      }
      if (n > 3) {
        key = keys[slots[15] | 0];
        item = entry(slots[16] | 0, slotValue(slots, 15, text));
        if (key in objectPrototype) define(object, key, item);
        else object[key] = item;
      }
      return { id: slots[0], labels: [keys[slots[1] | 0]], properties: object };
    },
    // A JsDegreeDistribution from the ids and in- and out-degrees as three Float64Arrays.
    (ids, ins, outs) => {
      const n = ids.length;
      const inDegree = [];
      const outDegree = [];
      const totalDegree = [];
      for (let i = 0; i < n; i++) {
        const nodeId = ids[i];
        inDegree.push({ nodeId, degree: ins[i] });
        outDegree.push({ nodeId, degree: outs[i] });
        totalDegree.push({ nodeId, degree: ins[i] + outs[i] });
      }
      return { inDegree, outDegree, totalDegree };
    },
    // Pairs from two Float64Arrays of one length, in one call however many there are: kind 0
    // makes BfsResult objects, kind 1 DegreeEntry (and HubNode) objects.
    (a, b, kind) => {
      const n = a.length;
      const out = [];
      if (kind === 0) for (let i = 0; i < n; i++) out.push({ nodeId: a[i], depth: b[i] });
      else for (let i = 0; i < n; i++) out.push({ nodeId: a[i], degree: b[i] });
      return out;
    },
    // A list of the first n ids of a Float64Array, in one call.
    (ids, n) => {
      const out = new ArrayConstructor(n);
      for (let i = 0; i < n; i++) out[i] = ids[i];
      return out;
    },
  ];
})())JS";

napi_value call_factory(napi_env env, ResultShape shape, std::size_t argc, const napi_value* args) {
  napi_ref ref = module_state(env).shape_factories[static_cast<std::size_t>(shape)];
  napi_value factory;
  napi_value undefined;
  napi_value result;
  check(env, napi_get_reference_value(env, ref, &factory));
  check(env, napi_get_undefined(env, &undefined));
  check(env, napi_call_function(env, undefined, factory, argc, args, &result));
  return result;
}

template <std::size_t N>
napi_value make_shape(napi_env env, ResultShape shape, const napi_value (&args)[N]) {
  return call_factory(env, shape, N, args);
}

// Entries per factory call: keeps the argument list of a call well below engine limits.
constexpr std::size_t kKeyedChunk = 1024;

napi_value new_object(napi_env env) {
  napi_value object;
  check(env, napi_create_object(env, &object));
  return object;
}

void set_field(napi_env env, napi_value object, const char* key, napi_value value) {
  check(env, napi_set_named_property(env, object, key, value));
}

// An object whose keys come from stored data: each key is made with its explicit byte length
// (an embedded NUL stays part of it) and becomes an own data property, so a key named
// "__proto__" is an ordinary property and never replaces the object's prototype.
template <class Map, class F>
napi_value data_keyed_object(napi_env env, const Map& map, F&& value_of) {
  napi_value object = js_undefined(env);
  std::vector<napi_value> args;
  args.reserve(1 + 2 * std::min(map.size(), kKeyedChunk));
  auto flush = [&] {
    args[0] = object;
    object = call_factory(env, ResultShape::Keyed, args.size(), args.data());
    args.clear();
  };
  args.push_back(object);
  for (const auto& [key, entry] : map) {
    args.push_back(js_string(env, key));
    args.push_back(value_of(entry));
    if (args.size() == 1 + 2 * kKeyedChunk) {
      flush();
      args.push_back(object);
    }
  }
  if (args.size() > 1 || map.empty()) flush();
  return object;
}

// Builds an array from values handed over one by one, in chunks of one factory call each
// (setting elements one at a time from native code costs several times more). A long list
// makes each chunk's items in a handle scope of their own that ends with the chunk, keeping
// only the list: with every item's handles in the call's one scope, each garbage collection
// during the conversion visited all of them again, and a large result took more than linear
// time.
class ListBuilder {
 public:
  ListBuilder(napi_env env, std::size_t expected) : env_(env), scoped_(expected > kKeyedChunk) {
    args_.reserve(1 + std::min(expected, kKeyedChunk));
    args_.push_back(nullptr);
    open_scope();
  }
  ~ListBuilder() {
    if (scope_ != nullptr) napi_close_escapable_handle_scope(env_, scope_);
  }
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;

  void push(napi_value item) {
    args_.push_back(item);
    if (args_.size() == 1 + kKeyedChunk) {
      flush();
      open_scope();
    }
  }

  napi_value finish() {
    if (args_.size() > 1 || list_ == nullptr) flush();
    close_scope();
    return list_;
  }

 private:
  void open_scope() {
    if (scoped_) check(env_, napi_open_escapable_handle_scope(env_, &scope_));
  }
  // The list made inside the scope moves out to the enclosing one.
  void close_scope() {
    if (scope_ == nullptr) return;
    if (list_ != nullptr) check(env_, napi_escape_handle(env_, scope_, list_, &list_));
    napi_escapable_handle_scope scope = scope_;
    scope_ = nullptr;
    check(env_, napi_close_escapable_handle_scope(env_, scope));
  }
  void flush() {
    args_[0] = list_ == nullptr ? js_undefined(env_) : list_;
    list_ = call_factory(env_, ResultShape::List, args_.size(), args_.data());
    args_.resize(1);
    close_scope();
  }

  napi_env env_;
  bool scoped_;
  napi_escapable_handle_scope scope_ = nullptr;
  napi_value list_ = nullptr;
  std::vector<napi_value> args_;
};

template <class T, class F>
napi_value js_array(napi_env env, const std::vector<T>& items, F&& convert) {
  ListBuilder list(env, items.size());
  for (const T& item : items) list.push(convert(item));
  return list.finish();
}

// Texts that repeat from result to result (property keys, labels, edge types) are made once
// per add-on instance and shared, which JavaScript strings allow: they are immutable. Bounded,
// so that stored data cannot grow it without limit.
constexpr std::size_t kMaxSharedKeys = 4096;
constexpr std::size_t kMaxSharedKeyLength = 64;

// What names `text` in a factory's arguments: its index among the shared keys (added on first
// use), or the text itself when it is too long to share or the table is full.
napi_value js_key_arg(napi_env env, const std::string& text) {
  if (text.size() <= kMaxSharedKeyLength) {
    ModuleState& state = module_state(env);
    auto it = state.key_index.find(text);
    if (it == state.key_index.end() && state.key_index.size() < kMaxSharedKeys) {
      std::int32_t index = -1;
      check(env, napi_get_value_int32(env, make_shape(env, ResultShape::Key, {js_string(env, text)}), &index));
      if (index >= 0) it = state.key_index.emplace(text, static_cast<std::uint32_t>(index)).first;
    }
    if (it != state.key_index.end()) {
      napi_value index;
      check(env, napi_create_uint32(env, it->second, &index));
      return index;
    }
  }
  return js_string(env, text);
}

napi_value js_strings(napi_env env, const std::vector<std::string>& texts) {
  return js_array(env, texts, [&](const std::string& text) { return js_string(env, text); });
}

// The payload of a property value and its kind number (the index into the factories' type
// names); floats that JSON cannot hold read back as null.
napi_value property_payload(napi_env env, const PropertyValue& value) {
  napi_value payload;
  switch (value.kind()) {
    case PropertyKind::Bool:
      return js_bool(env, value.as_bool());
    case PropertyKind::Int:
      check(env, napi_create_int64(env, value.as_int(), &payload));
      return payload;
    case PropertyKind::Float:
      return std::isfinite(value.as_float()) ? js_number(env, value.as_float()) : js_null(env);
    case PropertyKind::String:
      return js_string(env, value.as_string());
    case PropertyKind::Bytes: {
      const Bytes& bytes = value.as_bytes();
      ListBuilder list(env, bytes.size());
      for (std::uint8_t b : bytes) {
        napi_value byte;
        check(env, napi_create_uint32(env, b, &byte));
        list.push(byte);
      }
      return list.finish();
    }
  }
  return js_null(env);
}

// The arguments of one factory call: on the stack unless there are many, so that converting
// a record allocates nothing for them.
class FactoryArgs {
 public:
  void push_back(napi_value value) {
    if (size_ < kInline) {
      inline_[size_] = value;
    } else {
      if (size_ == kInline) spilled_.assign(inline_.begin(), inline_.end());
      spilled_.push_back(value);
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  const napi_value* data() const { return size_ <= kInline ? inline_.data() : spilled_.data(); }

 private:
  static constexpr std::size_t kInline = 32;
  std::array<napi_value, kInline> inline_;
  std::vector<napi_value> spilled_;
  std::size_t size_ = 0;
};

// Appends (key, kind, value) for each property to `args`. A map too large for one call is built
// into an object first (in chunks) and passed as the single `props` argument instead.
template <class Args>
void append_triple(napi_env env, const std::string& key, const PropertyValue& value, Args& args) {
  napi_value kind;
  check(env, napi_create_uint32(env, static_cast<std::uint32_t>(value.kind()), &kind));
  args.push_back(js_key_arg(env, key));
  args.push_back(kind);
  args.push_back(property_payload(env, value));
}

void append_properties(napi_env env, const Properties& properties, FactoryArgs& args) {
  if (properties.size() <= kKeyedChunk) {
    args.push_back(js_undefined(env));
    for (const auto& [key, value] : properties) append_triple(env, key, value, args);
    return;
  }
  napi_value object = js_undefined(env);
  std::vector<napi_value> chunk;
  auto it = properties.begin();
  while (it != properties.end()) {
    chunk.assign(1, object);
    for (std::size_t n = 0; n < kKeyedChunk && it != properties.end(); ++n, ++it) {
      append_triple(env, it->first, it->second, chunk);
    }
    object = call_factory(env, ResultShape::Properties, chunk.size(), chunk.data());
  }
  args.push_back(object);
}

// A Float64Array of `n` numbers, written by `fill` through the pointer it is given.
template <class F>
napi_value js_float64_array(napi_env env, std::size_t n, F&& fill) {
  void* data = nullptr;
  napi_value buffer;
  napi_value array;
  check(env, napi_create_arraybuffer(env, n * sizeof(double), &data, &buffer));
  fill(static_cast<double*>(data));
  check(env, napi_create_typedarray(env, napi_float64_array, n, buffer, 0, &array));
  return array;
}

// Pairs of numbers as objects of one shape (PairList: 0 = BfsResult, 1 = DegreeEntry), made in
// one call into JavaScript from two typed arrays: one handle and one call per pair made a large
// result cost more than linear time.
template <class Range>
napi_value js_number_pairs(napi_env env, const Range& pairs, std::size_t n, int kind) {
  napi_value args[3];
  args[0] = js_float64_array(env, n, [&](double* out) {
    for (const auto& [first, second] : pairs) *out++ = static_cast<double>(first);
  });
  args[1] = js_float64_array(env, n, [&](double* out) {
    for (const auto& [first, second] : pairs) *out++ = static_cast<double>(second);
  });
  args[2] = js_number(env, kind);
  return call_factory(env, ResultShape::PairList, 3, args);
}

napi_value js_degree_entries(napi_env env, const std::unordered_map<NodeId, std::uint64_t>& map) {
  return js_number_pairs(env, map, map.size(), 1);
}

}  // namespace

// --- scalars and arrays ---

bool is_nullish(napi_env env, napi_value value) {
  napi_valuetype type = type_of(env, value);
  return type == napi_undefined || type == napi_null;
}

double read_number(napi_env env, napi_value value) {
  double out = 0;
  napi_status status = napi_get_value_double(env, value, &out);
  if (status == napi_number_expected) fail_type(env, status, "a number", value);
  check(env, status);
  return out;
}

std::uint64_t saturate_u64(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t read_u64(napi_env env, napi_value value) { return saturate_u64(read_number(env, value)); }

std::string read_string(napi_env env, napi_value value) {
  // Most strings (labels, keys, edge types) are short: one copy into a stack buffer suffices when
  // it ends far enough before the buffer's end that nothing can have been cut (a cut never splits
  // a character, so it leaves at most three bytes and the terminator unused).
  char buffer[256];
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length);
  if (status == napi_string_expected) fail_type(env, status, "a string", value);
  check(env, status);
  if (length + 4 < sizeof buffer - 1) return std::string(buffer, length);
  check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
  std::string out(length + 1, '\0');
  check(env, napi_get_value_string_utf8(env, value, out.data(), out.size(), &length));
  out.resize(length);
  return out;
}

bool read_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = napi_get_value_bool(env, value, &out);
  if (status == napi_boolean_expected) fail_type(env, status, "a boolean", value);
  check(env, status);
  return out;
}

std::vector<std::uint64_t> read_id_array(napi_env env, napi_value value) {
  return read_array(env, value, "a number", read_u64);
}

std::vector<std::string> read_string_array(napi_env env, napi_value value) {
  return read_array(env, value, "a string", read_string);
}

std::optional<std::uint64_t> read_optional_u64(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return std::nullopt;
  return read_u64(env, value);
}

std::optional<std::string> read_optional_string(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return std::nullopt;
  return read_string(env, value);
}

std::optional<std::vector<std::string>> read_optional_string_array(napi_env env, napi_value value) {
  if (is_nullish(env, value)) return std::nullopt;
  return read_string_array(env, value);
}

std::string format_js_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The scientific form gives the shortest digits that round-trip (the digits JavaScript's
  // Number-to-String picks); they are then written out positionally, padded with zeros, as
  // JavaScript writes 2 ** 64 as 18446744073709552000. The fixed form would print every exact
  // digit of the double instead.
  char buffer[40];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // Digits before the decimal point: the value is 0.<digits> times 10^(exponent + 1).
  const long whole = static_cast<long>(exponent) + 1;
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  } else if (static_cast<std::size_t>(whole) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(whole) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(whole));
    out += '.';
    out.append(digits, static_cast<std::size_t>(whole), std::string::npos);
  }
  return out;
}

// --- inbound shapes ---

RawProperty read_property_value(napi_env env, napi_value value) {
  Shape shape(env, value, "TandrelPropertyValue");
  RawProperty property;
  property.type = shape.required("type", read_string);
  property.value = shape.required("value", read_generic);
  return property;
}

RawProperty read_property_value_fields(napi_env env, napi_value type, napi_value value) {
  Shape shape(env, nullptr, "TandrelPropertyValue");
  RawProperty property;
  property.type = shape.required_value("type", type, read_string);
  property.value = shape.required_value("value", value, read_generic);
  return property;
}

void PropertyReader::add_key(std::string key) {
  // Distinct JavaScript keys can become one UTF-8 text (each lone surrogate turns into
  // U+FFFD); keeping either would silently drop the other's value.
  const bool repeated = small_ ? std::any_of(out_.begin(), out_.end(), [&](const auto& kept) { return kept.first == key; })
                               : !seen_.insert(key).second;
  if (repeated) {
    fail(napi_invalid_arg, "Two property keys read as the same text `" + key +
                               "` (keys holding lone surrogates cannot be told apart)");
  }
  pending_key_ = std::move(key);
}

void PropertyReader::add_value(RawProperty property) { out_.emplace_back(std::move(pending_key_), std::move(property)); }

RawProperties read_properties(napi_env env, napi_value value) {
  napi_value names;
  check(env, napi_get_property_names(env, value, &names));
  std::uint32_t length = 0;
  check(env, napi_get_array_length(env, names, &length));
  PropertyReader reader(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    std::optional<HandleScope> scope;
    if (!reader.small()) scope.emplace(env);
    napi_value name;
    napi_value item;
    check(env, napi_get_element(env, names, i, &name));
    check(env, napi_get_property(env, value, name, &item));
    if (is_undefined(env, item)) continue;
    reader.add_key(read_string(env, name));
    reader.add_value(read_property_value(env, item));
  }
  return std::move(reader).take();
}

RawPattern read_pattern(napi_env env, napi_value value) {
  Shape shape(env, value, "JsPattern");
  RawPattern pattern;
  pattern.nodes = shape.required("nodes", [](napi_env e, napi_value v) {
    return read_array(e, v, "a node pattern object", read_node_pattern);
  });
  pattern.edges = shape.required("edges", [](napi_env e, napi_value v) {
    return read_array(e, v, "an edge pattern object", read_edge_pattern);
  });
  return pattern;
}

db::IntegrityOptions read_integrity_options(napi_env env, napi_value value) {
  Shape shape(env, value, "IntegrityOptions");
  db::IntegrityOptions options;
  options.checksum_only = shape.optional("checksumOnly", read_bool).value_or(false);
  options.verify_indexes = shape.optional("verifyIndexes", read_bool).value_or(true);
  options.verify_adjacency = shape.optional("verifyAdjacency", read_bool).value_or(true);
  options.max_errors = shape.optional("maxErrors", read_uint32).value_or(16);
  return options;
}

// --- conversion into engine values ---

PropertyValue to_engine_value(const RawProperty& raw) {
  using Kind = GenericValue::Kind;
  const GenericValue& v = raw.value;
  if (raw.type == "int") {
    if (v.kind == Kind::Unsigned && v.unsigned_value <= 9223372036854775807ULL) {
      return PropertyValue::Int(static_cast<std::int64_t>(v.unsigned_value));
    }
    if (v.kind == Kind::Signed) return PropertyValue::Int(v.signed_value);
    fail(napi_invalid_arg, "Invalid int value");
  }
  if (raw.type == "float") {
    if (v.kind == Kind::Unsigned) return PropertyValue::Float(static_cast<double>(v.unsigned_value));
    if (v.kind == Kind::Signed) return PropertyValue::Float(static_cast<double>(v.signed_value));
    if (v.kind == Kind::Float) return PropertyValue::Float(v.float_value);
    fail(napi_invalid_arg, "Invalid float value");
  }
  if (raw.type == "bool") {
    if (v.kind == Kind::Bool) return PropertyValue::Bool(v.boolean);
    fail(napi_invalid_arg, "Invalid bool value");
  }
  if (raw.type == "string") {
    if (v.kind == Kind::String) return PropertyValue::String(v.text);
    fail(napi_invalid_arg, "Invalid string value");
  }
  if (raw.type == "bytes") {
    if (v.kind == Kind::Bytes) return PropertyValue::Bytes(Bytes(v.bytes.begin(), v.bytes.end()));
    if (v.kind != Kind::List) fail(napi_invalid_arg, "Invalid bytes value");
    Bytes bytes;
    bytes.reserve(v.list.size());
    for (const GenericValue& item : v.list) {
      if (item.kind != Kind::Unsigned || item.unsigned_value > 255) fail(napi_invalid_arg, "Invalid byte value");
      bytes.push_back(static_cast<std::uint8_t>(item.unsigned_value));
    }
    return PropertyValue::Bytes(std::move(bytes));
  }
  fail(napi_invalid_arg, "Unknown property type: " + raw.type);
}

Properties to_engine_properties(const RawProperties& raw) {
  Properties properties;
  for (const auto& [key, value] : raw) properties.insert_or_assign(key, to_engine_value(value));
  return properties;
}

db::query::Pattern to_engine_pattern(const RawPattern& raw) {
  db::query::Pattern pattern;
  for (const RawNodePattern& node : raw.nodes) {
    db::query::NodePattern out;
    out.var_name = node.var_name;
    if (node.labels) out.labels = *node.labels;
    out.properties = to_engine_filters(node.properties);
    pattern.nodes.push_back(std::move(out));
  }
  for (const RawEdgePattern& edge : raw.edges) {
    db::query::EdgePattern out;
    if (edge.direction == "outgoing") out.direction = EdgeDirection::Outgoing;
    else if (edge.direction == "incoming") out.direction = EdgeDirection::Incoming;
    else if (edge.direction == "both") out.direction = EdgeDirection::Both;
    else fail(napi_invalid_arg, "Invalid edge direction: " + edge.direction);
    out.from_var = edge.from_var;
    out.to_var = edge.to_var;
    if (edge.types) out.types = *edge.types;
    out.properties = to_engine_filters(edge.properties);
    pattern.edges.push_back(std::move(out));
  }
  return pattern;
}

// --- outbound shapes ---

void install_shape_factories(napi_env env, ModuleState& state) {
  napi_value source = js_string(env, kShapeFactories);
  napi_value list;
  check(env, napi_run_script(env, source, &list));
  for (std::size_t i = 0; i < state.shape_factories.size(); ++i) {
    napi_value factory;
    check(env, napi_get_element(env, list, static_cast<std::uint32_t>(i), &factory));
    check(env, napi_create_reference(env, factory, 1, &state.shape_factories[i]));
  }
  // The buffer never moves and is never handed out, so its memory stays the slots' for as long
  // as the reference keeps the array.
  void* data = nullptr;
  napi_value buffer;
  napi_value slots;
  check(env, napi_create_arraybuffer(env, NodeSlots::kCount * sizeof(double), &data, &buffer));
  check(env, napi_create_typedarray(env, napi_float64_array, NodeSlots::kCount, buffer, 0, &slots));
  check(env, napi_create_reference(env, slots, 1, &state.node_slots_array));
  state.node_slots.data = static_cast<double*>(data);
}

namespace {

// The shared-key index of `text` if it already has one: filling the slots runs under the
// database lock, where no JavaScript may run to add a key. Each position remembers the last
// text it found, which in most graphs is the next node's too, and saves hashing it.
std::optional<double> shared_key(ModuleState& state, std::size_t position, const std::string& text) {
  NodeSlots::KeyMemo& memo = state.node_slots.memo[position];
  if (memo.index >= 0 && memo.text == text) return memo.index;
  auto it = state.key_index.find(text);
  if (it == state.key_index.end()) return std::nullopt;
  memo.text = text;
  memo.index = static_cast<double>(it->second);
  return memo.index;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
    if (byte >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
  }
  return units;
}

}  // namespace

bool fill_node_slots(ModuleState& state, const Node& node) {
  NodeSlots& slots = state.node_slots;
  double* out = slots.staged.data();
  if (node.labels.size() != 1 || node.properties.size() > NodeSlots::kMaxProperties) return false;
  std::optional<double> label = shared_key(state, 0, node.labels.front());
  if (!label) return false;
  slots.text.clear();
  slots.has_text = false;
  std::size_t text_units = 0;
  double* p = out + NodeSlots::kFirstProperty;
  std::size_t position = 0;
  for (const auto& [key, value] : node.properties) {
    std::optional<double> index = shared_key(state, ++position, key);
    if (!index) return false;
    p[0] = *index;
    p[1] = static_cast<double>(value.kind());
    switch (value.kind()) {
      case PropertyKind::Bool: p[2] = value.as_bool() ? 1 : 0; break;
      case PropertyKind::Int: p[2] = static_cast<double>(value.as_int()); break;
      case PropertyKind::Float: p[2] = value.as_float(); break;
      case PropertyKind::String: {
        const std::string& text = value.as_string();
        p[2] = static_cast<double>(text_units);
        text_units += utf16_length(text);
        p[3] = static_cast<double>(text_units);
        slots.text += text;
        slots.has_text = true;
        break;
      }
      case PropertyKind::Bytes: return false;
    }
    p += 4;
  }
  out[0] = static_cast<double>(node.id);
  out[1] = *label;
  out[2] = static_cast<double>(node.properties.size());
  return true;
}

napi_value node_slot_publish(napi_env env, ModuleState& state) {
  NodeSlots& slots = state.node_slots;
  napi_value text = slots.has_text ? js_string(env, slots.text) : js_undefined(env);
  // Copied last: making the string may collect garbage, and nothing that runs then may see or
  // change the slots this call hands back.
  std::copy(slots.staged.begin(), slots.staged.end(), slots.data);
  return text;
}

napi_value js_undefined(napi_env env) {
  napi_value value;
  check(env, napi_get_undefined(env, &value));
  return value;
}

napi_value js_null(napi_env env) {
  napi_value value;
  check(env, napi_get_null(env, &value));
  return value;
}

napi_value js_bool(napi_env env, bool b) {
  napi_value value;
  check(env, napi_get_boolean(env, b, &value));
  return value;
}

napi_value js_number(napi_env env, double number) {
  napi_value value;
  check(env, napi_create_double(env, number, &value));
  return value;
}

napi_value js_id(napi_env env, std::uint64_t id) { return js_number(env, static_cast<double>(id)); }

napi_value js_string(napi_env env, std::string_view text) {
  napi_value value;
  // ASCII reads the same as Latin-1, which the engine copies as it is instead of decoding.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) check(env, napi_create_string_latin1(env, text.data(), text.size(), &value));
  else check(env, napi_create_string_utf8(env, text.data(), text.size(), &value));
  return value;
}

namespace {

// Lists up to this long go through the module's kept buffer; a longer one gets its own, so
// that one huge result does not hold its memory for the module's life.
constexpr std::size_t kKeptIdBuffer = std::size_t(1) << 16;

// A Float64Array of at least n elements for js_ids to fill: the kept one, grown as needed.
napi_value id_buffer(napi_env env, std::size_t n, double*& data) {
  if (n > kKeptIdBuffer) {
    void* memory = nullptr;
    napi_value buffer;
    napi_value array;
    check(env, napi_create_arraybuffer(env, n * sizeof(double), &memory, &buffer));
    check(env, napi_create_typedarray(env, napi_float64_array, n, buffer, 0, &array));
    data = static_cast<double*>(memory);
    return array;
  }
  ModuleState& state = module_state(env);
  if (state.id_buffer_capacity < n) {
    const std::size_t capacity = std::max<std::size_t>(std::bit_ceil(n), 1024);
    void* memory = nullptr;
    napi_value buffer;
    napi_value array;
    check(env, napi_create_arraybuffer(env, capacity * sizeof(double), &memory, &buffer));
    check(env, napi_create_typedarray(env, napi_float64_array, capacity, buffer, 0, &array));
    napi_ref ref = nullptr;
    check(env, napi_create_reference(env, array, 1, &ref));
    if (state.id_buffer_array != nullptr) napi_delete_reference(env, state.id_buffer_array);
    state.id_buffer_array = ref;
    state.id_buffer = static_cast<double*>(memory);
    state.id_buffer_capacity = capacity;
  }
  data = state.id_buffer;
  napi_value array;
  check(env, napi_get_reference_value(env, state.id_buffer_array, &array));
  return array;
}

}  // namespace

napi_value js_ids(napi_env env, const std::vector<std::uint64_t>& ids) {
  // A long list costs one call into JavaScript, which copies it out of a typed array, instead
  // of a handle and a call per id. The factory copies before anything else can use the buffer.
  if (ids.size() >= 16) {
    double* data = nullptr;
    napi_value args[2];
    args[0] = id_buffer(env, ids.size(), data);
    for (std::uint64_t id : ids) *data++ = static_cast<double>(id);
    args[1] = js_number(env, static_cast<double>(ids.size()));
    return call_factory(env, ResultShape::IdList, 2, args);
  }
  return js_array(env, ids, [&](std::uint64_t id) { return js_id(env, id); });
}

napi_value js_paths(napi_env env, const std::vector<std::vector<NodeId>>& paths) {
  return js_array(env, paths, [&](const std::vector<NodeId>& path) { return js_ids(env, path); });
}

napi_value js_optional_id(napi_env env, const std::optional<std::uint64_t>& id) {
  return id ? js_id(env, *id) : js_null(env);
}

// Labels travel as the last arguments of the one factory call (the second argument says how
// many) unless there are so many that they are built into an array first.
constexpr std::size_t kInlineLabels = 64;

// Nodes with one label and at most this many properties go to the fixed-argument factory.
constexpr std::size_t kSmallNodeProperties = 4;

napi_value js_node(napi_env env, const Node& node) {
  if (node.labels.size() == 1 && node.properties.size() <= kSmallNodeProperties) {
    FactoryArgs args;
    args.push_back(js_id(env, node.id));
    args.push_back(js_key_arg(env, node.labels.front()));
    args.push_back(js_id(env, node.properties.size()));
    for (const auto& [key, value] : node.properties) append_triple(env, key, value, args);
    return call_factory(env, ResultShape::SmallNode, args.size(), args.data());
  }
  const bool inline_labels = node.labels.size() <= kInlineLabels;
  FactoryArgs args;
  args.push_back(js_id(env, node.id));
  args.push_back(inline_labels ? js_id(env, node.labels.size()) : js_strings(env, node.labels));
  append_properties(env, node.properties, args);
  if (inline_labels) {
    for (const std::string& label : node.labels) args.push_back(js_key_arg(env, label));
  }
  return call_factory(env, ResultShape::Node, args.size(), args.data());
}

napi_value js_edge(napi_env env, const Edge& edge) {
  FactoryArgs args;
  for (napi_value v : {js_id(env, edge.id), js_id(env, edge.source_node_id), js_id(env, edge.target_node_id),
                       js_key_arg(env, edge.type_name)}) {
    args.push_back(v);
  }
  append_properties(env, edge.properties, args);
  return call_factory(env, ResultShape::Edge, args.size(), args.data());
}

napi_value js_nodes(napi_env env, const std::vector<Node>& nodes) {
  return js_array(env, nodes, [&](const Node& node) { return js_node(env, node); });
}

napi_value js_count_map(napi_env env, const db::query::CountMap& counts) {
  return data_keyed_object(env, counts, [&](std::uint64_t count) { return js_id(env, count); });
}

napi_value js_id_pairs(napi_env env, const std::vector<std::pair<NodeId, std::uint64_t>>& pairs,
                       ResultShape shape) {
  // A few pairs are cheaper made one by one than through two typed arrays.
  if (pairs.size() >= 16) return js_number_pairs(env, pairs, pairs.size(), shape == ResultShape::BfsResult ? 0 : 1);
  return js_array(env, pairs, [&](const std::pair<NodeId, std::uint64_t>& pair) {
    return make_shape(env, shape, {js_id(env, pair.first), js_id(env, pair.second)});
  });
}

napi_value js_degree_distribution(napi_env env, const std::vector<db::query::NodeDegrees>& degrees) {
  const std::size_t n = degrees.size();
  napi_value args[3];
  args[0] = js_float64_array(env, n, [&](double* out) {
    for (const auto& d : degrees) *out++ = static_cast<double>(d.id);
  });
  args[1] = js_float64_array(env, n, [&](double* out) {
    for (const auto& d : degrees) *out++ = static_cast<double>(d.in);
  });
  args[2] = js_float64_array(env, n, [&](double* out) {
    for (const auto& d : degrees) *out++ = static_cast<double>(d.out);
  });
  return call_factory(env, ResultShape::Degrees, 3, args);
}

napi_value js_subgraph(napi_env env, const db::query::Subgraph& subgraph) {
  napi_value object = new_object(env);
  set_field(env, object, "nodes", js_nodes(env, subgraph.nodes));
  set_field(env, object, "edges", js_array(env, subgraph.edges, [&](const Edge& e) { return js_edge(env, e); }));
  set_field(env, object, "boundaryNodes", js_ids(env, subgraph.boundary_nodes));
  return object;
}

napi_value js_matches(napi_env env, const std::vector<db::query::Match>& matches) {
  return js_array(env, matches, [&](const db::query::Match& match) {
    napi_value bindings = data_keyed_object(env, match.node_bindings, [&](NodeId id) { return js_id(env, id); });
    return make_shape(env, ResultShape::Match, {bindings, js_ids(env, match.edge_ids)});
  });
}

napi_value js_query_result(napi_env env, const db::query::QueryResult& result) {
  napi_value object = new_object(env);
  set_field(env, object, "startNodes", js_ids(env, result.start_nodes));
  set_field(env, object, "nodeIds", js_ids(env, result.node_ids));
  set_field(env, object, "limited", js_bool(env, result.limited));
  return object;
}

napi_value js_header(napi_env env, const storage::Header& header) {
  napi_value object = new_object(env);
  set_field(env, object, "nextNodeId", js_id(env, header.next_node_id));
  set_field(env, object, "nextEdgeId", js_id(env, header.next_edge_id));
  if (header.free_page_head) set_field(env, object, "freePageHead", js_id(env, *header.free_page_head));
  if (header.last_record_page) set_field(env, object, "lastRecordPage", js_id(env, *header.last_record_page));
  set_field(env, object, "lastCommittedTxId", js_id(env, header.last_committed_tx_id));
  if (header.btree_index_page) set_field(env, object, "btreeIndexPage", js_id(env, *header.btree_index_page));
  set_field(env, object, "btreeIndexSize", js_id(env, header.btree_index_size));
  return object;
}

napi_value js_metrics(napi_env env, const db::PerformanceMetrics& m) {
  napi_value object = new_object(env);
  set_field(env, object, "cacheHits", js_id(env, m.cache_hits));
  set_field(env, object, "cacheMisses", js_id(env, m.cache_misses));
  set_field(env, object, "nodeLookups", js_id(env, m.node_lookups));
  set_field(env, object, "edgeTraversals", js_id(env, m.edge_traversals));
  set_field(env, object, "walBytesWritten", js_id(env, m.wal_bytes_written));
  set_field(env, object, "walSyncs", js_id(env, m.wal_syncs));
  set_field(env, object, "checkpointsPerformed", js_id(env, m.checkpoints_performed));
  set_field(env, object, "pageEvictions", js_id(env, m.page_evictions));
  set_field(env, object, "transactionsCommitted", js_id(env, m.transactions_committed));
  set_field(env, object, "transactionsRolledBack", js_id(env, m.transactions_rolled_back));
  return object;
}

napi_value js_integrity_report(napi_env env, const db::IntegrityReport& report) {
  napi_value object = new_object(env);
  set_field(env, object, "checkedPages", js_id(env, report.checked_pages));
  set_field(env, object, "checksumFailures", js_id(env, report.checksum_failures));
  set_field(env, object, "recordErrors", js_id(env, report.record_errors));
  set_field(env, object, "indexErrors", js_id(env, report.index_errors));
  set_field(env, object, "adjacencyErrors", js_id(env, report.adjacency_errors));
  set_field(env, object, "errors", js_strings(env, report.errors));
  return object;
}

napi_value js_property_index_list(napi_env env, const std::vector<db::PropertyIndexKey>& keys) {
  return js_array(env, keys, [&](const db::PropertyIndexKey& key) {
    napi_value object = new_object(env);
    set_field(env, object, "label", js_string(env, key.first));
    set_field(env, object, "key", js_string(env, key.second));
    return object;
  });
}

}  // namespace tandrel::node
