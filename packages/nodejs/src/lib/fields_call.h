#pragma once
// addNode and addEdge take their properties object apart in JavaScript. Reading it through
// Node-API costs about a thousand instructions for every field access (a generic lookup, with
// a key string made for it), where compiled JavaScript reads the same fields in a few.
//
// getNode is scripted too: its node is built in JavaScript from numbers the add-on leaves in
// a shared array (NodeSlots), which saves the add-on's call into a result factory.
//
// The prototype method is a small JavaScript function. It walks the properties object the way
// Node-API would (enumerable string keys, own and inherited, skipping keys that hold
// undefined) and reads each value's `type` and `value`. It passes them to the native callback
// as (key, type, value) arguments, after the receiver and the method's own arguments. The
// native side checks and converts the fields exactly as it checks a properties object, so
// every failure keeps its code and text.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <optional>

#include "values.h"

namespace tandrel::node {

// One call of a fields-taking native callback: the receiver's record, three leading arguments
// (addNode uses the first) and the properties' fields.
class FieldsCall {
 public:
  static FieldsCall read(napi_env env, napi_callback_info info);

  // The record that `record_of` gave for the method's receiver.
  void* record(napi_env env) const;
  napi_value arg(std::size_t i) const { return args_[1 + i]; }
  // The properties as read from the fields; absent when the method was given none.
  std::optional<RawProperties> properties(napi_env env) const;

 private:
  static constexpr std::size_t kLeading = 4;
  // Up to this many fields come as arguments; more come as one array.
  static constexpr std::size_t kInlineFields = 12;

  std::array<napi_value, kLeading + kInlineFields> args_{};
  std::size_t argc_ = 0;
};

enum class ScriptedMethod { AddNode, AddEdge, GetNode };

// The prototype method (writable, enumerable, configurable) whose JavaScript calls `native`
// with a FieldsCall's arguments: for addNode and addEdge after reading the properties object,
// for getNode with the node id alone, turning an answer in getNode's slots into the node (see
// ops::get_node). `record_of(receiver)` checks a receiver the method has not seen and returns
// its record as record_external does; the JavaScript keeps it for that receiver's later calls.
napi_property_descriptor scripted_method(napi_env env, ScriptedMethod kind, napi_callback native,
                                         napi_callback record_of);
napi_value record_external(napi_env env, void* record);

}  // namespace tandrel::node
