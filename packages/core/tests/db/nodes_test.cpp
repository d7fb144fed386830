/*
 * Exercises creating, reading, changing and deleting nodes on an engine that each test gets from
 * its own GraphFixture. The checks set two views of the same data against each other, such as the
 * cached node and the record its index entry points to, or the state before and after a reopen.
 * Calls ending in _internal run inside a transaction the test has begun, while the plain forms
 * commit by themselves. Ids count up from 1, so the expected ids follow from the order of the
 * add_node calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "support/graph_fixture.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

// The engine owns both the id and the edge chain heads. The caller's 77 and 5 are replaced by 1
// and 0, because a head taken from outside would point at an edge that does not exist.
TEST(Nodes, IdsCountFromOneAndIgnoreTheGivenId) {
  GraphFixture fx;
  Node given = make_node({"A"});
  given.id = 77;
  given.first_outgoing_edge_id = 5;
  auto first = fx->add_node(given);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(fx.add_node(), 2u);
  auto stored = fx->get_node(1);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->id, 1u);
  EXPECT_EQ((*stored)->first_outgoing_edge_id, 0u);
  EXPECT_EQ(fx->header().next_node_id, 3u);
}

TEST(Nodes, ReadsGoThroughTheNodeCache) {
  GraphFixture fx;
  NodeId id = fx.add_node({"A"});
  const auto& m = fx->metrics();
  EXPECT_EQ(m.node_lookups, 1u);  // the property-index step reads the new node back
  EXPECT_EQ(m.cache_misses, 1u);
  // This lookup adds one hit, and the one for 999 adds one miss. That makes three lookups in all,
  // split into one hit and two misses. An absent id is a successful read with no value, whereas
  // deleting it is a NotFound error.
  ASSERT_TRUE(fx->get_node(id)->has_value());
  EXPECT_EQ(m.cache_hits, 1u);
  auto missing = fx->get_node(999);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(m.node_lookups, 3u);
  EXPECT_EQ(m.cache_misses, 2u);
  EXPECT_EQ(fx->delete_node(999).error(), GraphError::not_found("node"));
}

// A new node is cached as it was given, not decoded from its record: the two must agree.
TEST(Nodes, TheCachedNewNodeIsWhatItsRecordHolds) {
  GraphFixture fx;
  // Repeated and unsorted labels, a negative zero, a string with an embedded NUL and one value of
  // each other kind are inputs that an encode and decode could alter without failing.
  NodeId id = fx.add_node({"B", "A", "B"}, props({{"i", PropertyValue::Int(-5)},
                                                 {"f", PropertyValue::Float(-0.0)},
                                                 {"b", PropertyValue::Bool(true)},
                                                 {"s", PropertyValue::String(std::string("x\0y", 3))},
                                                 {"y", PropertyValue::Bytes({0, 255})}}));
  auto cached = fx->get_node(id);
  ASSERT_TRUE(cached.ok() && cached->has_value());
  EXPECT_EQ(fx->metrics().cache_hits, 1u);
  // Reads the record through its pointer, so the node cache does not answer and the comparison is
  // with decoded bytes.
  auto stored = fx->read_node_at(*fx->node_index().get(id));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(**cached, *stored);
  // Floating-point comparison treats -0.0 and 0.0 as equal, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit((**cached).properties.at("f").as_float()));
}

// Deleting 3 and 4 leaves 1, 2 and 5, so each query has to step over a gap. The last-n form
// answers newest first, ranges include both ends, and a range whose start lies above its end is
// empty.
TEST(Nodes, IdOrderQueries) {
  GraphFixture fx;
  for (int i = 0; i < 5; ++i) fx.add_node();
  ASSERT_TRUE(fx->delete_node(3).ok());
  ASSERT_TRUE(fx->delete_node(4).ok());
  using V = std::vector<NodeId>;
  EXPECT_EQ(fx->get_last_n_nodes(2), (V{5, 2}));
  EXPECT_EQ(fx->get_first_n_nodes(2), (V{1, 2}));
  EXPECT_EQ(fx->get_first_n_nodes(10), (V{1, 2, 5}));
  EXPECT_EQ(fx->get_nodes_in_range(4, 3), V{});
  EXPECT_EQ(fx->get_nodes_in_range(2, 5), (V{2, 5}));
  EXPECT_EQ(fx->get_nodes_to(2), (V{1, 2}));
  EXPECT_EQ(fx->get_nodes_from(3), (V{5}));
  EXPECT_EQ(fx->get_first_node(), NodeId(1));
  EXPECT_EQ(fx->get_last_node(), NodeId(5));
  EXPECT_EQ(fx->get_all_node_ids_ordered(), (V{1, 2, 5}));
}

// Labels match by exact case, and a label whose last node goes loses its index entry altogether.
// The three queries counted are the three get_nodes_by_label calls; looking into label_index()
// directly adds none.
TEST(Nodes, LabelIndexFollowsCreationAndDeletion) {
  GraphFixture fx;
  NodeId a = fx.add_node({"Person"});
  NodeId b = fx.add_node({"Person", "Admin"});
  NodeId c = fx.add_node({"Person"});
  EXPECT_EQ(fx->get_nodes_by_label("Person"), (std::vector<NodeId>{a, b, c}));
  EXPECT_TRUE(fx->get_nodes_by_label("person").empty());
  ASSERT_TRUE(fx->delete_node(b).ok());
  EXPECT_EQ(fx->get_nodes_by_label("Person"), (std::vector<NodeId>{a, c}));
  EXPECT_EQ(fx->label_index().count("Admin"), 0u);
  EXPECT_EQ(fx->metrics().label_index_queries, 3u);
}

// The self-loop sits in both the outgoing and the incoming chain of a, so a delete that walks both
// chains meets it twice. Of the four edges three touch a, which leaves just b to c.
TEST(Nodes, DeletingANodeDeletesEachIncidentEdgeOnce) {
  GraphFixture fx;
  NodeId a = fx.add_node(), b = fx.add_node(), c = fx.add_node();
  fx.add_edge(a, a, "SELF");
  fx.add_edge(a, b);
  fx.add_edge(c, a);
  EdgeId kept = fx.add_edge(b, c);
  // Cache the counts of the node about to go, so stale entries would show.
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 2u);
  EXPECT_EQ(fx->count_incoming_edges(a).value(), 2u);

  ASSERT_TRUE(fx->delete_node(a).ok());
  EXPECT_EQ(fx->edge_index().size(), 1u);
  EXPECT_EQ(walk_chain(fx.db(), fx->get_node(b)->value().first_outgoing_edge_id, true), std::vector<EdgeId>{kept});
  EXPECT_EQ(fx->get_node(b)->value().first_incoming_edge_id, 0u);
  EXPECT_EQ(fx->get_node(c)->value().first_outgoing_edge_id, 0u);
  EXPECT_EQ(fx->count_incoming_edges(b).value(), 0u);
  EXPECT_EQ(fx->count_outgoing_edges(a).error(), GraphError::not_found("node"));
  EXPECT_EQ(fx->count_incoming_edges(a).error(), GraphError::not_found("node"));
  EXPECT_FALSE(fx->get_node(a)->has_value());
}

TEST(NodeProperties, RecordMovesOnlyWhenItOutgrowsItsSlot) {
  GraphFixture fx;
  NodeId a = fx.add_node({"A"}, props({{"k", PropertyValue::Int(1)}}));
  // The filler takes up room beside the first record, so the later 2000-byte value has to go to
  // another page and not merely to another slot.
  NodeId filler = fx.add_node({}, props({{"f", PropertyValue::String(std::string(7000, 'f'))}}));
  RecordPointer at = *fx->node_index().get(a);

  ASSERT_TRUE(fx->set_node_property(a, "k", PropertyValue::Int(2)).ok());
  // One Int replaces another of the same size, so the record is rewritten in its slot and the
  // pointer stays equal.
  EXPECT_EQ(*fx->node_index().get(a), at);

  ASSERT_TRUE(fx->set_node_property(a, "k", PropertyValue::String(std::string(2000, 'v'))).ok());
  RecordPointer moved = *fx->node_index().get(a);
  EXPECT_NE(moved.page_id, at.page_id);
  fx.reopen();
  auto node = fx->get_node(a);
  ASSERT_TRUE(node.ok() && node->has_value());
  EXPECT_EQ((*node)->properties.at("k"), PropertyValue::String(std::string(2000, 'v')));
  EXPECT_EQ((*node)->labels, std::vector<std::string>{"A"});
  EXPECT_TRUE(fx->get_node(filler)->has_value());
}

// A change that makes the record too big for any page must leave the node where it was: the
// old slot is given up only after the new record is placed.
TEST(NodeProperties, FailedMoveKeepsTheNodeReadable) {
  GraphFixture fx;
  NodeId a = fx.add_node({"A"}, props({{"k", PropertyValue::Int(1)}}));
  NodeId b = fx.add_node({"B"});
  fx.add_edge(a, b);
  RecordPointer at = *fx->node_index().get(a);

  TxId tx = begin_tx(fx.db());
  // The internal form reports the failure but leaves the transaction open, so the test can inspect
  // the node before anything is committed or rolled back.
  Status grown = fx->set_node_property_internal(a, "k", PropertyValue::String(std::string(9000, 'v')));
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(*fx->node_index().get(a), at);
  // Reads the old slot itself, which would fail or give other data if the slot had been released
  // before the new record was placed.
  auto inside = fx->read_node_at(at);
  ASSERT_TRUE(inside.ok()) << inside.error().display();
  EXPECT_EQ(inside->properties.at("k"), PropertyValue::Int(1));
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());

  // The self-committing form fails the same way and leaves nothing behind.
  EXPECT_FALSE(fx->set_node_property(a, "k", PropertyValue::String(std::string(9000, 'v'))).ok());
  fx.reopen();
  auto node = fx->get_node(a);
  ASSERT_TRUE(node.ok() && node->has_value());
  EXPECT_EQ((*node)->properties.at("k"), PropertyValue::Int(1));
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 1u);
}

// Removing a key the node lacks succeeds without touching the log, the last committed transaction
// id or the recording state. Removing a present key must advance that id, which shows that the
// first half compares values able to change.
TEST(NodeProperties, RemovingAnAbsentKeyCommitsNothing) {
  GraphFixture fx;
  NodeId a = fx.add_node({}, props({{"k", PropertyValue::Bool(true)}}));
  const auto wal = log_size(fx.path() + ".wal");
  const auto tx = fx->header().last_committed_tx_id;
  ASSERT_TRUE(fx->remove_node_property(a, "absent").ok());
  EXPECT_EQ(log_size(fx.path() + ".wal"), wal);
  EXPECT_EQ(fx->header().last_committed_tx_id, tx);
  EXPECT_FALSE(fx->recording());

  ASSERT_TRUE(fx->remove_node_property(a, "k").ok());
  EXPECT_GT(fx->header().last_committed_tx_id, tx);
  fx.reopen();
  EXPECT_TRUE(fx->get_node(a)->value().properties.empty());
  EXPECT_EQ(fx->remove_node_property(99, "k").error(), GraphError::not_found("node"));
}

}  // namespace
}  // namespace tandrel::testing
