// Module registration, error mapping, module state and native construction.

#include "module.h"

#include <cstdint>

#include "pager/pager.h"
#include "values.h"

namespace tandrel::node {

namespace {

// Sets up the addon for one Node environment and supplies the plumbing that its classes share.
// init attaches a ModuleState to the environment first, because module_state and everything built
// on it read it from there, and then defines the classes and keeps references to their
// constructors. Errors travel as JsError from fail, check and fail_engine, and throw_js turns them
// into JavaScript exceptions. Receivers go through unwrap_raw, which checks a type tag and
// remembers recent results in the state. Two thread-local variables track native construction and
// the engine locks held by the running thread.
constexpr std::string_view kStatusNames[] = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

// Thread-local because worker threads can load the module too, and a construction on one must not
// look native on another.
thread_local bool t_constructing_natively = false;

// Sets the native-construction flag for one napi_new_instance call, and clears it however
// that call ends.
class NativeConstruction {
 public:
  // The earlier value is saved, not assumed false, so an instance made during another native
  // construction puts the flag back to true for the outer one.
  NativeConstruction() : previous_(t_constructing_natively) { t_constructing_natively = true; }
  ~NativeConstruction() { t_constructing_natively = previous_; }
  // A copy's destructor would write the saved value a second time, possibly in the middle of a
  // later construction.
  NativeConstruction(const NativeConstruction&) = delete;
  NativeConstruction& operator=(const NativeConstruction&) = delete;

 private:
  bool previous_;
};

// Node runs this when the environment goes away. References are released before the state that
// holds them, and a slot may still be null if init stopped partway.
void delete_module_state(napi_env env, void* data, void*) {
  auto* state = static_cast<ModuleState*>(data);
  for (napi_ref ref : {state->database_ctor, state->transaction_ctor, state->query_builder_ctor,
                       state->fields_methods, state->fields_null_item, state->node_slots_array,
                       state->id_buffer_array}) {
    if (ref != nullptr) napi_delete_reference(env, ref);
  }
  for (napi_ref ref : state->shape_factories) {
    if (ref != nullptr) napi_delete_reference(env, ref);
  }
  // Weak references need deleting as well. The records they point to are left alone, since the
  // wrapped objects' finalizers own them.
  for (const ModuleState::UnwrapMemo& memo : state->unwrap_memos) {
    if (memo.self != nullptr) napi_delete_reference(env, memo.self);
  }
  delete state;
}

napi_value get_default_page_size(napi_env env, napi_callback_info) {
  return guard(env, [&] {
    napi_value result;
    check(env, napi_create_uint32(env, static_cast<std::uint32_t>(pager::kPageSize), &result));
    return result;
  });
}

}  // namespace

// Node-API compares tags by value, but unwrap_raw finds its memo by address. Pass these objects
// themselves: an equal copy would miss the memo made under the original.
const napi_type_tag kDatabaseTag = {0x7a1d3c5e9b2f4a61ULL, 0x8c0e6d4b2a197f35ULL};
const napi_type_tag kTransactionTag = {0x3e9f1b7d5c2a4806ULL, 0x91d7c3e5a0b24f68ULL};
const napi_type_tag kQueryBuilderTag = {0xd4a2b6f8103e5c79ULL, 0x2f6b8d0a4c1e9357ULL};

void fail(napi_status status, std::string message) { throw JsError{status, std::move(message)}; }

namespace {
// The engine locks this thread holds, innermost first.
thread_local const HeldMark* t_innermost_mark = nullptr;
}  // namespace

// Marks form a linked list through the stack, and this walks it outwards. With A held and then B,
// asking for A again is found at the second step and refused, while a third mutex is accepted. The
// mode is not recorded, so a shared lock inside a shared lock is refused too. The mark must be
// made before the mutex is locked, or the thread would hang before reaching the check.
HeldMark::HeldMark(const std::shared_mutex& mutex) : mutex_(&mutex), outer_(t_innermost_mark) {
  for (const HeldMark* mark = outer_; mark != nullptr; mark = mark->outer_) {
    if (mark->mutex_ == mutex_) {
      fail(napi_generic_failure,
           "Cannot call the database from a callback of one of its own calls: it would deadlock");
    }
  }
  // Linked in only after the walk succeeds. The destructor does not run for a constructor that
  // threw, so linking earlier would leave a dangling mark.
  t_innermost_mark = this;
}

// Restoring `outer_` is right only if marks end in reverse order of their creation, so keep them
// as scoped objects.
HeldMark::~HeldMark() { t_innermost_mark = outer_; }

// The prefix is joined as it is, so it must bring its own separator, as in "Failed to export
// graph: ".
void fail_engine(std::string_view prefix, const GraphError& error) {
  std::string message(prefix);
  message += error.display();
  throw JsError{napi_generic_failure, std::move(message)};
}

// Call this straight after the Node-API call it judges, because the next such call overwrites the
// stored error information. The original status is kept so that the JavaScript error gets the
// matching code.
void check(napi_env env, napi_status status) {
  if (status == napi_ok) return;
  const napi_extended_error_info* info = nullptr;
  std::string message = "Node-API call failed";
  if (napi_get_last_error_info(env, &info) == napi_ok && info != nullptr && info->error_message != nullptr) {
    message = info->error_message;
  }
  throw JsError{status, std::move(message)};
}

std::string_view status_name(napi_status status) {
  auto index = static_cast<std::size_t>(status);
  // The table is indexed by the enum's number, so its order must follow napi_status:
  // napi_generic_failure is 9 and gives "GenericFailure". The last entry is 22, so a later status
  // such as 23 gives "Unknown".
  if (index < std::size(kStatusNames)) return kStatusNames[index];
  return "Unknown";
}

void throw_js(napi_env env, napi_status status, const std::string& message) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception;
    // An exception already pending wins over the given status and message. It has to be cleared
    // first, because napi_throw refuses to run while one is pending.
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  if (status == napi_pending_exception) return;
  std::string_view name = status_name(status);
  napi_value code;
  napi_value text;
  napi_value error;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok ||
      napi_create_error(env, code, text, &error) != napi_ok) {
    // Fallback when the error object cannot be built. This call wants null-terminated text, hence
    // the temporary string around the view.
    napi_throw_error(env, std::string(name).c_str(), message.c_str());
    return;
  }
  napi_throw(env, error);
}

// State belongs to the environment, not the process, so each worker thread gets its own
// constructors and memos. It works only after init has set the instance data.
ModuleState& module_state(napi_env env) {
  void* data = nullptr;
  check(env, napi_get_instance_data(env, &data));
  if (data == nullptr) fail(napi_generic_failure, "Tandrel module state is missing");
  return *static_cast<ModuleState*>(data);
}

bool constructing_natively() { return t_constructing_natively; }

napi_value new_native_instance(napi_env env, napi_ref ctor, const char* class_name) {
  napi_value constructor = nullptr;
  if (ctor == nullptr || napi_get_reference_value(env, ctor, &constructor) != napi_ok || constructor == nullptr) {
    fail(napi_invalid_arg, std::string("Failed to get constructor of class `") + class_name + "`");
  }
  napi_value instance;
  {
    // The block ends the flag right after the constructor returns, so a later `new` from script is
    // not taken for a native one.
    NativeConstruction flag;
    check(env, napi_new_instance(env, constructor, 0, nullptr, &instance));
  }
  return instance;
}

namespace {

// The remembered record when `self` is the very object it was last unwrapped from for `tag`.
// The reference is weak: it empties when that object is collected, before its finalizer
// deletes the record, so a live `self` that equals it still owns that record.
void* remembered_record(napi_env env, const ModuleState::UnwrapMemo& memo, napi_value self) {
  if (memo.self == nullptr) return nullptr;
  napi_value last = nullptr;
  if (napi_get_reference_value(env, memo.self, &last) != napi_ok || last == nullptr) return nullptr;
  bool same = false;
  // A failed Node-API call here counts as a miss, not an error, because unwrap_raw then goes
  // through the full check.
  if (napi_strict_equals(env, last, self, &same) != napi_ok || !same) return nullptr;
  return memo.record;
}

// The tag is set even if the reference cannot be made, so the slot stays with its class. The count
// of 0 makes the reference weak, so the memo does not keep a database or transaction alive. A
// leftover `record` does no harm while `self` is null, since remembered_record tests `self` first.
void remember(napi_env env, ModuleState::UnwrapMemo& memo, const napi_type_tag& tag, napi_value self, void* record) {
  if (memo.self != nullptr) napi_delete_reference(env, memo.self);
  memo.self = nullptr;
  memo.tag = &tag;
  if (napi_create_reference(env, self, 0, &memo.self) == napi_ok) memo.record = record;
  else memo.self = nullptr;
}

}  // namespace

void* unwrap_raw(napi_env env, napi_value self, const napi_type_tag& tag, const char* type_name) {
  ModuleState& state = module_state(env);
  ModuleState::UnwrapMemo* memo = nullptr;
  for (ModuleState::UnwrapMemo& m : state.unwrap_memos) {
    // Slots are claimed from the front and never give up their tag, so a tag's own slot is met
    // before an unused one. If other tags hold every slot, `memo` stays null and the call works
    // without remembering.
    if (m.tag == &tag || m.tag == nullptr) {
      memo = &m;
      break;
    }
  }
  if (memo != nullptr) {
    // Repeated calls on one object end here. Calls that alternate between two databases miss each
    // time, as both share the slot of their tag.
    if (void* record = remembered_record(env, *memo, self)) return record;
  }
  auto refuse = [&](napi_status status) {
    fail(status, std::string("Failed to unwrap exclusive reference of `") + type_name + "` type from napi value");
  };
  bool tagged = false;
  // The tag must be checked before napi_unwrap, which returns the stored pointer whatever its
  // type. Without this, a method borrowed for another class's object would read that object's
  // record as its own.
  napi_status status = napi_check_object_type_tag(env, self, &tag, &tagged);
  if (status != napi_ok) refuse(status);
  if (!tagged) refuse(napi_invalid_arg);
  void* record = nullptr;
  status = napi_unwrap(env, self, &record);
  // A successful unwrap that yields null has no error status to pass on, so it is reported as an
  // invalid argument.
  if (status != napi_ok || record == nullptr) refuse(status == napi_ok ? napi_invalid_arg : status);
  if (memo != nullptr) remember(env, *memo, tag, self, record);
  return record;
}

// The attributes make methods behave like ordinary assigned properties, which script can list,
// replace or delete. The descriptor stores the name's pointer, so the text must outlive the
// definition; string literals do.
napi_property_descriptor method(const char* name, napi_callback callback) {
  return napi_property_descriptor{
      name,    nullptr, callback, nullptr, nullptr, nullptr,
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
      nullptr};
}

napi_value define_class(napi_env env, const char* name, napi_callback constructor,
                        const std::vector<napi_property_descriptor>& methods,
                        const std::vector<napi_property_descriptor>& statics) {
  // Methods are put on the prototype in a separate step. Entries in `statics` need the napi_static
  // attribute, since napi_define_class places others on the prototype, and method() does not set
  // it.
  napi_value cls;
  check(env, napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, nullptr, statics.size(),
                               statics.empty() ? nullptr : statics.data(), &cls));
  napi_value prototype;
  check(env, napi_get_named_property(env, cls, "prototype", &prototype));
  check(env, napi_define_properties(env, prototype, methods.size(), methods.data()));
  return cls;
}

// Raises the error through Node-API instead of throwing JsError, so it works without a surrounding
// guard. A constructor callback can return its null result directly, with the exception left
// pending.
napi_value refuse_construction(napi_env env) {
  napi_value text;
  napi_value error;
  static constexpr std::string_view kMessage = "Class contains no `constructor`, can not new it!";
  if (napi_create_string_utf8(env, kMessage.data(), kMessage.size(), &text) == napi_ok &&
      napi_create_error(env, nullptr, text, &error) == napi_ok) {
    napi_throw(env, error);
  }
  return nullptr;
}

namespace {

napi_value init(napi_env env, napi_value exports) {
  auto* state = new ModuleState();
  // From here on the environment owns the state and delete_module_state frees it. That is why this
  // failure deletes it by hand and the later ones do not.
  if (napi_set_instance_data(env, state, delete_module_state, nullptr) != napi_ok) {
    delete state;
    napi_throw_error(env, nullptr, "Failed to set up the module state");
    return nullptr;
  }

  // guard signals failure with nullptr, so the lambda returns undefined, a real handle, to mark
  // success.
  if (guard(env, [&] {
        install_shape_factories(env, *state);
        return js_undefined(env);
      }) == nullptr) {
    return nullptr;
  }

  napi_value page_size_fn;
  if (napi_create_function(env, "getDefaultPageSize", NAPI_AUTO_LENGTH, get_default_page_size, nullptr,
                           &page_size_fn) != napi_ok ||
      napi_set_named_property(env, exports, "getDefaultPageSize", page_size_fn) != napi_ok) {
    throw_js(env, napi_generic_failure, "Failed to register function `get_default_page_size`");
    return nullptr;
  }

  struct ClassEntry {
    const char* name;
    napi_value (*define)(napi_env);
    napi_ref* ref;
  };
  const ClassEntry classes[] = {
      {"TandrelDB", define_database_class, &state->database_ctor},
      {"TandrelTransaction", define_transaction_class, &state->transaction_ctor},
      {"QueryBuilder", define_query_builder_class, &state->query_builder_ctor},
  };
  for (const ClassEntry& entry : classes) {
    napi_value constructor = guard(env, [&] { return entry.define(env); });
    if (constructor == nullptr) return nullptr;
    // The count of 1 makes the reference strong, so new_native_instance can find the constructor
    // even if script drops the exports.
    napi_status status = napi_create_reference(env, constructor, 1, entry.ref);
    if (status == napi_ok) status = napi_set_named_property(env, exports, entry.name, constructor);
    if (status != napi_ok) {
      throw_js(env, status, std::string("Failed to register class `") + entry.name + "`");
      return nullptr;
    }
  }
  return exports;
}

}  // namespace

}  // namespace tandrel::node

NAPI_MODULE_INIT() { return tandrel::node::init(env, exports); }
