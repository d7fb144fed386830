/*
 * Lets a test hold a transaction open by hand, build records to insert, and compare an engine's
 * state at two moments. The order is begin_tx, then the engine's `_internal` edits, then commit_tx
 * or rollback_tx, which takes the dirty pages gathered since the start and closes the transaction.
 * A snapshot reads nodes, chains, indexes and header through the engine into plain values, so it
 * outlives a reopen of that engine. Its `==` decides the outcome of a test, and
 * describe_difference only words the failure.
 */
#pragma once
// Engine test helpers: explicit transactions driven the way the binding drives them, and
// everything a caller can ask an engine about its graph gathered into one comparable value, so
// that tests can check "answers exactly as before" after a reopen or a rollback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "support/graph_fixture.h"
#include "support/log_file.h"

namespace tandrel::testing {

// The whole file as it is on disk, past every cache.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Sized up front so that one read takes the whole file; file_size throws if the path does not
  // exist.
  Bytes bytes(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Keep the returned id:
// commit_tx writes it into the header.
inline TxId begin_tx(db::GraphDB& db) {
  auto tx = db.allocate_tx_id();
  EXPECT_TRUE(tx.ok());
  auto entered = db.enter_transaction(*tx);
  EXPECT_TRUE(entered.ok()) << entered.error().display();
  db.start_recording();
  return *tx;
}

// The header is changed and written before the dirty pages are taken, so that its page belongs to
// the same commit. A failing step returns early with the transaction still active, which leaves
// the caller free to roll it back.
inline Status commit_tx(db::GraphDB& db, TxId tx) {
  db.header_mut().last_committed_tx_id = tx;
  TRY_STATUS(db.write_header());
  TRY_STATUS(db.commit_to_wal(tx, db.take_recent_dirty_pages()));
  db.stop_recording();
  db.clear_active_transaction();
  return ok_status();
}

// If the undo fails, recording and the active transaction are left as they were.
inline Status rollback_tx(db::GraphDB& db) {
  TRY_STATUS(db.rollback_transaction(db.take_recent_dirty_pages()));
  db.stop_recording();
  db.clear_active_transaction();
  return ok_status();
}

// The id and chain heads keep their defaults; the add call returns the id.
inline Node make_node(std::vector<std::string> labels, Properties properties = {}) {
  Node node;
  node.labels = std::move(labels);
  node.properties = std::move(properties);
  return node;
}

// The endpoints are not checked here: a missing one shows up as a not_found error from add_edge.
inline Edge make_edge(NodeId source, NodeId target, std::string type = "LINKS", Properties properties = {}) {
  Edge edge;
  edge.source_node_id = source;
  edge.target_node_id = target;
  edge.type_name = std::move(type);
  edge.properties = std::move(properties);
  return edge;
}

struct NodeAnswers {
  Node node;
  std::vector<EdgeId> outgoing;  // chain order
  std::vector<EdgeId> incoming;
  std::uint64_t out_count = 0;
  std::uint64_t in_count = 0;
  // Multisets, because parallel edges repeat a neighbour: two edges from a to b give {b, b}.
  std::multiset<NodeId> out_neighbors;
  std::multiset<NodeId> in_neighbors;
  friend bool operator==(const NodeAnswers&, const NodeAnswers&) = default;
};

// Equality covers the header fields too, so two engines with the same graph but different free
// page heads compare unequal.
struct EngineSnapshot {
  std::vector<NodeId> ids;
  std::map<NodeId, NodeAnswers> nodes;
  std::map<EdgeId, Edge> edges;
  std::map<std::string, std::vector<NodeId>> labels;
  std::optional<NodeId> first, last;
  std::vector<NodeId> first_two, last_two, middle_range;
  std::uint64_t next_node_id = 0, next_edge_id = 0, last_committed_tx_id = 0;
  std::optional<PageId> free_page_head, btree_index_page;
  std::uint32_t btree_index_size = 0;
  friend bool operator==(const EngineSnapshot&, const EngineSnapshot&) = default;
};

inline std::vector<EdgeId> walk_chain(db::GraphDB& db, EdgeId head, bool outgoing) {
  std::vector<EdgeId> out;
  // Id 0 ends a chain. The cap stops the walk after 100000 ids if the links form a loop.
  while (head != 0 && out.size() < 100000) {
    out.push_back(head);
    auto edge = db.load_edge(head);
    if (!edge) {
      ADD_FAILURE() << "load_edge(" << head << "): " << edge.error().display();
      break;
    }
    head = outgoing ? edge->next_outgoing_edge_id : edge->next_incoming_edge_id;
  }
  return out;
}

inline EngineSnapshot snapshot(db::GraphDB& db) {
  EngineSnapshot s;
  s.ids = db.get_all_node_ids_ordered();
  for (NodeId id : s.ids) {
    NodeAnswers a;
    auto node = db.get_node(id);
    // The outer check catches a failed read, the inner one a node that was not found. Either way
    // the id stays in `ids` but gets no entry in `nodes`.
    if (!node || !*node) {
      ADD_FAILURE() << "node " << id << " is indexed but unreadable";
      continue;
    }
    a.node = **node;
    a.outgoing = walk_chain(db, a.node.first_outgoing_edge_id, true);
    a.incoming = walk_chain(db, a.node.first_incoming_edge_id, false);
    a.out_count = db.count_outgoing_edges(id).value();
    a.in_count = db.count_incoming_edges(id).value();
    for (EdgeId e : a.outgoing) a.out_neighbors.insert(db.load_edge(e)->target_node_id);
    for (EdgeId e : a.incoming) a.in_neighbors.insert(db.load_edge(e)->source_node_id);
    s.nodes[id] = a;
  }
  // Taken from the edge index, not the chains, so an edge that no chain reaches is still compared.
  db.edge_index().for_each([&](EdgeId id, const RecordPointer&) {
    auto edge = db.load_edge(id);
    if (edge) s.edges[id] = *edge;
    else ADD_FAILURE() << "edge " << id << ": " << edge.error().display();
  });
  for (const auto& [label, members] : db.label_index()) {
    s.labels[label] = std::vector<NodeId>(members.begin(), members.end());
  }
  s.first = db.get_first_node();
  s.last = db.get_last_node();
  s.first_two = db.get_first_n_nodes(2);
  s.last_two = db.get_last_n_nodes(2);
  // Leaves out both ends: first 1 and last 5 ask for 2 to 4.
  if (s.first && s.last) s.middle_range = db.get_nodes_in_range(*s.first + 1, *s.last - 1);
  const auto& h = db.header();
  s.next_node_id = h.next_node_id;
  s.next_edge_id = h.next_edge_id;
  s.last_committed_tx_id = h.last_committed_tx_id;
  s.free_page_head = h.free_page_head;
  s.btree_index_page = h.btree_index_page;
  s.btree_index_size = h.btree_index_size;
  return s;
}

// A readable difference, for failure messages.
inline std::string describe_difference(const EngineSnapshot& a, const EngineSnapshot& b) {
  // An empty result does not prove equality: neighbours, first and last nodes and the range lists
  // are not described.
  std::string out;
  if (a.ids != b.ids) out += "node ids differ; ";
  for (const auto& [id, answers] : a.nodes) {
    auto it = b.nodes.find(id);
    // Already reported, either by the id comparison or by the failure snapshot raised on reading
    // it.
    if (it == b.nodes.end()) continue;
    if (!(answers.node == it->second.node)) out += "node " + std::to_string(id) + " record differs; ";
    if (answers.outgoing != it->second.outgoing) out += "node " + std::to_string(id) + " outgoing chain differs; ";
    if (answers.incoming != it->second.incoming) out += "node " + std::to_string(id) + " incoming chain differs; ";
    if (answers.out_count != it->second.out_count || answers.in_count != it->second.in_count) {
      out += "node " + std::to_string(id) + " counts differ; ";
    }
  }
  if (a.edges != b.edges) out += "edges differ; ";
  if (a.labels != b.labels) out += "labels differ; ";
  if (a.next_node_id != b.next_node_id || a.next_edge_id != b.next_edge_id) out += "id counters differ; ";
  if (a.last_committed_tx_id != b.last_committed_tx_id) out += "last committed tx differs; ";
  if (a.free_page_head != b.free_page_head) out += "free page head differs; ";
  if (a.btree_index_page != b.btree_index_page || a.btree_index_size != b.btree_index_size) {
    out += "node index location differs; ";
  }
  return out;
}

// A small graph with every shape the engine must keep: labels, properties, parallel edges, a
// self-loop, an edge and a node deleted, and a node moved to another page by a grown property.
struct SampleGraph {
  NodeId ada = 0, bob = 0, oslo = 0, gone = 0, plain = 0;
  EdgeId knows = 0, self = 0, lives1 = 0, lives2 = 0, back = 0;
};

// Five nodes and seven edges are added; four of each remain, since deleting `gone` also takes its
// two edges.
inline SampleGraph build_sample(GraphFixture& fx) {
  SampleGraph g;
  g.ada = fx.add_node({"Person", "Admin"}, props({{"name", PropertyValue::String("Ada")},
                                                  {"age", PropertyValue::Int(36)}}));
  g.bob = fx.add_node({"Person"}, props({{"name", PropertyValue::String("Bob")}}));
  g.oslo = fx.add_node({"City"}, props({{"pop", PropertyValue::Float(0.7)}}));
  g.gone = fx.add_node({"Person"});
  g.plain = fx.add_node();
  g.knows = fx.add_edge(g.ada, g.bob, "KNOWS", props({{"since", PropertyValue::Int(2001)}}));
  g.self = fx.add_edge(g.ada, g.ada, "SELF");
  g.lives1 = fx.add_edge(g.ada, g.oslo, "LIVES");
  g.lives2 = fx.add_edge(g.ada, g.oslo, "LIVES");
  g.back = fx.add_edge(g.bob, g.ada, "KNOWS");
  fx.add_edge(g.gone, g.bob, "KNOWS");
  fx.add_edge(g.oslo, g.gone, "HAS");
  // An inner link of ada's outgoing chain: lives2, lives1, self, knows becomes lives2, self,
  // knows.
  EXPECT_TRUE(fx->delete_edge(g.lives1).ok());
  EXPECT_TRUE(fx->delete_node(g.gone).ok());
  // Larger than any slot area: the record moves.
  EXPECT_TRUE(fx->set_node_property(g.bob, "bio", PropertyValue::String(std::string(3000, 'b'))).ok());
  EXPECT_TRUE(fx->remove_node_property(g.ada, "age").ok());
  return g;
}

}  // namespace tandrel::testing
