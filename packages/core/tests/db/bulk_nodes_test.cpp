/*
 * Loads the same nodes into two databases, one through single insertions and one through the bulk
 * insertion, and requires equal record pages, derived state, counters, cache behaviour and
 * snapshots. A table of cases varies the node count against the cache size, with and without a
 * property index. A second test pins the order of calls: a transaction first, then begin, adds,
 * finish and commit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "support/graph_fixture.h"

namespace tandrel::testing {
namespace {

struct BulkNodeCase {
  const char* name;
  std::size_t before;  // nodes added one by one first, in both databases
  std::size_t nodes;   // then in one transaction, call by call or in bulk
  std::uint64_t cache_size;
  bool indexed;  // a property index on (Person, n) exists
};

// Totals against cache_size: 10 + 30 stays under 100, while 310, 160 and 200 exceed 64. In the
// third case the 120 earlier nodes alone exceed it before the compared insertions start.
const BulkNodeCase kBulkNodeCases[] = {
    {"fewer nodes than the node cache holds", 10, 30, 100, false},
    {"more nodes than the node cache holds", 10, 300, 64, false},
    {"onto a cache full of older nodes", 120, 40, 64, true},
    {"with a property index", 0, 200, 64, true},
};

// Depends on i alone, so both databases receive equal nodes. Values of n repeat every 17: nodes 0
// and 17 are both Person with n = 0, so one indexed value gets several nodes.
Node make_node(std::size_t i) {
  Node node;
  node.labels = i % 3 == 0 ? std::vector<std::string>{"Person", "City"} : std::vector<std::string>{i % 2 ? "Person" : "City"};
  node.properties.emplace("n", PropertyValue::Int(std::int64_t(i % 17)));
  if (i % 4 == 0) node.properties.emplace("name", PropertyValue::String("node " + std::to_string(i)));
  return node;
}

void load(GraphFixture& fx, const BulkNodeCase& c, bool bulk) {
  if (c.indexed) ASSERT_TRUE(fx->create_property_index("Person", "n").ok());
  for (std::size_t i = 0; i < c.before; ++i) {
    Node node = make_node(i);
    fx.add_node(node.labels, node.properties);
  }
  TxId tx = begin_tx(fx.db());
  if (bulk) {
    ASSERT_TRUE(fx->begin_node_bulk().ok());
  }
  Node reused;
  for (std::size_t i = 0; i < c.nodes; ++i) {
    Node node = make_node(c.before + i);
    // The bulk caller keeps its node and fills it anew; what it held before must not leak in.
    reused.labels = node.labels;
    reused.properties = node.properties;
    // A stale id on purpose: were it kept for the new node, the two databases would differ.
    reused.id = 999;
    auto id = bulk ? fx->add_node_bulk(reused) : fx->add_node_internal(node);
    ASSERT_TRUE(id.ok()) << id.error().display();
  }
  if (bulk) {
    ASSERT_TRUE(fx->finish_node_bulk().ok());
  }
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
}

// Which reads the node cache answers: of a few of the oldest nodes (whose misses evict the
// least recently used entries), then of every node from the newest down.
std::vector<bool> cache_answers(db::GraphDB& db) {
  std::vector<NodeId> ids = db.get_first_n_nodes(8);
  for (NodeId id : db.get_last_n_nodes(db.get_all_node_ids_ordered().size())) ids.push_back(id);
  std::vector<bool> hits;
  for (NodeId id : ids) {
    // Compared around each read, since a total would not show which nodes differ.
    const std::uint64_t before = db.metrics().cache_hits;
    EXPECT_TRUE(db.get_node(id).ok());
    hits.push_back(db.metrics().cache_hits != before);
  }
  return hits;
}

TEST(BulkNodes, LeaveTheSameFileIndexesAndCacheAsInsertingOneByOne) {
  for (const BulkNodeCase& c : kBulkNodeCases) {
    SCOPED_TRACE(c.name);
    Config config = small_config();
    config.cache_size = c.cache_size;
    GraphFixture one_by_one(config);
    GraphFixture bulk(config);
    load(one_by_one, c, false);
    load(bulk, c, true);
    std::vector<Bytes> pages[2];
    for (int i = 0; i < 2; ++i) {
      db::GraphDB& db = (i == 0 ? one_by_one : bulk).db();
      for (PageId id = 1; id < db.pager().page_count(); ++id) {
        const auto& data = db.pager().fetch_page(id).value()->data;
        pages[i].emplace_back(data.begin(), data.end());
      }
    }
    // A plain comparison under EXPECT_TRUE keeps a mismatch from printing whole pages.
    EXPECT_TRUE(pages[0] == pages[1]);
    EXPECT_TRUE(one_by_one->derived_state_for_testing() == bulk->derived_state_for_testing());
    EXPECT_EQ(one_by_one->metrics().node_lookups, bulk->metrics().node_lookups);
    EXPECT_EQ(one_by_one->metrics().cache_misses, bulk->metrics().cache_misses);
    // Comes after the counter checks because these reads go through the cache and move its hit
    // counter.
    EXPECT_EQ(cache_answers(one_by_one.db()), cache_answers(bulk.db()));
    EngineSnapshot expected = snapshot(one_by_one.db());
    EngineSnapshot got = snapshot(bulk.db());
    EXPECT_TRUE(expected == got) << describe_difference(expected, got);
  }
}

TEST(BulkNodes, AreRefusedOutsideATransactionAndOpenOnce) {
  GraphFixture fx;
  EXPECT_FALSE(fx->begin_node_bulk().ok());
  Node node = make_node(1);
  EXPECT_FALSE(fx->add_node_bulk(node).ok());
  TxId tx = begin_tx(fx.db());
  ASSERT_TRUE(fx->begin_node_bulk().ok());
  EXPECT_FALSE(fx->begin_node_bulk().ok());
  // The refused second begin must leave the first one open, or this add would fail.
  ASSERT_TRUE(fx->add_node_bulk(node).ok());
  // The id is written into the caller's node; it is 1 because the add refused above used up none.
  EXPECT_EQ(node.id, 1u);
  ASSERT_TRUE(fx->finish_node_bulk().ok());
  EXPECT_FALSE(fx->node_bulk_open());
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  EXPECT_EQ(fx->get_nodes_by_label("Person"), std::vector<NodeId>{1});
}

}  // namespace
}  // namespace tandrel::testing
