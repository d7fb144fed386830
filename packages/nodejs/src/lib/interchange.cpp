// exportGraph, importGraph and backup of TandrelDB. The work runs in the engine (one call, no
// JavaScript per record); export and import hold the database lock throughout, backup takes
// it for one page at a time.

#include "interchange.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/interchange/backup.h"
#include "db/interchange/exporter.h"
#include "db/interchange/importer.h"
#include "module.h"
#include "options.h"
#include "records.h"
#include "values.h"

namespace tandrel::node {

namespace {

// Turns three JavaScript calls into engine requests and their summaries into plain result objects.
// Each call unwraps its database through FileCall, checks its options object through Options, runs
// the engine with an optional progress callback, and then builds the result. Options are read in
// full before the engine starts, so a bad option leaves the graph and the files untouched. A
// failure leaves as a C++ exception that guard handles at the edge, and an exception thrown by
// onProgress takes precedence over the engine's own error.
constexpr const char* kTypeName = "TandrelDB";

// The options object's fields, each checked against the names a method knows.
class Options {
 public:
  // Rejects a name outside `known` here, before any value is read, so a misspelling such as
  // `overwite` is reported and not silently ignored. A method that gains an option must add it to
  // its list as well as read it.
  Options(napi_env env, napi_value object, std::initializer_list<const char*> known)
      : env_(env), entries_(option_entries(env, object)) {
    for (const auto& entry : entries_) {
      bool found = false;
      for (const char* k : known) found = found || entry.first == k;
      if (!found) bad_option("Unknown option `" + entry.first + "`");
    }
  }
  // nullptr when absent or undefined.
  napi_value get(const char* name) const {
    for (const auto& [key, value] : entries_) {
      if (key == name) return value;
    }
    return nullptr;
  }
  // An absent option reads as false. An option that defaults to true therefore has to test get()
  // first, as import_graph does for `mapping`.
  bool flag(const char* name) const {
    napi_value v = get(name);
    return v != nullptr && boolean_option(env_, v, name);
  }
  std::optional<std::string> text(const char* name) const {
    napi_value v = get(name);
    if (v == nullptr) return std::nullopt;
    return string_option(env_, v, name);
  }
  // An absent option gives 0, which import_graph hands on unchanged as the batch size.
  std::uint64_t count(const char* name) const {
    napi_value v = get(name);
    return v == nullptr ? 0 : positive_integer_option(env_, v, name);
  }
  napi_value callback(const char* name) const {
    napi_value v = get(name);
    return v == nullptr ? nullptr : function_option(env_, v, name);
  }

 private:
  napi_env env_;
  // The values are Node-API handles, valid only during the current native call, so an Options
  // object must stay a local of the method that made it.
  std::vector<std::pair<std::string, napi_value>> entries_;
};

// Calls onProgress(done, total) from the engine; a throw stops the work and is rethrown as it is.
db::interchange::Progress progress_callback(napi_env env, napi_value fn) {
  // An empty Progress stands for no callback. Otherwise the lambda keeps `fn` as a bare handle, so
  // the engine may call it only on the JavaScript thread and before the exporting, importing or
  // backing-up method returns.
  if (fn == nullptr) return nullptr;
  return [env, fn](std::uint64_t done, std::uint64_t total) -> Status {
    // A long run reports many times within one native call. Without a scope for each report, the
    // argument handles would pile up until that call ended.
    HandleScope scope(env);
    napi_value global;
    napi_value args[2] = {js_id(env, done), js_id(env, total)};
    napi_value result;
    check(env, napi_get_global(env, &global));
    napi_status status = napi_call_function(env, global, fn, 2, args, &result);
    // The JavaScript exception stays pending while this error travels back through the engine. Its
    // text is a placeholder, because the failure helpers look for the pending exception first. The
    // callback's return value is ignored, so returning false does not stop the work.
    if (status != napi_ok) return GraphError::invalid_argument("stopped by onProgress");
    return ok_status();
  };
}

// `pending` starts as false, so if the query itself fails the answer is no exception and the
// engine's error is reported.
bool exception_pending(napi_env env) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  return pending;
}

// An engine failure, unless onProgress threw: that exception then goes on unchanged.
[[noreturn]] void fail_after_callback(napi_env env, std::string_view prefix, const GraphError& error) {
  // The empty message is never shown: throw_js sees the pending exception and throws that same
  // value again.
  if (exception_pending(env)) fail(napi_pending_exception, "");
  fail_engine(prefix, error);
}

db::interchange::Format read_format(const Options& options, bool for_import) {
  std::string name = options.text("format").value_or("jsonl");
  auto format = db::interchange::format_from_name(name);
  // The missing-format test must come first, because the second half dereferences `format`.
  // GraphML can be written but not read, so "graphml" passes for export, while import refuses it
  // with a message naming the two formats it takes.
  if (!format || (for_import && *format == db::interchange::Format::Graphml)) {
    bad_option(std::string("Option `format` must be one of ") +
               (for_import ? "\"jsonl\", \"csv\"" : "\"jsonl\", \"csv\", \"graphml\""));
  }
  return *format;
}

void set(napi_env env, napi_value object, const char* key, napi_value value) {
  check(env, napi_set_named_property(env, object, key, value));
}

// What every file call starts with, in this order: the database it is made on, held open for
// the call, and the path its first argument names.
struct FileCall {
  // Members are initialised in the order of their declarations below, not of this list. `session`
  // needs `call`, and `in_call` must exist before the handle is fetched, so reordering the fields
  // would change what runs first. The path comes last, so a wrong receiver is reported before a
  // bad path.
  FileCall(napi_env env, napi_callback_info info)
      : call(read_call<2>(env, info)),
        session(*unwrap<DatabaseRecord>(env, call.self, kDatabaseTag, kTypeName).session),
        in_call(session),
        handle(session.handle()),
        path(read_string(env, call.arg(0))) {}

  Call<2> call;
  Session& session;
  // Lives as long as the FileCall, which is why the methods keep that object as a named local
  // until their result is built.
  SessionCall in_call;
  const GraphHandle& handle;
  std::string path;
};

napi_value export_graph(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    FileCall file_call(env, info);
    const GraphHandle& handle = file_call.handle;
    Options options(env, file_call.call.arg(1), {"format", "overwrite", "onProgress"});
    db::interchange::ExportOptions request;
    request.format = read_format(options, false);
    request.path = file_call.path;
    request.overwrite = options.flag("overwrite");
    request.progress = progress_callback(env, options.callback("onProgress"));
    // The optional carries the result out of the lock's block. The lock is released there, before
    // any JavaScript result or error object is made, so other users of the database do not wait
    // for that.
    std::optional<Result<db::interchange::ExportSummary>> result;
    {
      ExclusiveLock lock(handle->lock());
      result.emplace(db::interchange::export_graph(handle->db(), request));
    }
    if (!*result) fail_after_callback(env, "Failed to export graph: ", result->error());
    const auto& summary = result->value();
    napi_value out;
    check(env, napi_create_object(env, &out));
    set(env, out, "nodes", js_id(env, summary.nodes));
    set(env, out, "edges", js_id(env, summary.edges));
    napi_value files;
    check(env, napi_create_array_with_length(env, summary.files.size(), &files));
    for (std::size_t i = 0; i < summary.files.size(); ++i) {
      check(env, napi_set_element(env, files, static_cast<std::uint32_t>(i), js_string(env, summary.files[i])));
    }
    set(env, out, "files", files);
    return out;
  });
}

// The failure as a JavaScript error that also carries where it happened and what stayed.
[[noreturn]] void fail_import(napi_env env, const GraphError& error, const db::interchange::ImportFailure& failure) {
  // Checked before any value is created, since an exception from onProgress has to go on as it is,
  // without the import fields added below.
  if (exception_pending(env)) fail(napi_pending_exception, "");
  napi_value code = js_string(env, status_name(napi_generic_failure));
  napi_value message = js_string(env, "Failed to import graph: " + error.detail());
  napi_value object;
  check(env, napi_create_error(env, code, message, &object));
  // An empty file name means the failure has no place in an input file, so the three position
  // properties are left off. `batchesCommitted` is set either way and tells the caller how much
  // was already stored.
  if (!failure.file.empty()) {
    set(env, object, "file", js_string(env, failure.file));
    set(env, object, "line", js_id(env, failure.line));
    set(env, object, "column", js_id(env, failure.column));
  }
  set(env, object, "batchesCommitted", js_id(env, failure.batches_committed));
  check(env, napi_throw(env, object));
  // The error is already pending in JavaScript. This throw only unwinds the C++ frames, and its
  // status keeps throw_js from making a second error.
  fail(napi_pending_exception, "");
}

napi_value import_graph(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    FileCall file_call(env, info);
    const GraphHandle& handle = file_call.handle;
    Options options(env, file_call.call.arg(1), {"format", "batchSize", "idProperty", "mapping", "onProgress"});
    db::interchange::ImportOptions request;
    request.format = read_format(options, true);
    request.path = file_call.path;
    request.batch_size = options.count("batchSize");
    request.id_property = options.text("idProperty");
    // The mapping is kept by default: absent gives true through the first test, `mapping: false`
    // gives false through flag().
    request.keep_mapping = options.get("mapping") == nullptr || options.flag("mapping");
    request.progress = progress_callback(env, options.callback("onProgress"));
    db::interchange::ImportFailure failure;
    std::optional<Result<db::interchange::ImportSummary>> result;
    {
      ExclusiveLock lock(handle->lock());
      result.emplace(db::interchange::import_graph(handle->db(), request, failure));
    }
    if (!*result) fail_import(env, result->error(), failure);
    auto& summary = result->value();
    napi_value out;
    check(env, napi_create_object(env, &out));
    set(env, out, "nodes", js_id(env, summary.nodes));
    set(env, out, "edges", js_id(env, summary.edges));
    set(env, out, "batches", js_id(env, summary.batches));
    // `nodeIds` is null when the caller turned the mapping off or named an `idProperty`; otherwise
    // it is a Map, which is empty if no nodes were mapped.
    napi_value ids = nullptr;
    if (request.keep_mapping && !request.id_property) {
      // A Map from the file's ids (numbers in JSON lines, strings in CSV) to the new ids.
      napi_value global, map_ctor, set_fn;
      check(env, napi_get_global(env, &global));
      check(env, napi_get_named_property(env, global, "Map", &map_ctor));
      check(env, napi_new_instance(env, map_ctor, 0, nullptr, &ids));
      check(env, napi_get_named_property(env, ids, "set", &set_fn));
      // The summary holds file ids as text, so JSON lines ids are parsed back into numbers. Map
      // keys are compared by type too: an id 42 is found with get(42) after a JSON lines import
      // but with get("42") after a CSV one. GraphML cannot occur here, as read_format refused it.
      bool numeric = request.format == db::interchange::Format::Jsonl;
      for (const auto& [file_id, id] : summary.node_ids) {
        // One scope per entry keeps the number of live handles constant, however many nodes were
        // imported.
        HandleScope scope(env);
        napi_value args[2] = {numeric ? js_number(env, std::stod(file_id)) : js_string(env, file_id), js_id(env, id)};
        napi_value ignored;
        check(env, napi_call_function(env, ids, set_fn, 2, args, &ignored));
      }
    } else {
      check(env, napi_get_null(env, &ids));
    }
    set(env, out, "nodeIds", ids);
    return out;
  });
}

napi_value backup(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    FileCall file_call(env, info);
    const GraphHandle& handle = file_call.handle;
    Options options(env, file_call.call.arg(1), {"overwrite", "onProgress"});
    db::interchange::BackupOptions request;
    request.target = file_call.path;
    request.overwrite = options.flag("overwrite");
    request.progress = progress_callback(env, options.callback("onProgress"));
    // No lock is taken here, and the engine gets the whole handle, not just its database, so that
    // it can lock for itself. Holding the lock around this call would defeat the page-by-page
    // locking.
    auto result = db::interchange::backup_database(*handle, request);
    if (!result) fail_after_callback(env, "Failed to back up database: ", result.error());
    napi_value out;
    check(env, napi_create_object(env, &out));
    set(env, out, "pages", js_id(env, result->pages));
    set(env, out, "restarts", js_id(env, result->restarts));
    return out;
  });
}

}  // namespace

// The callbacks have internal linkage, so this table is how the class definition reaches them. A
// new method has to be listed here to become visible in JavaScript.
std::vector<napi_property_descriptor> interchange_methods() {
  return {
      method("backup", backup),
      method("exportGraph", export_graph),
      method("importGraph", import_graph),
  };
}

}  // namespace tandrel::node
