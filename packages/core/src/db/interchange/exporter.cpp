/*
 * Writes the whole graph as JSON lines, a pair of CSV files or one GraphML file. export_graph
 * picks the format; each one walks nodes and then edges in id order through write_rows, which
 * fills the output buffer, counts the row and ticks the pacer. CSV and GraphML first make a schema
 * pass that gives a column to each property key and kind, so the records must not change between
 * the two passes. Output goes to temporary files that OutputFile renames on commit and otherwise
 * removes.
 */
#include "db/interchange/exporter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <type_traits>
#include <utility>

#include "db/interchange/files.h"
#include "db/interchange/progress.h"
#include "db/interchange/text.h"

namespace tandrel::db::interchange {

namespace {

// Node ids are read from the index in windows of this many ids, so no list of every id is made.
constexpr NodeId kIdWindow = 1 << 16;

// The type names in CSV headers and in the suffixes of GraphML attribute names. JSON lines has its
// own set in json_value, where a boolean is "bool" rather than "boolean".
const char* kind_type_name(PropertyKind kind) {
  switch (kind) {
    case PropertyKind::Bool: return "boolean";
    case PropertyKind::Int: return "int";
    case PropertyKind::Float: return "float";
    case PropertyKind::String: return "string";
    case PropertyKind::Bytes: return "bytes";
  }
  return "string";
}

// GraphML has no type for raw bytes, so they are declared as strings and carried as base64 text.
const char* kind_graphml_type(PropertyKind kind) {
  switch (kind) {
    case PropertyKind::Bool: return "boolean";
    case PropertyKind::Int: return "long";
    case PropertyKind::Float: return "double";
    default: return "string";
  }
}

// Visits nodes in windows of ids from 1 up to the last id, and stops at the first error, whether
// from the database or from `visit`. An empty graph has no last id and succeeds without a visit.
template <class F>
Status for_each_node(GraphDB& db, F&& visit) {
  std::optional<NodeId> last = db.get_last_node();
  if (!last) return ok_status();
  for (NodeId start = 1;; start += kIdWindow) {
    // Subtracting from the last id, rather than adding to start, keeps the test from overflowing
    // near the top of the id range. With a last id of 70000 the windows are 1 to 65536 and 65537
    // to 70000, and the second one ends the loop.
    NodeId end = *last - start < kIdWindow ? *last : start + kIdWindow - 1;
    for (NodeId id : db.get_nodes_in_range(start, end)) {
      TRY_ASSIGN(const Node* node, db.get_node_ref(id));
      // An id that the index lists but that has no record means the two disagree, so the export
      // fails rather than leaving the node out.
      if (node == nullptr) return GraphError::corruption("indexed node has no record");
      TRY_STATUS(visit(*node));
    }
    if (end == *last) return ok_status();
  }
}

// Probes edge ids one by one, skipping those the index lacks. `remaining` ends the walk once as
// many edges as the index holds were found, so a long run of unused ids at the end is not probed.
template <class F>
Status for_each_edge(GraphDB& db, F&& visit) {
  std::uint64_t remaining = db.edge_index().size();
  for (EdgeId id = 1; remaining > 0 && id < db.header().next_edge_id; ++id) {
    if (!db.edge_index().contains(id)) continue;
    --remaining;
    TRY_ASSIGN(Edge edge, db.load_edge(id));
    TRY_STATUS(visit(edge));
  }
  return ok_status();
}

// Does not follow a symbolic link, so a dangling one also counts as an existing file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One output file: written under a temporary name, renamed into place by commit.
class OutputFile {
 public:
  // Without `overwrite` an existing file is refused before the temporary one is created. The
  // rename in commit does not check again.
  static Result<OutputFile> create(const std::string& path, bool overwrite) {
    if (!overwrite && exists(path)) {
      return GraphError::invalid_argument(path + " already exists (pass overwrite: true to replace it)");
    }
    OutputFile out;
    out.path_ = path;
    out.temp_ = path + ".partial";
    TRY_ASSIGN(out.writer_, TextWriter::create(out.temp_));
    return out;
  }
  OutputFile() = default;
  OutputFile(OutputFile&&) = default;
  OutputFile& operator=(OutputFile&&) = default;
  // Runs on each early return of an export, so a failed one leaves no temporary file behind. An
  // object that was never given a path has an empty temp_ and removes nothing.
  ~OutputFile() {
    if (!temp_.empty() && !done_) ::unlink(temp_.c_str());
  }
  std::string& buffer() { return writer_.buffer(); }
  Status maybe_flush() { return writer_.maybe_flush(); }
  Status commit() {
    TRY_STATUS(writer_.finish());
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return GraphError::io_from_errno(errno);
    // Set only after the rename succeeded; if finish or the rename fails, the destructor still
    // removes the temporary file.
    done_ = true;
    return ok_status();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string temp_;
  TextWriter writer_;
  bool done_ = false;
};

// Writes one row a record of the kind `Record` into `file` by `row(out, record)`: each row is
// counted in `written`, flushed when the buffer is full and reported to the pacer.
template <class Record, class Row>
Status write_rows(GraphDB& db, OutputFile& file, ProgressPacer& pacer, std::uint64_t& written, Row&& row) {
  // The row is appended whole before maybe_flush is called, and an error from the flush or the
  // pacer travels back through the walk and ends the export.
  auto write = [&](const Record& record) -> Status {
    row(file.buffer(), record);
    ++written;
    TRY_STATUS(file.maybe_flush());
    return pacer.tick();
  };
  // `Record` cannot be deduced from the arguments, so callers name it; a type other than Node
  // selects the edge walk.
  if constexpr (std::is_same_v<Record, Node>) {
    return for_each_node(db, write);
  } else {
    return for_each_edge(db, write);
  }
}

// The labels one after another with `separator` between, each written by `append_one`.
template <class Append>
void append_labels(std::string& out, const std::vector<std::string>& labels, char separator, Append&& append_one) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back(separator);
    append_one(out, labels[i]);
  }
}

// --- JSON lines ---

void json_value(std::string& out, const PropertyValue& value) {
  out.append("{\"type\":\"");
  switch (value.kind()) {
    case PropertyKind::Bool:
      out.append("bool\",\"value\":");
      out.append(value.as_bool() ? "true" : "false");
      break;
    case PropertyKind::Int:
      out.append("int\",\"value\":");
      append_int(out, value.as_int());
      break;
    case PropertyKind::Float: {
      out.append("float\",\"value\":");
      // `v != v` holds for NaN. Infinity minus infinity is NaN, which differs from 0, so both
      // infinities are quoted too, while 1.5 - 1.5 is 0 and 1.5 is written as a bare number.
      double v = value.as_float();
      // JSON has no number for these; the importer reads the words back.
      if (v != v || v - v != 0) {
        out.push_back('"');
        append_float(out, v);
        out.push_back('"');
      } else {
        append_float(out, v);
      }
      break;
    }
    case PropertyKind::String:
      out.append("string\",\"value\":");
      append_json_string(out, value.as_string());
      break;
    case PropertyKind::Bytes: {
      // Bytes become an array of decimal numbers: the two bytes 0x01 and 0xff give [1,255], and an
      // empty value gives [].
      out.append("bytes\",\"value\":[");
      bool first = true;
      for (std::uint8_t b : value.as_bytes()) {
        if (!first) out.push_back(',');
        first = false;
        append_uint(out, b);
      }
      out.push_back(']');
      break;
    }
  }
  out.push_back('}');
}

// Writes only the "properties" member, not an enclosing object, so the caller puts the comma
// before it. A record without properties gets an empty object.
void json_properties(std::string& out, const Properties& properties) {
  out.append("\"properties\":{");
  bool first = true;
  for (const auto& [key, value] : properties) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    json_value(out, value);
  }
  out.push_back('}');
}

Status export_jsonl(GraphDB& db, const ExportOptions& options, ExportSummary& summary) {
  TRY_ASSIGN(OutputFile file, OutputFile::create(options.path, options.overwrite));
  // Each record is visited once here, so the total is nodes plus edges; the formats with a schema
  // pass count each record twice.
  ProgressPacer pacer(options.progress, db.node_index().size() + db.edge_index().size(), 1, 65536);
  TRY_STATUS(write_rows<Node>(db, file, pacer, summary.nodes, [](std::string& out, const Node& node) {
    out.append("{\"id\":");
    append_uint(out, node.id);
    out.append(",\"labels\":[");
    append_labels(out, node.labels, ',', append_json_string);
    out.append("],");
    json_properties(out, node.properties);
    out.append("}\n");
  }));
  TRY_STATUS(write_rows<Edge>(db, file, pacer, summary.edges, [](std::string& out, const Edge& edge) {
    out.append("{\"id\":");
    append_uint(out, edge.id);
    out.append(",\"sourceNodeId\":");
    append_uint(out, edge.source_node_id);
    out.append(",\"targetNodeId\":");
    append_uint(out, edge.target_node_id);
    out.append(",\"typeName\":");
    append_json_string(out, edge.type_name);
    out.push_back(',');
    json_properties(out, edge.properties);
    out.append("}\n");
  }));
  TRY_STATUS(file.commit());
  // Listed only after commit, so the summary names files that are in place.
  summary.files.push_back(options.path);
  return pacer.finish();
}

// --- columns shared by CSV and GraphML: one per (key, kind) seen ---

using Columns = std::map<std::pair<std::string, PropertyKind>, std::size_t>;

// Indexes follow the map's order, which is final only when every record has been collected.
// Calling this earlier would let a later key shift the positions: "name" alone is 0, but becomes 1
// once "age" is added.
void number_columns(Columns& columns) {
  std::size_t i = 0;
  for (auto& [key, index] : columns) index = i++;
}

// The index 0 is a placeholder until number_columns runs. emplace leaves a pair that is already
// there alone, so a repeated key and kind adds no column.
void collect(Columns& columns, const Properties& properties) {
  for (const auto& [key, value] : properties) columns.emplace(std::make_pair(key, value.kind()), 0);
}

// The CSV text of a value: numbers exactly, bytes in base64.
// The schema pass of the formats with one column a property key: every key of nodes and of
// edges, numbered. `check` sees each node first and may refuse it.
template <class Check>
Status collect_columns(GraphDB& db, ProgressPacer& pacer, Columns& node_columns, Columns& edge_columns, Check&& check) {
  TRY_STATUS(for_each_node(db, [&](const Node& node) -> Status {
    // The check runs before the node's keys are collected, and its error ends the pass. Callers
    // create their output files after this pass, so a refusal here leaves no output file.
    TRY_STATUS(check(node));
    collect(node_columns, node.properties);
    return pacer.tick();
  }));
  TRY_STATUS(for_each_edge(db, [&](const Edge& edge) -> Status {
    collect(edge_columns, edge.properties);
    return pacer.tick();
  }));
  number_columns(node_columns);
  number_columns(edge_columns);
  return ok_status();
}

// graphml_data takes its booleans and numbers from here as well, so a change to their text changes
// both formats.
void csv_value(std::string& out, const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyKind::Bool: out.append(value.as_bool() ? "true" : "false"); break;
    case PropertyKind::Int: append_int(out, value.as_int()); break;
    case PropertyKind::Float: append_float(out, value.as_float()); break;
    case PropertyKind::String: append_csv_field(out, value.as_string(), true); break;
    case PropertyKind::Bytes: {
      std::string text;
      append_base64(text, value.as_bytes());
      append_csv_field(out, text, true);
      break;
    }
  }
}

void csv_header(std::string& out, std::initializer_list<const char*> fixed, const Columns& columns) {
  bool first = true;
  for (const char* name : fixed) {
    if (!first) out.push_back(',');
    first = false;
    out.append(name);
  }
  // The fixed columns come first and there is at least one, so each property column can start with
  // a comma. An integer property "age" gets the header age:int.
  for (const auto& [column, index] : columns) {
    out.push_back(',');
    append_csv_field(out, column.first + ":" + kind_type_name(column.second), false);
  }
  out.push_back('\n');
}

// The properties in column order: map order by key, and one column per key and kind.
void csv_properties(std::string& out, const Properties& properties, const Columns& columns) {
  auto it = properties.begin();
  for (const auto& [column, index] : columns) {
    // The comma is written whether or not the record has the property, so that each row has as
    // many fields as the header.
    out.push_back(',');
    while (it != properties.end() && it->first < column.first) ++it;
    // The iterator is not moved past a match, because the next column may be the same key with
    // another kind. With columns age:int and age:string, an integer 7 fills the first and leaves
    // the second empty.
    if (it != properties.end() && it->first == column.first && it->second.kind() == column.second) {
      csv_value(out, it->second);
    }
  }
}

// An existing directory is fine. Only the last path component is created, so a missing parent
// fails with an Io error.
Status ensure_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat st {};
    // Follows symbolic links, unlike `exists`, so a link to a directory is accepted.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
    return GraphError::invalid_argument(path + " is not a directory");
  }
  return GraphError::io_from_errno(errno);
}

Status export_csv(GraphDB& db, const ExportOptions& options, ExportSummary& summary) {
  TRY_STATUS(ensure_directory(options.path));
  std::uint64_t records = db.node_index().size() + db.edge_index().size();
  // The schema pass reads every record once before the writing pass does.
  ProgressPacer pacer(options.progress, 2 * records, 1, 65536);
  Columns node_columns;
  Columns edge_columns;
  TRY_STATUS(collect_columns(db, pacer, node_columns, edge_columns, [](const Node& node) -> Status {
    for (const std::string& label : node.labels) {
      // Labels are joined with ';' into one field, so a label "a;b" would read back as two labels,
      // "a" and "b".
      if (label.find(';') != std::string::npos) {
        return GraphError::invalid_argument("label `" + label +
                                            "` holds ';', which separates labels in CSV: export it as jsonl");
      }
    }
    return ok_status();
  }));

  // The files are opened only now, when the column set is complete, because the header has to name
  // every column before the first row.
  TRY_ASSIGN(OutputFile nodes, OutputFile::create(options.path + "/nodes.csv", options.overwrite));
  TRY_ASSIGN(OutputFile edges, OutputFile::create(options.path + "/relationships.csv", options.overwrite));
  csv_header(nodes.buffer(), {":ID", ":LABEL"}, node_columns);
  TRY_STATUS(write_rows<Node>(db, nodes, pacer, summary.nodes, [&](std::string& out, const Node& node) {
    append_uint(out, node.id);
    out.push_back(',');
    // Joined in a string of its own first, so that append_csv_field treats the whole list as one
    // field.
    std::string labels;
    append_labels(labels, node.labels, ';', [](std::string& to, const std::string& label) { to.append(label); });
    append_csv_field(out, labels, false);
    csv_properties(out, node.properties, node_columns);
    out.push_back('\n');
  }));
  csv_header(edges.buffer(), {":START_ID", ":END_ID", ":TYPE"}, edge_columns);
  TRY_STATUS(write_rows<Edge>(db, edges, pacer, summary.edges, [&](std::string& out, const Edge& edge) {
    append_uint(out, edge.source_node_id);
    out.push_back(',');
    append_uint(out, edge.target_node_id);
    out.push_back(',');
    append_csv_field(out, edge.type_name, false);
    csv_properties(out, edge.properties, edge_columns);
    out.push_back('\n');
  }));
  // Both files have all their rows before either is renamed, so an error while the records are
  // walked leaves neither under its final name.
  TRY_STATUS(nodes.commit());
  TRY_STATUS(edges.commit());
  summary.files.push_back(nodes.path());
  summary.files.push_back(edges.path());
  return pacer.finish();
}

// --- GraphML ---

void graphml_keys(std::string& out, const char* domain, const char* prefix, const Columns& columns) {
  for (const auto& [column, index] : columns) {
    out.append("  <key id=\"");
    out.append(prefix);
    // The prefix and index form the id that graphml_data refers to, such as n0 for the first node
    // column. Both functions must be given the same prefix and the same columns.
    append_uint(out, index);
    out.append("\" for=\"");
    out.append(domain);
    out.append("\" attr.name=\"");
    // A key seen with more than one kind keeps its name for the first and gets the kind added
    // for the others, so that no two attributes share a name.
    auto first = columns.lower_bound({column.first, PropertyKind::Bool});
    std::string name = column.first;
    // The lookup relies on Bool ordering before the other kinds, so that it lands on the key's
    // first column. A key "age" seen as a boolean and as an integer is named "age" and "age:int".
    if (first->first.second != column.second) name += std::string(":") + kind_type_name(column.second);
    append_xml_text(out, name);
    out.append("\" attr.type=\"");
    out.append(kind_graphml_type(column.second));
    out.append("\"/>\n");
  }
}

void graphml_data(std::string& out, const char* prefix, const Properties& properties, const Columns& columns) {
  for (const auto& [key, value] : properties) {
    out.append("      <data key=\"");
    out.append(prefix);
    // `at` throws if the pair has no column, so the schema pass must have seen every property that
    // is written here.
    append_uint(out, columns.at({key, value.kind()}));
    out.append("\">");
    std::string text;
    csv_value(text, value);
    // Strings are taken from the value itself and not from csv_value's text, since CSV quoting
    // would become part of the data in XML.
    if (value.kind() == PropertyKind::String) {
      append_xml_text(out, value.as_string());
    } else if (value.kind() == PropertyKind::Bytes) {
      std::string b64;
      append_base64(b64, value.as_bytes());
      // Needs no XML escaping: base64 uses only letters, digits, '+', '/' and '='.
      out.append(b64);
    } else {
      out.append(text);
    }
    out.append("</data>\n");
  }
}

Status export_graphml(GraphDB& db, const ExportOptions& options, ExportSummary& summary) {
  std::uint64_t records = db.node_index().size() + db.edge_index().size();
  ProgressPacer pacer(options.progress, 2 * records, 1, 65536);
  Columns node_columns;
  Columns edge_columns;
  TRY_STATUS(collect_columns(db, pacer, node_columns, edge_columns, [](const Node&) { return ok_status(); }));

  TRY_ASSIGN(OutputFile file, OutputFile::create(options.path, options.overwrite));
  std::string& head = file.buffer();
  head.append(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns "
      "http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n"
      "  <key id=\"labels\" for=\"node\" attr.name=\"labels\" attr.type=\"string\"/>\n"
      "  <key id=\"type\" for=\"edge\" attr.name=\"type\" attr.type=\"string\"/>\n");
  // The key declarations go ahead of the graph element, which is why the schema pass has to finish
  // before anything is written.
  graphml_keys(head, "node", "n", node_columns);
  graphml_keys(head, "edge", "e", edge_columns);
  head.append("  <graph id=\"G\" edgedefault=\"directed\">\n");
  TRY_STATUS(write_rows<Node>(db, file, pacer, summary.nodes, [&](std::string& out, const Node& node) {
    out.append("    <node id=\"");
    append_uint(out, node.id);
    out.append("\">\n      <data key=\"labels\">");
    append_labels(out, node.labels, ';', append_xml_text);
    out.append("</data>\n");
    graphml_data(out, "n", node.properties, node_columns);
    out.append("    </node>\n");
  }));
  TRY_STATUS(write_rows<Edge>(db, file, pacer, summary.edges, [&](std::string& out, const Edge& edge) {
    // Node ids are written as bare numbers and edge ids with an "e" in front, so node 7 is "7" and
    // edge 7 is "e7".
    out.append("    <edge id=\"e");
    append_uint(out, edge.id);
    out.append("\" source=\"");
    append_uint(out, edge.source_node_id);
    out.append("\" target=\"");
    append_uint(out, edge.target_node_id);
    out.append("\">\n      <data key=\"type\">");
    append_xml_text(out, edge.type_name);
    out.append("</data>\n");
    graphml_data(out, "e", edge.properties, edge_columns);
    out.append("    </edge>\n");
  }));
  // Must be appended before commit, which finishes the writer and renames the file.
  file.buffer().append("  </graph>\n</graphml>\n");
  TRY_STATUS(file.commit());
  summary.files.push_back(options.path);
  return pacer.finish();
}

}  // namespace

// Names match exactly and in lower case, so "CSV" is refused as unknown.
Result<Format> format_from_name(std::string_view name) {
  if (name == "jsonl") return Format::Jsonl;
  if (name == "csv") return Format::Csv;
  if (name == "graphml") return Format::Graphml;
  return GraphError::invalid_argument("unknown format `" + std::string(name) + "`");
}

// Takes no lock itself: the caller must keep the graph unchanged until it returns. Between the
// passes a new property would be left out of CSV rows and make GraphML's column lookup throw.
Result<ExportSummary> export_graph(GraphDB& db, const ExportOptions& options) {
  if (db.active_transaction()) {
    return GraphError::invalid_argument("cannot export while a transaction is open");
  }
  ExportSummary summary;
  // An error in one of the formats returns at once, and the counts gathered so far are dropped
  // with the summary.
  switch (options.format) {
    case Format::Jsonl: TRY_STATUS(export_jsonl(db, options, summary)); break;
    case Format::Csv: TRY_STATUS(export_csv(db, options, summary)); break;
    case Format::Graphml: TRY_STATUS(export_graphml(db, options, summary)); break;
  }
  return summary;
}

}  // namespace tandrel::db::interchange
