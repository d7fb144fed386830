#pragma once
// What every class of the add-on shares: the failure type thrown inside a callback and turned
// into a JavaScript error at the callback boundary, the per-environment module state, native
// construction of instances, wrapping and unwrapping of native records, and argument access.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/core/shared_graph.h"
#include "error.h"
#include "util/result.h"

namespace tandrel::node {

// Shared ownership of one engine and its reader-writer lock.
using GraphHandle = std::shared_ptr<db::SharedGraph>;

// Marks the engine lock as held by this thread for as long as it lives. A JavaScript callback
// that runs while a call holds the engine (export's onProgress, an argument's getter) may call
// the database again; taking the lock a second time on one thread would deadlock or, on some
// C libraries, hang for good, so the mark refuses that call first with a clear error.
class HeldMark {
 public:
  explicit HeldMark(const std::shared_mutex& mutex);
  ~HeldMark();
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;

 private:
  const std::shared_mutex* mutex_;
  const HeldMark* outer_;
};

// The engine lock, taken exclusively (writes, the caches) or shared (index-only reads).
template <class Lock>
class EngineLock {
 public:
  explicit EngineLock(std::shared_mutex& mutex) : mark_(mutex), lock_(mutex) {}

 private:
  HeldMark mark_;
  Lock lock_;
};
using ExclusiveLock = EngineLock<std::unique_lock<std::shared_mutex>>;
using SharedLock = EngineLock<std::shared_lock<std::shared_mutex>>;

// A failure on its way to JavaScript. Thrown only inside the add-on's callbacks; `guard` turns
// it into a thrown JavaScript error whose `code` is the status name.
struct JsError {
  napi_status status;
  std::string message;
};

[[noreturn]] void fail(napi_status status, std::string message);
[[noreturn]] void fail_engine(std::string_view prefix, const GraphError& error);
// A failed Node-API call: its status with Node-API's own description of the failure.
void check(napi_env env, napi_status status);

template <class T>
T take(Result<T> result, std::string_view prefix) {
  if (!result) fail_engine(prefix, result.error());
  return std::move(result).value();
}
inline void take(Status status, std::string_view prefix) {
  if (!status) fail_engine(prefix, status.error());
}

// "Ok", "InvalidArg", ... in the order of napi_status; "Unknown" past the known values.
std::string_view status_name(napi_status status);

// Throws an Error with `code` = the status name, or re-throws a pending JavaScript exception
// unchanged; a PendingException status with nothing pending throws nothing new.
void throw_js(napi_env env, napi_status status, const std::string& message);

// Runs a callback body; any failure becomes a thrown JavaScript error and the call returns
// nullptr (undefined).
template <class F>
napi_value guard(napi_env env, F&& body) noexcept {
  try {
    return body();
  } catch (const JsError& e) {
    throw_js(env, e.status, e.message);
  } catch (const std::bad_alloc&) {
    throw_js(env, napi_generic_failure, "Out of memory");
  } catch (const std::exception& e) {
    throw_js(env, napi_generic_failure, e.what());
  } catch (...) {
    throw_js(env, napi_generic_failure, "Unexpected internal failure");
  }
  return nullptr;
}

// Keeps the handles made while reading one element or field from piling up in the caller's
// scope.
class HandleScope {
 public:
  explicit HandleScope(napi_env env) : env_(env) { check(env, napi_open_handle_scope(env, &scope_)); }
  ~HandleScope() { napi_close_handle_scope(env_, scope_); }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
};

// Module state of one JavaScript environment (the main thread or a worker).
// The fixed result shapes that are built by small JavaScript factories (values.cpp).
enum class ResultShape : std::size_t {
  Node,
  Edge,
  Properties,
  BfsResult,
  DegreeEntry,
  Match,
  Keyed,
  List,
  SmallNode,
  Key,
  // Not called by the add-on: getNode's JavaScript half builds its node with it (NodeSlots).
  SlotNode,
  Degrees,
  PairList,
  IdList,
  Count
};

// getNode's result as numbers in a Float64Array shared with its JavaScript half, plus one
// string of the node's string values joined, so that building the node costs no call from the
// add-on into JavaScript. Slot 0 is the node's id, slot 1 its label's shared-key index, slot 2
// its number of properties; each property takes four slots from slot 3 on: key index, kind,
// value (for a string: its start in the text, in UTF-16 units), and a string's end.
struct NodeSlots {
  static constexpr std::size_t kMaxProperties = 4;
  static constexpr std::size_t kFirstProperty = 3;
  static constexpr std::size_t kCount = kFirstProperty + 4 * kMaxProperties;
  double* data = nullptr;
  // Filled under the database lock, copied to `data` just before the add-on returns.
  std::array<double, kCount> staged{};
  std::string text;
  bool has_text = false;
  // The shared key last found for the label (0) and each property position (values.cpp).
  struct KeyMemo {
    std::string text;
    double index = -1;
  };
  std::array<KeyMemo, 1 + kMaxProperties> memo{};
};

struct ModuleState {
  napi_ref database_ctor = nullptr;
  napi_ref transaction_ctor = nullptr;
  napi_ref query_builder_ctor = nullptr;
  std::array<napi_ref, static_cast<std::size_t>(ResultShape::Count)> shape_factories{};
  // The makers of the JavaScript addNode and addEdge, and their stand-in for a null property
  // value (fields_call.cpp).
  napi_ref fields_methods = nullptr;
  napi_ref fields_null_item = nullptr;
  // Test hook: the next beginTransaction fails at this stage ("instance" or "wrap").
  std::string fail_next_transaction_stage;
  // Property keys, labels and edge types seen in results, made once each (values.cpp): the
  // strings live in an array inside the result factories, found through their index here.
  std::unordered_map<std::string, std::uint32_t> key_index;
  // getNode's copy of the node it converts when the node does not fit its slots (graph_ops.cpp).
  Node node_scratch;
  // getNode's slots and the Float64Array over them (values.cpp).
  NodeSlots node_slots;
  napi_ref node_slots_array = nullptr;
  // A Float64Array kept for handing id lists to JavaScript, and its memory (values.cpp).
  napi_ref id_buffer_array = nullptr;
  double* id_buffer = nullptr;
  std::size_t id_buffer_capacity = 0;
  // The object each wrapped type was last unwrapped from, held weakly, and its record
  // (module.cpp): calls on the same database or transaction skip the tag check and unwrap.
  struct UnwrapMemo {
    const napi_type_tag* tag = nullptr;
    napi_ref self = nullptr;
    void* record = nullptr;
  };
  std::array<UnwrapMemo, 3> unwrap_memos{};
};
ModuleState& module_state(napi_env env);

// True while the add-on itself runs a class constructor through napi_new_instance: the
// constructor callback then returns at once without wrapping anything.
bool constructing_natively();
// A new instance of the class behind `ctor`, created with the native-construction flag set.
napi_value new_native_instance(napi_env env, napi_ref ctor, const char* class_name);

// Tags that tell the three record types apart, so that a method of one class applied to an
// instance of another is refused instead of reading the wrong record.
extern const napi_type_tag kDatabaseTag;
extern const napi_type_tag kTransactionTag;
extern const napi_type_tag kQueryBuilderTag;

// Tags `object` and attaches `record`; on success the object owns the record (its finalizer
// deletes it). On failure the record is left with the caller and the status is returned.
template <class R>
napi_status wrap_record(napi_env env, napi_value object, R* record, const napi_type_tag& tag) {
  napi_status status = napi_type_tag_object(env, object, &tag);
  if (status != napi_ok) return status;
  return napi_wrap(
      env, object, record,
      [](napi_env, void* data, void*) { delete static_cast<R*>(data); }, nullptr, nullptr);
}

void* unwrap_raw(napi_env env, napi_value self, const napi_type_tag& tag, const char* type_name);

template <class R>
R& unwrap(napi_env env, napi_value self, const napi_type_tag& tag, const char* type_name) {
  return *static_cast<R*>(unwrap_raw(env, self, tag, type_name));
}

// The receiver and exactly N positional arguments (missing ones read as undefined).
template <std::size_t N>
struct Call {
  napi_env env;
  napi_value self;
  std::array<napi_value, N> args;

  napi_value arg(std::size_t i) const { return args[i]; }
};

template <std::size_t N>
Call<N> read_call(napi_env env, napi_callback_info info) {
  Call<N> call{env, nullptr, {}};
  std::size_t argc = N;
  check(env, napi_get_cb_info(env, info, &argc, N == 0 ? nullptr : call.args.data(), &call.self, nullptr));
  return call;
}

// A method property: writable, enumerable and configurable.
napi_property_descriptor method(const char* name, napi_callback callback);

// Defines a class whose methods live on its prototype. They are added after napi_define_class
// rather than through it: methods defined by the class carry a receiver signature, and the
// engine's own "Illegal invocation" TypeError (no code) would pre-empt the add-on's unwrap
// check with its status code and message.
napi_value define_class(napi_env env, const char* name, napi_callback constructor,
                        const std::vector<napi_property_descriptor>& methods,
                        const std::vector<napi_property_descriptor>& statics = {});

// Throws the plain Error (no code) of a class that JavaScript cannot construct.
napi_value refuse_construction(napi_env env);

// Class registration, one per source file.
napi_value define_database_class(napi_env env);
napi_value define_transaction_class(napi_env env);
napi_value define_query_builder_class(napi_env env);

}  // namespace tandrel::node
