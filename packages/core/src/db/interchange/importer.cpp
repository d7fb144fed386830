/*
 * Loads nodes and edges from JSON lines or the CSV pair into the graph, in one transaction or one
 * per batch of records. The run opens the files, begins a transaction and hands each file to the
 * reader for its format, which turns records into nodes and edges for the engine's bulk insertion.
 * Adding a node records its file id in a map, and edges find their endpoints there, so nodes must
 * come first. A refused record leaves its place in the caller's failure object; the open batch is
 * then rolled back and the message built from that place.
 */
#include "db/interchange/importer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include "db/interchange/csv_stream.h"
#include "db/interchange/files.h"
#include "db/interchange/json.h"
#include "db/interchange/progress.h"
#include "db/interchange/text.h"
#include "util/prefetch.h"

namespace tandrel::db::interchange {

namespace {

// A failure at a place in a file; the reason is the text after the place.
struct Located {
  // Both count from 1, and the column counts bytes; the JSON checks add one to a zero-based
  // offset.
  std::uint64_t line;
  std::uint64_t column;
  std::string reason;
};

// What one record's parse returns: nothing, or where and why it is refused.
using Check = std::optional<Located>;

// File node ids to the new ids. Decimal ids (what our exports write) take a direct table while
// they stay near the count of ids seen; any other text a hash map. Before either, the common
// file of ids counting up by one, each given the next new id, is held as one run: new id = file
// id + a fixed offset, found without reading memory. The first id that breaks the run puts the
// run into the table and ends it.
class IdMap {
 public:
  // False when the id was there already.
  bool insert(std::string_view text, NodeId id) {
    auto n = canonical_number(text);
    if (n && in_run_) {
      // Equal bounds mean an empty run, which the first decimal id starts. File id 10 with new id
      // 1 stores the offset 1 - 10, wrapped; find("12") later gives 12 + offset = 3, the new id of
      // the third node.
      if (run_end_ == run_start_) {
        run_start_ = *n;
        run_end_ = *n + 1;
        run_offset_ = id - *n;
        return true;
      }
      // Both sequences must step together: after file ids 10, 11 and 12 only 13 extends the run,
      // and only if its new id fits the same offset.
      if (*n == run_end_ && id == *n + run_offset_ && run_end_ != UINT64_MAX) {
        ++run_end_;
        return true;
      }
      // A number inside the run was seen before; it is refused without ending the run.
      if (*n >= run_start_ && *n < run_end_) return false;
      end_run();
    }
    // Text that isn't a canonical number comes straight here and leaves the run standing.
    return insert_outside_run(text, n, id);
  }
  // Whether find reads memory for some ids (false while every id seen is in the run).
  bool reads_memory() const { return !in_run_; }
  // Starts loading the cell find(text) reads, for a decimal id in the direct table.
  void prefetch(std::string_view text) const {
    if (auto n = canonical_number(text); n && *n < dense_.size()) tandrel::prefetch(&dense_[*n]);
  }
  std::optional<NodeId> find(std::string_view text) const {
    auto n = canonical_number(text);
    // Once end_run has set both bounds to 0 this range is empty, and the lookup goes on to the
    // table and the hash map.
    if (n && *n >= run_start_ && *n < run_end_) return *n + run_offset_;
    if (n && *n < dense_.size()) {
      // Zero marks an empty cell. An id that was too far out when it was inserted sits in other_,
      // and the table may have grown past it since, so an empty cell must not end the search.
      if (dense_[*n] != 0) return dense_[*n];
    }
    if (other_.empty()) return std::nullopt;
    auto it = other_.find(std::string(text));
    if (it == other_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::uint64_t kSlack = 1 << 20;
  // Digits without a leading zero (so "7" and "07" stay different ids), fitting 64 bits.
  static std::optional<std::uint64_t> canonical_number(std::string_view text) {
    // The largest number of 19 digits, 9999999999999999999, fits 64 bits, so the loop below can't
    // overflow. Longer digit strings are treated as plain text and go to the hash map.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
  }
  bool insert_outside_run(std::string_view text, std::optional<std::uint64_t> n, NodeId id) {
    if (n) {
      // Bounds the memory a stray large id can claim: the table may reach 2^20 cells past its
      // size, plus two for each id stored. While the table is empty and nothing is counted, id
      // 1048575 still goes into it and id 5000000 into the hash map.
      if (*n < dense_.size() + kSlack + 2 * count_) {
        // At least doubling keeps the number of copies low when ids rise one by one; the new cells
        // are zero, which means empty.
        if (*n >= dense_.size()) dense_.resize(std::max<std::size_t>(*n + 1, dense_.size() * 2), 0);
        if (dense_[*n] != 0) return false;
        dense_[*n] = id;
        ++count_;
        return true;
      }
    }
    bool added = other_.emplace(std::string(text), id).second;
    count_ += added;
    return added;
  }
  // The run's ids go where they would have gone had there been no run.
  void end_run() {
    // in_run_ stays false from here on, so no second run is started. The bounds are copied and
    // then cleared so that find stops answering from the range.
    in_run_ = false;
    const std::uint64_t start = run_start_;
    const std::uint64_t end = run_end_;
    run_start_ = run_end_ = 0;
    for (std::uint64_t n = start; n < end; ++n) insert_outside_run(std::to_string(n), n, n + run_offset_);
  }
  bool in_run_ = true;
  std::uint64_t run_start_ = 0;
  std::uint64_t run_end_ = 0;  // the run is [run_start_, run_end_)
  NodeId run_offset_ = 0;      // wraps: new id = file id + offset, modulo 2^64
  std::vector<NodeId> dense_;
  std::unordered_map<std::string, NodeId> other_;
  std::uint64_t count_ = 0;
};

// The import's transactions: one, or one per batch of records.
class Batches {
 public:
  Batches(GraphDB& db, std::uint64_t batch_size) : db_(db), batch_size_(batch_size) {}
  // Covers an import left with its transaction open, for instance by an exception. A destructor
  // can't return a status, so the result is dropped.
  ~Batches() {
    if (open_) (void)rollback();
  }

  Status begin() {
    TRY_ASSIGN(tx_, db_.allocate_tx_id());
    TRY_STATUS(db_.enter_transaction(tx_));
    db_.start_recording();
    // Set only after the steps that return a status, so rollback() does nothing when begin()
    // failed.
    open_ = true;
    in_batch_ = 0;
    return ok_status();
  }
  // After each record: commits the batch once it is full and begins the next.
  Status record_done(bool is_edge) {
    ++in_batch_;
    (is_edge ? batch_edges_ : batch_nodes_) += 1;
    // Size 0 keeps everything in one transaction. With size 2 the second record commits and begins
    // the next batch at once, so a full last batch leaves an empty one open, which run() drops.
    if (batch_size_ == 0 || in_batch_ < batch_size_) return ok_status();
    // commit() closes both bulk insertions, so the ones in use are noted before it and opened
    // again in the new transaction.
    const bool node_bulk = db_.node_bulk_open();
    const bool edge_bulk = db_.edge_bulk_open();
    TRY_STATUS(commit());
    TRY_STATUS(begin());
    if (node_bulk) TRY_STATUS(db_.begin_node_bulk());
    return edge_bulk ? db_.begin_edge_bulk() : ok_status();
  }
  Status commit() {
    // Both are finished whether or not they are open, so that what they still hold belongs to this
    // transaction. The header gets the new committed id before the dirty pages are collected for
    // the log.
    TRY_STATUS(db_.finish_node_bulk());
    TRY_STATUS(db_.finish_edge_bulk());
    db_.header_mut().last_committed_tx_id = tx_;
    TRY_STATUS(db_.write_header());
    TRY_STATUS(db_.commit_to_wal(tx_, db_.take_recent_dirty_pages()));
    db_.stop_recording();
    db_.clear_active_transaction();
    // Reached only when the log write succeeded. After a failure above, open_ is still set, so
    // abandon() rolls the batch back and its records don't enter the committed totals.
    open_ = false;
    ++committed_;
    nodes_committed_ += batch_nodes_;
    edges_committed_ += batch_edges_;
    batch_nodes_ = batch_edges_ = 0;
    return ok_status();
  }
  Status rollback() {
    if (!open_) return ok_status();
    // Cleared first, so the destructor doesn't repeat a rollback that failed. The bulk insertions
    // are abandoned before the pages are restored, so neither goes on with state from the dropped
    // transaction.
    open_ = false;
    batch_nodes_ = batch_edges_ = 0;
    db_.abandon_node_bulk();
    db_.abandon_edge_bulk();
    Status status = db_.rollback_transaction(db_.take_recent_dirty_pages());
    // A rollback that fails leaves the transaction open: the engine then refuses writes rather
    // than mix in pages it could not restore.
    if (!status) return status;
    db_.stop_recording();
    db_.clear_active_transaction();
    return ok_status();
  }
  std::uint64_t committed() const { return committed_; }
  std::uint64_t pending() const { return in_batch_; }
  std::uint64_t nodes_committed() const { return nodes_committed_; }
  std::uint64_t edges_committed() const { return edges_committed_; }

 private:
  GraphDB& db_;
  std::uint64_t batch_size_;
  TxId tx_ = 0;
  bool open_ = false;
  std::uint64_t in_batch_ = 0;
  std::uint64_t committed_ = 0;
  std::uint64_t batch_nodes_ = 0;
  std::uint64_t batch_edges_ = 0;
  std::uint64_t nodes_committed_ = 0;
  std::uint64_t edges_committed_ = 0;
};

// Text of more than 40 bytes is cut to its first 40 and gets three dots, which keeps a huge field
// from filling the message.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out = "`";
  out.append(text.substr(0, kShown));
  if (text.size() > kShown) out.append("...");
  out.push_back('`');
  return out;
}

// True for whatever is at the path, a directory too; TextReader::open then refuses the directory.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One import run: the open file's name, the record being read, and what to do with each record.
class Importer {
 public:
  Importer(GraphDB& db, const ImportOptions& options, ImportFailure& failure)
      : db_(db), options_(options), failure_(failure), batches_(db, options.batch_size) {}

  Result<ImportSummary> run() {
    // The run begins and commits transactions of its own, so it can't work inside another one.
    if (db_.active_transaction()) return GraphError::invalid_argument("cannot import while a transaction is open");
    if (options_.id_property && options_.id_property->empty()) {
      return GraphError::invalid_argument("idProperty must be a non-empty key");
    }
    // With an id property each node carries its file id itself, so no mapping is collected.
    keep_mapping_ = options_.keep_mapping && !options_.id_property;
    std::vector<std::string> files;
    if (options_.format == Format::Jsonl) {
      files.push_back(options_.path);
    } else if (options_.format == Format::Csv) {
      // The order of this list matters: the first CSV file is read as nodes and the second as
      // edges. nodes.csv is required and fails when opened if it is missing, while
      // relationships.csv may be absent.
      files.push_back(options_.path + "/nodes.csv");
      std::string relationships = options_.path + "/relationships.csv";
      if (file_exists(relationships)) files.push_back(relationships);
    } else {
      return GraphError::invalid_argument("graphml cannot be imported");
    }
    // Every file is opened before the transaction begins, so a relationships.csv that can't be
    // opened is reported before the first node is read. The sizes add up to the total for
    // progress.
    std::uint64_t total = 0;
    std::vector<TextReader> readers;
    for (const std::string& file : files) {
      auto reader = TextReader::open(file);
      if (!reader) return fail_file(file, std::move(reader).error());
      total += reader->size();
      readers.push_back(std::move(*reader));
    }
    ProgressPacer progress(options_.progress, total, 1 << 16, 1 << 24);
    // Bytes of the files already finished. After a nodes.csv of 1000 bytes, byte 200 of
    // relationships.csv counts as 1200.
    std::uint64_t before = 0;
    TRY_STATUS(batches_.begin());
    for (std::size_t i = 0; i < readers.size(); ++i) {
      // at() takes the file name from here, so it must be set before the reader runs.
      file_ = files[i];
      Status status = options_.format == Format::Jsonl ? read_jsonl(readers[i], progress, before)
                      : i == 0                         ? read_csv_nodes(readers[i], progress, before)
                                                       : read_csv_edges(readers[i], progress, before);
      if (!status) return abandon(std::move(status).error());
      before += readers[i].size();
    }
    // A batch begun after the last full one and left empty is dropped, not committed.
    Status status = batches_.pending() == 0 && batches_.committed() > 0 ? batches_.rollback() : batches_.commit();
    // A commit failure at this point belongs to no record, so abandon is told to use the error's
    // own text. An input without records still commits once, because committed() is then 0.
    if (!status) return abandon(std::move(status).error(), false);
    summary_.batches = batches_.committed();
    TRY_STATUS(progress.finish());
    return std::move(summary_);
  }

 private:
  // Rolls back the running transaction and fills in the failure; the error's text says it all.
  GraphError abandon(GraphError error, bool located = true) {
    // When the rollback fails too, its error replaces the first one and decides the kind returned
    // below.
    if (Status rolled = batches_.rollback(); !rolled) error = std::move(rolled).error();
    failure_.batches_committed = batches_.committed();
    failure_.nodes_committed = batches_.nodes_committed();
    failure_.edges_committed = batches_.edges_committed();
    // A file name in failure_ means that at() recorded a place and a reason, and both are kept.
    // Read, progress and commit errors come without one and supply their own text.
    if (!located || failure_.file.empty()) failure_.reason = error.display();
    std::string text;
    if (!failure_.file.empty()) {
      text = failure_.file + ": line " + std::to_string(failure_.line) + ", column " +
             std::to_string(failure_.column) + ": " + failure_.reason;
    } else {
      text = failure_.reason;
    }
    // Tells the caller what stays in the database. With a batch size of 100 and a refusal at the
    // 250th node, it names 2 batches and 200 nodes, and the 49 nodes added after them are gone.
    if (failure_.batches_committed == 0) {
      text += " (nothing was imported)";
    } else {
      text += " (" + std::to_string(failure_.batches_committed) + " batches were committed before it: " +
              std::to_string(failure_.nodes_committed) + " nodes, " + std::to_string(failure_.edges_committed) +
              " edges)";
    }
    // I/O errors keep their kind, so a caller can tell them from bad input; all others become
    // InvalidArgument.
    if (error.is(ErrorKind::Io)) return GraphError::io_other(text);
    return GraphError::invalid_argument(text);
  }
  // Used before a transaction has begun, so there is nothing to roll back. The name goes into the
  // message, and failure_.file is then cleared because there is no line or column to go with it.
  GraphError fail_file(const std::string& file, GraphError error) {
    failure_.file = file;
    failure_.reason = error.display();
    std::string text = file + ": " + failure_.reason + " (nothing was imported)";
    failure_.file.clear();
    if (error.is(ErrorKind::Io)) return GraphError::io_other(text);
    return GraphError::invalid_argument(text);
  }
  // Only notes the place and returns the bare reason; abandon() later adds file, line and column
  // to the message. A second call replaces the first place, so the order of calls decides which
  // one is reported.
  GraphError at(std::uint64_t line, std::uint64_t column, std::string reason) {
    failure_.file = file_;
    failure_.line = line;
    failure_.column = column;
    failure_.reason = std::move(reason);
    return GraphError::invalid_argument(failure_.reason);
  }
  GraphError at(const Located& where) { return at(where.line, where.column, where.reason); }

  // Nodes go through the engine's bulk insertion, opened with the first node and closed before
  // the first edge.
  Status add_node(Node& node, std::string_view file_id, std::uint64_t line, std::uint64_t column) {
    if (options_.id_property) {
      // The emplace below would leave an existing value as it is and lose the file id, so a clash
      // is refused here.
      if (node.properties.count(*options_.id_property) != 0) {
        return at(line, column, "the node already has a property " + quoted(*options_.id_property) +
                                    " (the idProperty)");
      }
      // A JSON id has passed parse_uint in json_id, so the result can be dereferenced. A CSV id
      // may be any text and is stored as a string.
      PropertyValue id_value = options_.format == Format::Jsonl
                                   ? PropertyValue::Int(static_cast<std::int64_t>(*parse_uint(file_id)))
                                   : PropertyValue::String(std::string(file_id));
      node.properties.emplace(*options_.id_property, std::move(id_value));
    }
    if (!db_.node_bulk_open()) {
      if (Status begun = db_.begin_node_bulk(); !begun) return at(line, column, begun.error().display());
    }
    auto id = db_.add_node_bulk(node);
    if (!id) return at(line, column, id.error().display());
    // The engine has the node already when a duplicate shows up; the refusal leads to abandon(),
    // whose rollback takes it out again.
    if (!ids_.insert(file_id, *id)) return at(line, column, "duplicate node id " + quoted(file_id));
    if (keep_mapping_) summary_.node_ids.emplace_back(std::string(file_id), *id);
    ++summary_.nodes;
    // Comes last because it may commit the batch. An error from here is then the commit's and
    // carries no place in the file.
    return batches_.record_done(false);
  }

  // Edges go through the engine's bulk insertion, opened with the first edge and kept open
  // across batches (each commit writes its heads first).
  Status add_edge(Edge& edge, std::uint64_t line, std::uint64_t column) {
    if (!db_.edge_bulk_open()) {
      // Called even if no node insertion is open, as after a commit. An error of either switch is
      // reported at the edge that caused it.
      if (Status finished = db_.finish_node_bulk(); !finished) return at(line, column, finished.error().display());
      if (Status begun = db_.begin_edge_bulk(); !begun) return at(line, column, begun.error().display());
    }
    auto id = db_.add_edge_bulk(edge);
    if (!id) return at(line, column, id.error().display());
    ++summary_.edges;
    return batches_.record_done(true);
  }

  // --- JSON lines ---

  static const char* json_kind(JsonValue::Kind kind) {
    switch (kind) {
      case JsonValue::Kind::Null: return "null";
      case JsonValue::Kind::Bool: return "a boolean";
      case JsonValue::Kind::Number: return "a number";
      case JsonValue::Kind::String: return "a string";
      case JsonValue::Kind::Array: return "an array";
      case JsonValue::Kind::Object: return "an object";
    }
    return "a value";
  }

  // Hands the id on as text, since IdMap is keyed by text for both formats. Only a JSON number is
  // taken, so the string "3" is refused. A missing member has no offset and is reported at column
  // 1.
  Check json_id(std::uint64_t line, const JsonValue* value, const char* name, std::string& out) {
    if (value == nullptr || value->kind != JsonValue::Kind::Number || !parse_uint(value->text)) {
      return Located{line, value ? value->offset + 1 : 1,
                     std::string("`") + name + "` must be a non-negative integer"};
    }
    out = value->text;
    return std::nullopt;
  }

  // A number arrives as text and is parsed by the declared type, so 7 becomes an Int under "int"
  // and a Float under "float". Each refusal points at the member that caused it, or at the whole
  // object when a member is missing.
  Check json_property_value(std::uint64_t line, const JsonValue& v, PropertyValue& out) {
    auto bad = [&](const JsonValue& at_value, std::string reason) {
      return Located{line, at_value.offset + 1, std::move(reason)};
    };
    if (v.kind != JsonValue::Kind::Object) return bad(v, "a property value must be an object {type, value}");
    const JsonValue* type = v.find("type");
    const JsonValue* value = v.find("value");
    if (type == nullptr) return bad(v, "missing field `type`");
    if (value == nullptr) return bad(v, "missing field `value`");
    if (type->kind != JsonValue::Kind::String) return bad(*type, "`type` must be a string");
    const std::string& t = type->text;
    if (t == "int") {
      auto n = value->kind == JsonValue::Kind::Number ? parse_int(value->text) : std::nullopt;
      if (!n) return bad(*value, "invalid int value");
      out = PropertyValue::Int(*n);
    } else if (t == "float") {
      std::optional<double> d;
      // JSON has no number form for NaN and the infinities, so exactly these three strings are
      // accepted too; a string such as "1.5" is still refused.
      if (value->kind == JsonValue::Kind::Number) d = parse_float(value->text);
      if (value->kind == JsonValue::Kind::String && (value->text == "NaN" || value->text == "Infinity" ||
                                                     value->text == "-Infinity")) {
        d = parse_float(value->text);
      }
      if (!d) return bad(*value, "invalid float value");
      out = PropertyValue::Float(*d);
    } else if (t == "bool") {
      if (value->kind != JsonValue::Kind::Bool) return bad(*value, "invalid bool value");
      out = PropertyValue::Bool(value->boolean);
    } else if (t == "string") {
      if (value->kind != JsonValue::Kind::String) return bad(*value, "invalid string value");
      // json_line has checked the raw bytes of the line; this covers the parsed string, which may
      // differ from them where the JSON uses escapes.
      if (first_invalid_utf8(value->text) != std::string_view::npos) return bad(*value, "string is not valid UTF-8");
      out = PropertyValue::String(value->text);
    } else if (t == "bytes") {
      if (value->kind != JsonValue::Kind::Array) return bad(*value, "invalid bytes value");
      Bytes bytes;
      bytes.reserve(value->items.size());
      for (const JsonValue& item : value->items) {
        // Each item is one byte: [0, 255] gives two bytes, while 256 is refused at its own column.
        auto b = item.kind == JsonValue::Kind::Number ? parse_uint(item.text) : std::nullopt;
        if (!b || *b > 255) return bad(item, "invalid byte value");
        bytes.push_back(static_cast<std::uint8_t>(*b));
      }
      out = PropertyValue::Bytes(std::move(bytes));
    } else {
      return bad(*type, "unknown property type " + quoted(t));
    }
    return std::nullopt;
  }

  // A missing `properties` member means none. names and values run in parallel, so names[i]
  // belongs to values[i].
  Check json_properties(std::uint64_t line, const JsonValue* value, Properties& out) {
    if (value == nullptr) return std::nullopt;
    if (value->kind != JsonValue::Kind::Object) {
      return Located{line, value->offset + 1, "`properties` must be an object"};
    }
    for (std::size_t i = 0; i < value->names.size(); ++i) {
      const std::string& key = value->names[i];
      const JsonValue& v = value->values[i];
      if (key.empty()) return Located{line, v.offset + 1, "property keys must be non-empty"};
      if (first_invalid_utf8(key) != std::string_view::npos) {
        return Located{line, v.offset + 1, "property key is not valid UTF-8"};
      }
      PropertyValue pv;
      if (Check c = json_property_value(line, v, pv)) return c;
      // emplace keeps the first value and returns false for a repeated key, which is refused so
      // that neither value is dropped silently.
      if (!out.emplace(key, std::move(pv)).second) {
        return Located{line, v.offset + 1, "duplicate property key " + quoted(key)};
      }
    }
    return std::nullopt;
  }

  // Unknown members are refused and not skipped, so a misspelt name is reported instead of its
  // data being lost.
  Check json_members(std::uint64_t line, const JsonValue& object, std::initializer_list<std::string_view> known) {
    for (std::size_t i = 0; i < object.names.size(); ++i) {
      const std::string& key = object.names[i];
      const JsonValue& v = object.values[i];
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        return Located{line, v.offset + 1, "unknown field " + quoted(key)};
      }
    }
    return std::nullopt;
  }

  Status json_line(std::uint64_t line, const std::string& text) {
    // Checked before parsing, while the byte offset in the line still gives the column directly.
    if (std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
      return at(line, bad + 1, "invalid UTF-8");
    }
    std::size_t error_offset = 0;
    auto parsed = parse_json(text, error_offset);
    if (!parsed) return at(line, error_offset + 1, "malformed JSON: " + parsed.error().detail());
    const JsonValue& object = *parsed;
    if (object.kind != JsonValue::Kind::Object) {
      return at(line, 1, std::string("expected an object, found ") + json_kind(object.kind));
    }
    // One edge member is enough. A line with only `typeName` counts as an edge and is refused for
    // its missing `sourceNodeId`, which says more than an unknown field on a node.
    bool is_edge = object.find("typeName") || object.find("sourceNodeId") || object.find("targetNodeId");
    if (!is_edge) {
      // Edges are resolved the moment they are read, and the first one closes the node insertion,
      // so a later node can't be taken.
      if (saw_edge_) return at(line, 1, "a node after the first edge: nodes come first");
      if (Check c = json_members(line, object, {"id", "labels", "properties"})) return at(*c);
      std::string file_id;
      if (Check c = json_id(line, object.find("id"), "id", file_id)) return at(*c);
      Node node;
      if (const JsonValue* labels = object.find("labels")) {
        if (labels->kind != JsonValue::Kind::Array) return at(line, labels->offset + 1, "`labels` must be an array");
        for (const JsonValue& label : labels->items) {
          if (label.kind != JsonValue::Kind::String || label.text.empty()) {
            return at(line, label.offset + 1, "a label must be a non-empty string");
          }
          node.labels.push_back(label.text);
        }
      }
      if (Check c = json_properties(line, object.find("properties"), node.properties)) return at(*c);
      return add_node(node, file_id, line, 1);
    }
    saw_edge_ = true;
    // An edge may carry an `id`, but it isn't read.
    if (Check c = json_members(line, object, {"id", "sourceNodeId", "targetNodeId", "typeName", "properties"})) {
      return at(*c);
    }
    Edge edge;
    for (auto [name, target] : {std::pair{"sourceNodeId", &edge.source_node_id}, std::pair{"targetNodeId", &edge.target_node_id}}) {
      std::string file_id;
      const JsonValue* value = object.find(name);
      if (Check c = json_id(line, value, name, file_id)) return at(*c);
      auto id = ids_.find(file_id);
      // json_id has made sure that value isn't null. The map holds only nodes of this import, so
      // an edge can't refer to a node that was in the database before.
      if (!id) return at(line, value->offset + 1, "unknown node id " + quoted(file_id));
      *target = *id;
    }
    const JsonValue* type = object.find("typeName");
    if (type == nullptr) return at(line, 1, "missing field `typeName`");
    if (type->kind != JsonValue::Kind::String || type->text.empty()) {
      return at(line, type->offset + 1, "`typeName` must be a non-empty string");
    }
    edge.type_name = type->text;
    if (Check c = json_properties(line, object.find("properties"), edge.properties)) return at(*c);
    return add_edge(edge, line, 1);
  }

  Status read_jsonl(TextReader& reader, ProgressPacer& progress, std::uint64_t before) {
    std::string line;
    for (;;) {
      TRY_ASSIGN(bool more, reader.next_line(line));
      if (!more) return ok_status();
      // Blank lines are skipped, but the reader has counted them, so the line numbers in messages
      // stay right.
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      TRY_STATUS(json_line(reader.line_number(), line));
      TRY_STATUS(progress.at(before + reader.position()));
    }
  }

  // --- CSV ---

  enum class ColumnRole { Id, Labels, Start, End, Type, Property, Ignore };
  // `key` is the property name and is used for Property columns; `kind` matters for those alone.
  struct Column {
    ColumnRole role;
    std::string key;
    PropertyKind kind = PropertyKind::String;
  };

  // Ignores ASCII case. Note that `byte` is an integer type, while `bytes` is base64 data.
  static std::optional<PropertyKind> csv_type(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    if (lower == "string") return PropertyKind::String;
    if (lower == "int" || lower == "long" || lower == "short" || lower == "byte") return PropertyKind::Int;
    if (lower == "float" || lower == "double") return PropertyKind::Float;
    if (lower == "boolean") return PropertyKind::Bool;
    if (lower == "bytes") return PropertyKind::Bytes;
    return std::nullopt;
  }

  // Takes the first record straight from the reader, before the record stream is started on it.
  // One Column is added per field in file order, so columns[i] describes fields[i] of every later
  // record.
  Status csv_header(TextReader& reader, bool edges, std::vector<Column>& columns) {
    std::vector<CsvField> fields;
    std::size_t count = 0;
    auto more = reader.next_record(fields, count);
    if (!more) return at(reader.line_number(), reader.error_column(), more.error().detail());
    if (!*more) return at(1, 1, "the file is empty: expected a header line");
    bool has[5] = {};
    for (std::size_t i = 0; i < count; ++i) {
      const CsvField& f = fields[i];
      if (first_invalid_utf8(f.text) != std::string_view::npos) return at(f.line, f.column, "invalid UTF-8");
      // The last colon separates name and type, so `a:b:int` is an int property named `a:b`.
      // Without a colon the whole text is the name and the type is string.
      std::size_t colon = f.text.rfind(':');
      std::string name = colon == std::string::npos ? f.text : f.text.substr(0, colon);
      std::string type = colon == std::string::npos ? "" : f.text.substr(colon + 1);
      // A group in parentheses after ID, START_ID or END_ID names an id space; one space is used.
      std::string role = type.substr(0, type.find('('));
      Column column{ColumnRole::Property, name};
      int slot = -1;
      // `:ID(Person)` has the role ID. Roles are matched with their case, unlike value types, and
      // only in the file they belong to: `x:START_ID` in nodes.csv falls through to the end and is
      // refused as an unknown type.
      if (!edges && role == "ID") column.role = ColumnRole::Id, slot = 0;
      else if (!edges && role == "LABEL") column.role = ColumnRole::Labels, slot = 1;
      else if (edges && role == "START_ID") column.role = ColumnRole::Start, slot = 2;
      else if (edges && role == "END_ID") column.role = ColumnRole::End, slot = 3;
      else if (edges && role == "TYPE") column.role = ColumnRole::Type, slot = 4;
      else if (role == "IGNORE") column.role = ColumnRole::Ignore;
      else if (name.empty()) return at(f.line, f.column, "column " + quoted(f.text) + " has no property name");
      else if (colon == std::string::npos) column.kind = PropertyKind::String;
      else if (auto kind = csv_type(type)) column.kind = *kind;
      else return at(f.line, f.column, "unknown type " + quoted(type) + " in column " + quoted(f.text));
      // Only the five required or structural roles have a slot and may appear once. Ignored
      // columns may repeat, and a repeated property name is left to csv_property.
      if (slot >= 0) {
        if (has[slot]) return at(f.line, f.column, "a second " + quoted(f.text) + " column");
        has[slot] = true;
      }
      columns.push_back(std::move(column));
    }
    // The slot numbers must match those given out in the loop above.
    auto need = [&](int slot, const char* name) -> Status {
      if (!has[slot]) return at(1, 1, std::string("the header has no ") + name + " column");
      return ok_status();
    };
    if (!edges) return need(0, ":ID");
    TRY_STATUS(need(2, ":START_ID"));
    TRY_STATUS(need(3, ":END_ID"));
    return need(4, ":TYPE");
  }

  // In a string column `""` stores an empty string, and nothing between the commas stores no
  // property. In an int, float or boolean column both leave the property out.
  Check csv_property(const CsvField& f, const Column& column, Properties& out) {
    // An empty field leaves the property out; a quoted empty field is an empty string or bytes.
    if (f.text.empty() && !(f.quoted && (column.kind == PropertyKind::String || column.kind == PropertyKind::Bytes))) {
      return std::nullopt;
    }
    auto bad = [&](const char* what) {
      return Located{f.line, f.column, std::string("invalid ") + what + " value " + quoted(f.text) + " in column " +
                                           quoted(column.key)};
    };
    PropertyValue value;
    switch (column.kind) {
      case PropertyKind::Int: {
        auto n = parse_int(f.text);
        if (!n) return bad("int");
        value = PropertyValue::Int(*n);
        break;
      }
      case PropertyKind::Float: {
        auto d = parse_float(f.text);
        if (!d) return bad("float");
        value = PropertyValue::Float(*d);
        break;
      }
      case PropertyKind::Bool: {
        auto b = parse_bool(f.text);
        if (!b) return bad("boolean");
        value = PropertyValue::Bool(*b);
        break;
      }
      case PropertyKind::String: value = PropertyValue::String(f.text); break;
      case PropertyKind::Bytes: {
        auto bytes = decode_base64(f.text);
        if (!bytes) return bad("base64");
        value = PropertyValue::Bytes(std::move(*bytes));
        break;
      }
    }
    // Two columns may share a name; a record is refused only when both hold a value, so the
    // columns can complement each other.
    if (!out.emplace(column.key, std::move(value)).second) {
      return Located{f.line, f.column, "a second value for property " + quoted(column.key)};
    }
    return std::nullopt;
  }

  // Hands each checked record of the file to `use` as it comes from the reading thread; a
  // refusal is reported after every record before it has been used. `ahead` sees each record
  // a few records before `use` does, to start loading what that will read.
  // The records themselves were written by the reading thread on another core: they are asked
  // for twice as far ahead, without waiting for them.
  static constexpr std::size_t kRecordsAhead = 8;
  template <class Use, class Ahead>
  Status for_each_record(TextReader& reader, std::size_t width, ProgressPacer& progress, std::uint64_t before,
                         Use&& use, Ahead&& ahead) {
    // `width` is the header's column count. The callers index their columns by field position, so
    // they depend on records having no more fields than that.
    TRY_ASSIGN(auto stream, CsvRecordStream::start(reader, width));
    // Steps of 64 bytes touch each cache line of that size under the CsvField entries. Longer text
    // that a field keeps elsewhere isn't requested here.
    auto prefetch_record = [&](const CsvRecordStream::Batch& batch, std::size_t i) {
      std::span<const CsvField> fields = stream->record(batch, i);
      const char* start = reinterpret_cast<const char*>(fields.data());
      for (std::size_t at = 0; at < fields.size_bytes(); at += 64) prefetch(start + at);
    };
    for (;;) {
      const CsvRecordStream::Batch& batch = stream->next();
      // The main loop reaches for records i + 16 and i + 8, so the first 16 and the first 8 must
      // be requested up front. In a batch of 20, i = 3 asks for record 19, the last one, and later
      // turns ask for no more.
      for (std::size_t i = 0; i < std::min(batch.records, 2 * kRecordsAhead); ++i) prefetch_record(batch, i);
      for (std::size_t i = 0; i < std::min(batch.records, kRecordsAhead); ++i) ahead(stream->record(batch, i));
      for (std::size_t i = 0; i < batch.records; ++i) {
        if (i + 2 * kRecordsAhead < batch.records) prefetch_record(batch, i + 2 * kRecordsAhead);
        if (i + kRecordsAhead < batch.records) ahead(stream->record(batch, i + kRecordsAhead));
        TRY_STATUS(use(stream->record(batch, i)));
      }
      // Uses the batch's own position, since the reading thread may have moved the reader further
      // on.
      TRY_STATUS(progress.at(before + batch.position));
      // Looked at only after the batch's records were used, so an earlier record's refusal comes
      // first. A failure is passed on as it is, while a refusal has a line and column and goes
      // through at().
      if (batch.failure) return *batch.failure;
      if (batch.refusal) return at(batch.refusal->line, batch.refusal->column, batch.refusal->reason);
      if (batch.end) return ok_status();
    }
  }

  Status read_csv_nodes(TextReader& reader, ProgressPacer& progress, std::uint64_t before) {
    std::vector<Column> columns;
    TRY_STATUS(csv_header(reader, false, columns));
    // One node reused from record to record keeps its label list's storage.
    Node node;
    return for_each_record(reader, columns.size(), progress, before, [&](std::span<const CsvField> fields) -> Status {
      // Both lists must be emptied, because add_node also puts the id property into this node;
      // left there, it would make the next record look like a clash.
      node.labels.clear();
      node.properties.clear();
      const CsvField* id_field = nullptr;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const CsvField& f = fields[i];
        const Column& column = columns[i];
        if (column.role == ColumnRole::Id) {
          if (f.text.empty()) return at(f.line, f.column, "empty node id");
          id_field = &f;
        } else if (column.role == ColumnRole::Labels) {
          std::string_view rest = f.text;
          // `A;B` gives A and then B. `A;;B` meets an empty label at the top of the loop, and `A;`
          // is caught by the check at its end. An empty field gives a node without labels.
          while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view label = rest.substr(0, semi);
            if (label.empty()) return at(f.line, f.column, "empty label in " + quoted(f.text));
            node.labels.emplace_back(label);
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
            if (rest.empty()) return at(f.line, f.column, "empty label in " + quoted(f.text));
          }
        } else if (column.role == ColumnRole::Property) {
          if (Check c = csv_property(f, column, node.properties)) return at(*c);
        }
      }
      // id_field is set here because csv_header insists on an ID column and a record of the
      // header's width has a field for it.
      return add_node(node, id_field->text, id_field->line, id_field->column);
    }, [](std::span<const CsvField>) {});
  }

  // Edges are inserted a few records behind the parse, so that the places the ones coming up
  // touch (their endpoints' chain heads and index entries, at random places, and for a node met
  // first its record) are already on their way into the cache when their turn comes.
  static constexpr std::size_t kLookupAhead = 16;
  static constexpr std::size_t kRecordAhead = 8;
  struct PendingEdge {
    Edge edge;
    std::uint64_t line = 0;
  };

  Status read_csv_edges(TextReader& reader, ProgressPacer& progress, std::uint64_t before) {
    std::vector<Column> columns;
    TRY_STATUS(csv_header(reader, true, columns));
    // A ring of 16 slots: the pending edges start at `head` and wrap around. At most 15 wait
    // between two records, so there is a free slot for the next one.
    std::array<PendingEdge, kLookupAhead> window;
    std::size_t head = 0;     // oldest pending edge
    std::size_t pending = 0;  // edges parsed and not yet inserted
    auto insert_oldest = [&]() -> Status {
      PendingEdge& next = window[head];
      head = (head + 1) % kLookupAhead;
      --pending;
      // In steady reading, inserting the edge in slot 3 moves head to 4 and leaves 15 pending, so
      // (4 + 15 - 8) % 16 = 11 is the edge eight places behind it. Its records are requested eight
      // insertions before they are needed.
      if (pending >= kRecordAhead && db_.edge_bulk_open()) {
        const Edge& ahead = window[(head + pending - kRecordAhead) % kLookupAhead].edge;
        db_.prefetch_edge_bulk_records(ahead.source_node_id, ahead.target_node_id);
      }
      return add_edge(next.edge, next.line, 1);
    };
    // Goes from the oldest on, so the edges enter the engine in file order.
    auto drain = [&]() -> Status {
      while (pending > 0) TRY_STATUS(insert_oldest());
      return ok_status();
    };
    Status read = for_each_record(reader, columns.size(), progress, before, [&](std::span<const CsvField> fields) -> Status {
      // With head 3 and 15 pending this is slot 18 % 16 = 2. The slot counts as pending only after
      // the whole record has been accepted, so a refused record is not inserted by drain().
      PendingEdge& slot = window[(head + pending) % kLookupAhead];
      // Reused: the type text keeps its storage from one edge to the next.
      slot.edge.properties.clear();
      // The edge may be inserted many records later, so its line is kept for the message of a
      // failed insertion.
      slot.line = fields[0].line;
      Edge& edge = slot.edge;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const CsvField& f = fields[i];
        const Column& column = columns[i];
        if (column.role == ColumnRole::Start || column.role == ColumnRole::End) {
          auto id = ids_.find(f.text);
          if (!id) {
            // The edges before this one go in first, and if one of them fails, its error is
            // returned instead. at() must come after, or the drained edges could overwrite the
            // place.
            TRY_STATUS(drain());
            return at(f.line, f.column,
                      f.text.empty() ? std::string(column.role == ColumnRole::Start ? "missing start id" : "missing end id")
                                     : "unknown node id " + quoted(f.text));
          }
          (column.role == ColumnRole::Start ? edge.source_node_id : edge.target_node_id) = *id;
        } else if (column.role == ColumnRole::Type) {
          if (f.text.empty()) {
            TRY_STATUS(drain());
            return at(f.line, f.column, "empty relationship type");
          }
          edge.type_name = f.text;
        } else if (column.role == ColumnRole::Property) {
          if (Check c = csv_property(f, column, edge.properties)) {
            TRY_STATUS(drain());
            return at(*c);
          }
        }
      }
      // Both endpoints are known now, so their chain heads and index entries are requested as the
      // edge enters the window. The records follow from insert_oldest, closer to its turn.
      if (db_.edge_bulk_open()) db_.prefetch_edge_bulk(edge.source_node_id, edge.target_node_id);
      if (++pending == kLookupAhead) return insert_oldest();
      return ok_status();
    }, [&](std::span<const CsvField> fields) {
      // While the ids form one run, find computes the new id from the offset, so there is nothing
      // to load.
      if (!ids_.reads_memory()) return;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (columns[i].role == ColumnRole::Start || columns[i].role == ColumnRole::End) ids_.prefetch(fields[i].text);
      }
    });
    // A refused record is reported after every edge before it is in.
    if (!read) {
      // No file name means an error without a place, such as a failed read or commit. It goes back
      // as it is, and the edges still waiting are dropped, since the batch is rolled back anyway.
      if (failure_.file.empty()) return read;
      Located where{failure_.line, failure_.column, failure_.reason};
      TRY_STATUS(drain());
      return at(where);
    }
    // Up to 15 edges still wait in the window when the file ends.
    return drain();
  }

  // The database, options and failure belong to the caller and must outlive the run.
  GraphDB& db_;
  const ImportOptions& options_;
  ImportFailure& failure_;
  Batches batches_;
  ImportSummary summary_;
  IdMap ids_;
  std::string file_;
  bool keep_mapping_ = true;
  bool saw_edge_ = false;
};

}  // namespace

Result<ImportSummary> import_graph(GraphDB& db, const ImportOptions& options, ImportFailure& failure) {
  // Cleared first, because abandon() would take a file name left from an earlier import for a
  // place in this one.
  failure = ImportFailure();
  Importer importer(db, options, failure);
  return importer.run();
}

}  // namespace tandrel::db::interchange
