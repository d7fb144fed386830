// Writes the seed corpora of the fuzz targets: a few valid inputs per target, built with the
// engine's own writers so they follow the formats exactly.
//   make_fuzz_seeds <packages/core/fuzz>   ->  <dir>/corpus/<target>/seed-<n>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "targets.h"
#include "util/crc32.h"

namespace fs = std::filesystem;
using namespace tandrel;

namespace {

// Set once by main before the first emit, which builds its paths from it.
fs::path g_corpus;

// Writes to the first free seed number. main empties the corpus first, so numbers start at 0 and
// follow the order of the calls; moving an emit call renames seeds of that target.
void emit(const std::string& target, const Bytes& bytes) {
  fs::path dir = g_corpus / target;
  fs::create_directories(dir);
  std::size_t n = 0;
  while (fs::exists(dir / ("seed-" + std::to_string(n)))) ++n;
  fuzz::write_file((dir / ("seed-" + std::to_string(n))).string(), bytes);
}

// Unwraps a result or ends the process with status 1, so a failed build step cannot leave a
// half-built input in the corpus. The overload below does the same for a Status.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().debug().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void must(Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().debug().c_str());
    std::exit(1);
  }
}

// Fills every part of a node that the encoder has to carry: two labels, five property types and
// both edge links. The float is negative zero, which compares equal to 0.0 and differs in its sign
// bit, so a comparison by value would not notice its loss.
Node sample_node(NodeId id) {
  Node n;
  n.id = id;
  n.labels = {"Person", "Employee"};
  n.properties.emplace("active", PropertyValue::Bool(true));
  n.properties.emplace("age", PropertyValue::Int(30));
  n.properties.emplace("blob", PropertyValue::Bytes({0, 1, 2, 255}));
  n.properties.emplace("name", PropertyValue::String("Ada"));
  n.properties.emplace("score", PropertyValue::Float(-0.0));
  n.first_outgoing_edge_id = 7;
  n.first_incoming_edge_id = 9;
  return n;
}

Edge sample_edge(EdgeId id) {
  Edge e;
  e.id = id;
  e.source_node_id = 1;
  e.target_node_id = 2;
  e.type_name = "KNOWS";
  e.properties.emplace("since", PropertyValue::Int(2001));
  e.properties.emplace("w", PropertyValue::Float(0.5));
  e.next_outgoing_edge_id = 4;
  e.next_incoming_edge_id = 5;
  return e;
}

// Two seeds: a header as created, and one whose fields are set to distinct nonzero values, so that
// two swapped fields would show.
void header_seeds() {
  Bytes page(pager::kPageSize, 0);
  must(storage::Header::write(must(storage::Header::create(pager::kPageSize), "Header::create"), page), "write");
  emit("header", page);
  storage::Header h = must(storage::Header::create(pager::kPageSize), "Header::create");
  h.next_node_id = 42;
  h.next_edge_id = 77;
  h.free_page_head = 5;
  h.last_record_page = 3;
  h.last_committed_tx_id = 19;
  h.btree_index_page = 6;
  h.btree_index_size = 48;
  h.property_index_root = 7;
  h.property_index_count = 2;
  must(storage::Header::write(h, page), "write");
  emit("header", page);
}

// Packs each operation into four bytes: code, 16-bit slot, length. Zeros fill the rest up to
// kPageOpsSize, so the page that follows starts at a fixed offset. Three operations take 12 bytes;
// a list longer than the fixed size would be cut off.
Bytes ops(std::initializer_list<fuzz::PageOp> list) {
  Bytes out;
  for (const auto& op : list) {
    out.push_back(op.code);
    append_u16(out, op.slot);
    out.push_back(op.length);
  }
  out.resize(fuzz::kPageOpsSize, 0);
  return out;
}

void record_page_seeds() {
  Bytes page(pager::kPageSize, 0);
  // The view edits page in place, which is why page itself is copied into the seeds below.
  auto view = must(storage::RecordPage::from_bytes(page), "from_bytes");
  view.initialize();
  auto node = must(storage::encode_record(storage::RecordKind::Node,
                                          must(storage::serialize_node(sample_node(1)), "node")), "encode");
  auto edge = must(storage::encode_record(storage::RecordKind::Edge,
                                          must(storage::serialize_edge(sample_edge(1)), "edge")), "encode");
  must(view.append_record(node), "append");
  must(view.append_record(edge), "append");
  must(view.append_record(node), "append");
  // Freed after all three appends, so the page holds a free slot beside live records.
  must(view.mark_slot_free(1), "free");

  Bytes seed = ops({{0, 0, 20}, {1, 1, 8}, {3, 0, 0}});
  seed.insert(seed.end(), page.begin(), page.end());
  emit("record_page", seed);
  seed = ops({{2, 2, 4}, {3, 2, 0}, {1, 2, 40}});
  seed.insert(seed.end(), page.begin(), page.end());
  emit("record_page", seed);
  seed = ops({{4, 0, 0}, {0, 0, 13}, {0, 0, 200}});
  seed.resize(seed.size() + 256, 0);  // a small fresh page
  emit("record_page", seed);
}

// Two seeds per record kind: the sparsest one, such as a node with nothing but an id or an edge
// from a node to itself, and a filled one with properties and links.
void payload_seeds() {
  Node empty;
  empty.id = 5;
  emit("node_payload", must(storage::serialize_node(empty), "node"));
  emit("node_payload", must(storage::serialize_node(sample_node(3)), "node"));
  Edge minimal;
  minimal.id = 1;
  minimal.source_node_id = 1;
  minimal.target_node_id = 1;
  minimal.type_name = "T";
  emit("edge_payload", must(storage::serialize_edge(minimal), "edge"));
  emit("edge_payload", must(storage::serialize_edge(sample_edge(8)), "edge"));
}

// The magic takes bytes 0 to 7, a 16-bit 1 sits at offset 8 and the page size at offset 12. The
// other bytes stay zero.
Bytes wal_header() {
  Bytes h(pager::kWalHeaderSize, 0);
  const char magic[8] = {'K', 'E', 'L', 'V', 'W', 'A', 'L', 0};
  std::copy(magic, magic + 8, h.begin());
  put_u16(h, 8, 1);
  put_u32(h, 12, pager::kPageSize);
  return h;
}

// One log entry to be written. For a commit frame both writers ignore page and content, and write
// page 0 and an empty or all-zero payload instead.
struct Frame {
  PageId page;
  TxId tx;
  bool commit;
  Bytes content;  // the start of the page image
};

// Pads content with zeros to a full page and stores the checksum of everything before the last
// four bytes in those four. Content must stay shorter than the page by at least these four bytes,
// or the checksum overwrites its end.
Bytes page_image(const Bytes& content) {
  Bytes image(pager::kPageSize, 0);
  std::copy(content.begin(), content.end(), image.begin());
  put_u32(image, pager::kPageSize - 4, crc32(ByteSpan(image).first(pager::kPageSize - 4)));
  return image;
}

// A log in the raw form (flag byte, then the file as written by the engine's format).
Bytes raw_wal(std::uint8_t flags, const std::vector<Frame>& frames) {
  Bytes out{flags};
  Bytes h = wal_header();
  out.insert(out.end(), h.begin(), h.end());
  std::uint32_t number = 1;
  for (const auto& f : frames) {
    Bytes image = f.commit ? Bytes(pager::kPageSize, 0) : page_image(f.content);
    // The frame header is 4 + 4 + 4 + 8 + 4 = 24 bytes. Frame numbers start at 1 and count commit
    // frames too.
    append_u32(out, f.commit ? 0 : f.page);
    append_u32(out, number++);
    // Covers the whole image, including the page's own checksum at its end, so the image must be
    // complete before this point.
    append_u32(out, crc32(image));
    append_u64(out, f.tx);
    append_u32(out, f.commit ? 1 : 0);
    out.insert(out.end(), image.begin(), image.end());
  }
  return out;
}

// The compact form of the wal target: payloads given by their first bytes only.
Bytes compact_wal(const std::vector<Frame>& frames) {
  Bytes out{std::uint8_t(1 | 2 | 4 | 8)};
  Bytes h = wal_header();
  out.insert(out.end(), h.begin(), h.end());
  std::uint32_t number = 1;
  for (const auto& f : frames) {
    append_u32(out, f.commit ? 0 : f.page);
    append_u32(out, number++);
    append_u32(out, 0);  // recomputed by the target
    append_u64(out, f.tx);
    append_u32(out, f.commit ? 1 : 0);
    // Both branches give a temporary, which the reference keeps alive until the end of the loop
    // body.
    const Bytes& c = f.commit ? Bytes{} : f.content;
    // The length is a single byte, so content may have at most 255 bytes: 300 would be stored as
    // 44 and the reader would lose its place. The longest content used here is the 64-byte header
    // page.
    out.push_back(std::uint8_t(c.size()));
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

void wal_seeds() {
  Bytes header_page(64, 0);
  std::copy_n("KELVANE", 7, header_page.begin());
  put_u16(header_page, 8, 1);
  put_u32(header_page, 12, pager::kPageSize);
  const Bytes records = {2, 0, 0x70, 0x1F};
  emit("wal", raw_wal(0, {{1, 3, false, records}, {0, 3, false, header_page}, {0, 3, true, {}}}));
  emit("wal", raw_wal(4, {{2, 5, false, records}, {0, 5, true, {}}}));
  // Transaction 2 has one frame before the commit of transaction 3 and one after it, but no commit
  // of its own. A reader has to keep the pages of 1 and 3 and drop both pages of 2.
  emit("wal", compact_wal({{1, 1, false, records},
                           {0, 1, false, header_page},
                           {0, 1, true, {}},
                           {2, 2, false, {9, 9, 9}},
                           {1, 3, false, {1, 0, 0x78, 0x1F}},
                           {0, 3, true, {}},
                           {3, 2, false, {7}}}));
}

void index_seeds() {
  index::BTreeIndex empty;
  emit("btree_index", empty.serialize());
  index::BTreeIndex idx;
  idx.insert(1, {1, 0, 8172});
  idx.insert(2, {1, 1, 8100});
  idx.insert(9, {3, 4, 7000});
  emit("btree_index", idx.serialize());
  // The same entries followed by a script: insert 3, insert a far id, remove 2, range from 1,
  // compare everything from 5.
  Bytes scripted = idx.serialize();
  // Writes two steps of three bytes: 0x00 with 3, then 0x01 with 2. The far id comes next with a
  // 64-bit operand, as 1 << 40 does not fit into 16 bits.
  for (std::uint8_t op : {0, 1}) {
    scripted.push_back(op == 0 ? 0x00 : 0x01);
    append_u16(scripted, op == 0 ? 3 : 2);
  }
  scripted.push_back(0x80);
  append_u64(scripted, 1ull << 40);
  // The operation is in the low two bits and the 8 above them, which makes the byte 0x22.
  scripted.push_back(0x02 | (8 << 2));
  append_u16(scripted, 1);
  scripted.push_back(0x03);
  append_u16(scripted, 5);
  emit("btree_index", scripted);

  // Covers a value shared by two nodes, a negative integer, two properties under one label, and
  // string and boolean keys. The empty map gives the second seed.
  db::PropertyIndexes map;
  map[{"Person", "age"}][IndexableValue::Int(30)] = {1, 2};
  map[{"Person", "age"}][IndexableValue::Int(-4)] = {3};
  map[{"Person", "name"}][IndexableValue::String("Ada")] = {1};
  map[{"Flag", "on"}][IndexableValue::Bool(true)] = {4, 5};
  emit("property_index", db::PropertyIndexSerializer::encode(map));
  emit("property_index", db::PropertyIndexSerializer::encode({}));
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a database with `build`, drops it without a checkpoint when `checkpoint` is off (the
// next open's recovery then writes the records into the file), and emits the file.
template <class Build>
void database_seed(bool checkpoint, Build build) {
  const std::string path = fuzz::ScratchDir::get().file("seed.db");
  // The seeds share one path. A log left by the one before would be replayed into the new
  // database, so both files are removed.
  fuzz::remove_file(path);
  fuzz::remove_file(pager::Wal::path_for(path));
  Config config = fuzz::fuzz_db_config();
  {
    // The scope ends the engine's life before the file is opened again or read.
    auto db = must(db::GraphDB::open_with_config(path, config), "open");
    build(*db);
    if (checkpoint) must(db->checkpoint(), "checkpoint");
  }
  if (!checkpoint) {
    auto db = must(db::GraphDB::open_with_config(path, config), "reopen");
  }
  Bytes file = read_file(path);
  // Keeps the seeds small: with 8,192-byte pages the limit is 49,152 bytes. A longer build script
  // can exceed it, and the run then stops.
  if (file.size() > 6 * pager::kPageSize) {
    std::fprintf(stderr, "database seed too large: %zu bytes\n", file.size());
    std::exit(1);
  }
  emit("database", file);
  emit("database_checked", file);
}

NodeId add(db::GraphDB& db, std::vector<std::string> labels, Properties props = {}) {
  Node n;
  n.labels = std::move(labels);
  n.properties = std::move(props);
  return must(db.add_node(std::move(n)), "add_node");
}

EdgeId link(db::GraphDB& db, NodeId a, NodeId b, std::string type) {
  Edge e;
  e.source_node_id = a;
  e.target_node_id = b;
  e.type_name = std::move(type);
  return must(db.add_edge(std::move(e)), "add_edge");
}

void database_seeds() {
  // A cycle a->b->c->a with an index on age, created once both Person nodes exist.
  database_seed(true, [](db::GraphDB& db) {
    NodeId a = add(db, {"Person"}, {{"age", PropertyValue::Int(30)}, {"name", PropertyValue::String("Ada")}});
    NodeId b = add(db, {"Person"}, {{"age", PropertyValue::Int(40)}});
    NodeId c = add(db, {"L"}, {{"k", PropertyValue::Int(1)}, {"f", PropertyValue::Float(2.5)}});
    link(db, a, b, "KNOWS");
    link(db, b, c, "LIKES");
    link(db, c, a, "T");
    must(db.create_property_index("Person", "age"), "create_property_index");
  });
  // Two edges from the same node, a self-loop, and the deletion of a node that still has an
  // incoming edge.
  database_seed(true, [](db::GraphDB& db) {
    NodeId a = add(db, {"A"});
    NodeId b = add(db, {"B"}, {{"x", PropertyValue::Bytes({1, 2, 3})}});
    NodeId c = add(db, {"A", "B"});
    link(db, a, b, "E");
    link(db, a, c, "E");
    link(db, b, b, "SELF");
    must(db.delete_node(c), "delete_node");
  });
  // No checkpoint, so the records reach the file through recovery. The two opposite edges give
  // each node one outgoing and one incoming edge.
  database_seed(false, [](db::GraphDB& db) {
    NodeId a = add(db, {"L"}, {{"k", PropertyValue::Int(1)}});
    NodeId b = add(db, {"L"}, {{"k", PropertyValue::Int(2)}});
    link(db, a, b, "T");
    link(db, b, a, "T");
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz directory>\n", argv[0]);
    return 2;
  }
  g_corpus = fs::path(argv[1]) / "corpus";
  // Deletes all of <dir>/corpus, including inputs a fuzzer or a person has added there. Without
  // this step, a second run would add the same seeds again under higher numbers.
  fs::remove_all(g_corpus);
  header_seeds();
  record_page_seeds();
  payload_seeds();
  wal_seeds();
  index_seeds();
  database_seeds();
  return 0;
}
