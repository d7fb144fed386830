#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "support/graph_fixture.h"

namespace tandrel::testing {
namespace {

struct BulkCase {
  const char* name;
  std::size_t nodes;
  std::size_t edges;
  std::size_t committed_before;  // edges committed one by one first, in both databases
  bool reopen_before;            // the edge-id lists then come from the rebuild
  bool refused_edge;             // one edge in the middle names a node that does not exist
  bool deleted_before = false;   // a node is deleted first, which drops its neighbours' lists
  EdgeId list_window = 0;        // edge ids per round of gathered list entries; 0 = default
};

const BulkCase kBulkCases[] = {
    {"into an empty graph", 40, 600, 0, false, false},
    {"onto edges and lists made by calls", 40, 600, 150, false, false},
    {"onto lists rebuilt at open", 40, 600, 150, true, false},
    {"more edges than the edge cache holds", 120, 3000, 0, false, false},
    {"with a refused edge in between", 40, 600, 50, false, true},
    {"onto chains whose lists a deletion dropped", 40, 600, 150, false, false, true},
    {"in rounds of a few edges' lists", 40, 600, 150, false, true, true, 37},
};

Edge random_edge(std::mt19937_64& rng, std::size_t nodes, std::size_t i) {
  NodeId source = 1 + rng() % nodes;
  // Self-loops and parallel edges are common here on purpose.
  NodeId target = rng() % 7 == 0 ? source : 1 + rng() % nodes;
  Properties properties;
  if (i % 5 == 0) properties.emplace("w", PropertyValue::Int(std::int64_t(i)));
  return make_edge(source, target, i % 3 == 0 ? "KNOWS" : "LIKES_A_LOT", std::move(properties));
}

// Both databases get the same nodes and first edges; then `a` takes the rest call by call and
// `b` through the bulk insertion, each in one transaction.
void load(GraphFixture& fx, const BulkCase& c, bool bulk) {
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < c.nodes; ++i) {
    fx.add_node({i % 2 ? "Person" : "City"}, props({{"n", PropertyValue::Int(std::int64_t(i))}}));
  }
  for (std::size_t i = 0; i < c.committed_before; ++i) {
    Edge e = random_edge(rng, c.nodes, i);
    fx.add_edge(e.source_node_id, e.target_node_id, e.type_name, e.properties);
  }
  if (c.deleted_before) {
    ASSERT_TRUE(fx->delete_node(c.nodes).ok());
  }
  if (c.reopen_before) fx.reopen();
  // Lists asked for before the load must stay complete through it.
  ASSERT_TRUE(fx->count_outgoing_edges(3).ok());
  ASSERT_TRUE(fx->count_incoming_edges(4).ok());
  TxId tx = begin_tx(fx.db());
  if (bulk) ASSERT_TRUE(fx->begin_edge_bulk().ok());
  for (std::size_t i = c.committed_before; i < c.edges; ++i) {
    Edge e = random_edge(rng, c.nodes - (c.deleted_before ? 1 : 0), i);
    if (c.refused_edge && i == (c.committed_before + c.edges) / 2) e.target_node_id = 999999;
    auto id = bulk ? fx->add_edge_bulk(e) : fx->add_edge_internal(e);
    if (e.target_node_id == 999999) {
      EXPECT_EQ(id.error(), GraphError::not_found("target node"));
    } else {
      ASSERT_TRUE(id.ok()) << id.error().display();
    }
  }
  if (bulk) ASSERT_TRUE(fx->finish_edge_bulk().ok());
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
}

std::vector<Bytes> record_pages(db::GraphDB& db) {
  std::vector<Bytes> pages;
  for (PageId id = 1; id < db.pager().page_count(); ++id) {
    const auto& data = db.pager().fetch_page(id).value()->data;
    pages.emplace_back(data.begin(), data.end());
  }
  return pages;
}

// Every node's edge-id lists as held (absent lists as none), read without refilling any.
std::vector<std::optional<std::vector<EdgeId>>> edge_id_lists(db::GraphDB& db, std::size_t nodes) {
  std::vector<std::optional<std::vector<EdgeId>>> lists;
  for (const auto* table : {&db.outgoing_edge_id_lists(), &db.incoming_edge_id_lists()}) {
    for (NodeId id = 1; id <= nodes; ++id) {
      const auto list = table->find(id);
      lists.push_back(list ? std::optional(list->to_vector()) : std::nullopt);
    }
  }
  return lists;
}

TEST(BulkEdges, LeaveTheSameFileAndAnswersAsInsertingOneByOne) {
  for (const BulkCase& c : kBulkCases) {
    SCOPED_TRACE(c.name);
    db::GraphDB::set_edge_bulk_list_window_for_testing(c.list_window);
    GraphFixture one_by_one;
    GraphFixture bulk;
    load(one_by_one, c, false);
    load(bulk, c, true);
    // Byte for byte: the same placement, records, links and header.
    EXPECT_TRUE(record_pages(one_by_one.db()) == record_pages(bulk.db()));
    // The derived lists in the same order, before the snapshot's walks refill anything.
    EXPECT_EQ(edge_id_lists(one_by_one.db(), c.nodes), edge_id_lists(bulk.db(), c.nodes));
    EngineSnapshot expected = snapshot(one_by_one.db());
    EngineSnapshot got = snapshot(bulk.db());
    EXPECT_TRUE(expected == got) << describe_difference(expected, got);
    bulk.reopen();
    got = snapshot(bulk.db());
    one_by_one.reopen();
    expected = snapshot(one_by_one.db());
    EXPECT_TRUE(expected == got) << describe_difference(expected, got);
  }
  db::GraphDB::set_edge_bulk_list_window_for_testing(0);
}

TEST(BulkEdges, AreRefusedOutsideATransactionAndFinishIsNeededOnce) {
  GraphFixture fx;
  fx.add_node();
  EXPECT_FALSE(fx->begin_edge_bulk().ok());
  Edge e = make_edge(1, 1);
  EXPECT_FALSE(fx->add_edge_bulk(e).ok());
  TxId tx = begin_tx(fx.db());
  ASSERT_TRUE(fx->begin_edge_bulk().ok());
  EXPECT_FALSE(fx->begin_edge_bulk().ok());
  ASSERT_TRUE(fx->add_edge_bulk(e).ok());
  ASSERT_TRUE(fx->finish_edge_bulk().ok());
  EXPECT_FALSE(fx->edge_bulk_open());
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  EXPECT_EQ(fx->get_node(1)->value().first_outgoing_edge_id, 1u);
}

}  // namespace
}  // namespace tandrel::testing
