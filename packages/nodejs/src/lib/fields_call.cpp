// The JavaScript halves of addNode, addEdge and getNode, and the native reading of the fields
// that addNode and addEdge pass.

#include "fields_call.h"

#include <string_view>

namespace tandrel::node {

namespace {

// Called with the null stand-in; gives the makers of the two methods, in FieldsMethod order.
// Sloppy mode on purpose: the methods then see `this` as a native method does (undefined and
// null as the global object, primitives boxed), so a wrong receiver fails the same way.
// Nothing is looked up on a global or a prototype at call time.
constexpr std::string_view kFieldsMethods = R"JS((function (nullItem) {
  // The receiver's native record (an external), found once by the add-on's receiver check
  // and then kept on the receiver in a private field: nothing outside this closure can read,
  // copy or forge it, and it goes with the receiver, before the record is freed. A class per
  // method, so that a record is only ever handed to the method of its own class.
  const recordCache = (recordOf) => {
    class Stamp extends function (target) { return target; } {
      #record;
      constructor(target, record) {
        super(target);
        this.#record = record;
      }
      static find(target) {
        return #record in target ? target.#record : undefined;
      }
    }
    return (self) => {
      let record = Stamp.find(self);
      if (record === undefined) {
        record = recordOf(self);
        new Stamp(self, record);
      }
      return record;
    };
  };
  const none = [];
  // (key, type, value) for each key, in for-in order, which is the order and the set of keys
  // that Node-API's property names give. A null value stands for itself by `nullItem`: the
  // add-on reads it as an object, and fails as that read fails.
  const fieldsOf = (properties) => {
    if (properties === undefined || properties === null) return none;
    const fields = [];
    for (const key in properties) {
      const item = properties[key];
      if (item === undefined) continue;
      const n = fields.length;
      fields[n] = key;
      if (item === null) {
        fields[n + 1] = nullItem;
        fields[n + 2] = undefined;
      } else {
        fields[n + 1] = item.type;
        fields[n + 2] = item.value;
      }
    }
    return fields;
  };
  // Few fields go as arguments, which costs the add-on nothing to read; more go as the array.
  const call = (native, record, a, b, c, f) => {
    switch (f.length) {
      case 0: return native(record, a, b, c);
      case 3: return native(record, a, b, c, f[0], f[1], f[2]);
      case 6: return native(record, a, b, c, f[0], f[1], f[2], f[3], f[4], f[5]);
      case 9: return native(record, a, b, c, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
      case 12:
        return native(record, a, b, c, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]);
      default: return native(record, a, b, c, f);
    }
  };
  // The receiver is checked first, as a native method checks it before its arguments.
  return [
    (native, recordOf) => {
      const recordFor = recordCache(recordOf);
      return function addNode(labels, properties) {
        const record = recordFor(this);
        return call(native, record, labels, undefined, undefined, fieldsOf(properties));
      };
    },
    (native, recordOf) => {
      const recordFor = recordCache(recordOf);
      return function addEdge(sourceNodeId, targetNodeId, label, properties) {
        const record = recordFor(this);
        return call(native, record, sourceNodeId, targetNodeId, label, fieldsOf(properties));
      };
    },
    // The add-on answers with the node or null, or else with the text of the node's string
    // values (or undefined) and the rest of the node in the slots.
    (native, recordOf, fromSlots, slots) => {
      const recordFor = recordCache(recordOf);
      return function getNode(nodeId) {
        const record = recordFor(this);
        const got = native(record, nodeId, undefined, undefined);
        return typeof got === 'object' ? got : fromSlots(slots, got);
      };
    },
  ];
}))JS";

// Turns a stored reference into a handle in the caller's handle scope, so the result must not be
// kept past that scope. Node-API gives a null handle once a weak reference's target has been
// collected; the references made in this unit start with a count of 1, which keeps their targets
// alive.
napi_value reference_value(napi_env env, napi_ref ref) {
  napi_value value;
  check(env, napi_get_reference_value(env, ref, &value));
  return value;
}

// The method makers and the null stand-in, made once per environment.
napi_value method_makers(napi_env env) {
  ModuleState& state = module_state(env);
  // fields_methods is stored last and is the only field tested, so a value in it means that
  // fields_null_item is set too, which is_null_item relies on. A step that fails earlier leaves it
  // null, and the next call starts again from the beginning.
  if (state.fields_methods == nullptr) {
    napi_value null_item;
    check(env, napi_create_object(env, &null_item));
    check(env, napi_object_freeze(env, null_item));
    napi_value source;
    check(env, napi_create_string_utf8(env, kFieldsMethods.data(), kFieldsMethods.size(), &source));
    napi_value factory;
    // The script is a single parenthesised function expression, so running it only yields that
    // function; the call further down is what runs its body and returns the array of makers.
    check(env, napi_run_script(env, source, &factory));
    napi_value global;
    check(env, napi_get_global(env, &global));
    napi_value makers;
    // The object passed here has to be the one referenced on the next line: the script places it
    // in fields as `nullItem`, and is_null_item knows it by identity alone.
    check(env, napi_call_function(env, global, factory, 1, &null_item, &makers));
    check(env, napi_create_reference(env, null_item, 1, &state.fields_null_item));
    check(env, napi_create_reference(env, makers, 1, &state.fields_methods));
  }
  return reference_value(env, state.fields_methods);
}

bool is_null_item(napi_env env, napi_value value) {
  napi_valuetype type;
  check(env, napi_typeof(env, value, &type));
  if (type != napi_object) return false;
  bool same = false;
  check(env, napi_strict_equals(env, value, reference_value(env, module_state(env).fields_null_item), &same));
  return same;
}

// Reads one (key, type, value) field into `reader`, as reading the properties object reads
// one key: the key text first, then the value's fields.
void read_field(napi_env env, PropertyReader& reader, napi_value key, napi_value type, napi_value value) {
  reader.add_key(read_string(env, key));
  if (is_null_item(env, type)) {
    napi_value null_value;
    check(env, napi_get_null(env, &null_value));
    reader.add_value(read_property_value(env, null_value));
    return;
  }
  reader.add_value(read_property_value_fields(env, type, value));
}

}  // namespace

FieldsCall FieldsCall::read(napi_env env, napi_callback_info info) {
  FieldsCall call;
  // Goes in as the capacity of args_, 16, and comes back as the number of arguments actually
  // passed. That number can exceed the capacity, although only 16 values are written, which is why
  // the check below also has an upper bound.
  std::size_t argc = call.args_.size();
  check(env, napi_get_cb_info(env, info, &argc, call.args_.data(), nullptr, nullptr));
  // Only this unit's JavaScript calls the callback, with the record, three leading arguments
  // and either whole fields or one array of them.
  const std::size_t extra = argc - std::min(argc, kLeading);
  // The counts that pass are 4 (no fields), 5 (one array), and 7, 10, 13 or 16 (one to four whole
  // fields). With 6 arguments extra is 2, which is neither an array nor a whole field, so the call
  // fails. Fewer than 4 give an extra of 0 instead of a wrapped unsigned value and are caught by
  // the first test.
  if (argc < kLeading || argc > call.args_.size() || (extra != 1 && extra % 3 != 0)) {
    fail(napi_generic_failure, "Unexpected internal failure");
  }
  call.argc_ = argc;
  return call;
}

std::optional<RawProperties> FieldsCall::properties(napi_env env) const {
  const std::size_t extra = argc_ - kLeading;
  // The script sends no fields when the properties are undefined or null, and also when the object
  // has no key with a defined value, so an empty object is reported as absent too.
  if (extra == 0) return std::nullopt;
  if (extra != 1) {
    PropertyReader reader(extra / 3);
    // The index runs over args_ itself and not over the fields, hence the start at kLeading. With
    // 7 arguments the single field is read from positions 4, 5 and 6; read() has made sure that
    // the last group is whole.
    for (std::size_t i = kLeading; i < argc_; i += 3) read_field(env, reader, args_[i], args_[i + 1], args_[i + 2]);
    return std::move(reader).take();
  }
  napi_value fields = args_[kLeading];
  std::uint32_t length = 0;
  check(env, napi_get_array_length(env, fields, &length));
  PropertyReader reader(length / 3);
  // Testing i + 2 keeps all three reads inside the array, and does so without subtracting from a
  // length that may be 0. Five fields make a length of 15, and the last round starts at 12 and
  // reads up to element 14.
  for (std::uint32_t i = 0; i + 2 < length; i += 3) {
    std::optional<HandleScope> scope;
    // Each round makes at least three new handles. Once the reader is no longer small, a scope per
    // field releases them at the end of the round, where they would otherwise pile up until the
    // callback returns. No handle from such a round may be used after it.
    if (!reader.small()) scope.emplace(env);
    std::array<napi_value, 3> field;
    for (std::uint32_t j = 0; j < 3; ++j) check(env, napi_get_element(env, fields, i + j, &field[j]));
    read_field(env, reader, field[0], field[1], field[2]);
  }
  return std::move(reader).take();
}

// The record travels as the first argument, which arg() skips. The pointer comes back untyped, so
// the caller must cast it to the type that its own `record_of` passed to record_external.
void* FieldsCall::record(napi_env env) const {
  void* record = nullptr;
  check(env, napi_get_value_external(env, args_[0], &record));
  return record;
}

// No finalizer is given, so the external does not own the record: collecting the external frees
// nothing, and the record must live for as long as a method may still be called with it.
napi_value record_external(napi_env env, void* record) {
  napi_value external;
  check(env, napi_create_external(env, record, nullptr, nullptr, &external));
  return external;
}

napi_property_descriptor scripted_method(napi_env env, ScriptedMethod kind, napi_callback native,
                                         napi_callback record_of) {
  napi_value maker;
  // The enum value is used as an index both here and in kNames, so ScriptedMethod, the script's
  // returned array and kNames must keep the same order. GetNode, for example, is 2 and picks the
  // third maker and the name "getNode".
  check(env, napi_get_element(env, method_makers(env), static_cast<std::uint32_t>(kind), &maker));
  std::array<napi_value, 4> args;
  check(env, napi_create_function(env, nullptr, 0, native, nullptr, &args[0]));
  check(env, napi_create_function(env, nullptr, 0, record_of, nullptr, &args[1]));
  std::size_t argc = 2;
  // Only the getNode maker takes the slot factory and the slots array, and both references must
  // exist in the module state before this runs. For the other kinds argc stays 2, so the unset
  // entries of args are not read.
  if (kind == ScriptedMethod::GetNode) {
    ModuleState& state = module_state(env);
    args[2] = reference_value(env, state.shape_factories[static_cast<std::size_t>(ResultShape::SlotNode)]);
    args[3] = reference_value(env, state.node_slots_array);
    argc = 4;
  }
  napi_value global;
  check(env, napi_get_global(env, &global));
  napi_value method_fn;
  check(env, napi_call_function(env, global, maker, argc, args.data(), &method_fn));
  constexpr std::array<const char*, 3> kNames = {"addNode", "addEdge", "getNode"};
  // The finished function goes in as the descriptor's value, with the callback, getter and setter
  // left null, so it is installed as a plain data property. It is a handle, so the descriptor has
  // to be used before the current handle scope closes.
  return napi_property_descriptor{
      kNames[static_cast<std::size_t>(kind)],
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      method_fn,
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
      nullptr};
}

}  // namespace tandrel::node
