#include <gtest/gtest.h>

#include <string>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "storage/page.h"
#include "support/graph_fixture.h"

namespace tandrel::testing {
namespace {

using V = std::vector<EdgeId>;

std::vector<EdgeId> outgoing(GraphFixture& fx, NodeId n) {
  return walk_chain(fx.db(), fx->get_node(n)->value().first_outgoing_edge_id, true);
}
std::vector<EdgeId> incoming(GraphFixture& fx, NodeId n) {
  return walk_chain(fx.db(), fx->get_node(n)->value().first_incoming_edge_id, false);
}

TEST(Edges, NewEdgesGoToTheHeadOfBothChains) {
  GraphFixture fx;
  NodeId a = fx.add_node(), b = fx.add_node();
  EdgeId e1 = fx.add_edge(a, b), e2 = fx.add_edge(a, b), e3 = fx.add_edge(a, b);
  EXPECT_EQ(outgoing(fx, a), (V{e3, e2, e1}));
  EXPECT_EQ(incoming(fx, b), (V{e3, e2, e1}));

  ASSERT_TRUE(fx->delete_edge(e2).ok());
  EXPECT_EQ(outgoing(fx, a), (V{e3, e1}));
  EXPECT_EQ(incoming(fx, b), (V{e3, e1}));
  ASSERT_TRUE(fx->delete_edge(e3).ok());
  EXPECT_EQ(fx->get_node(a)->value().first_outgoing_edge_id, e1);
  EXPECT_EQ(fx->get_node(b)->value().first_incoming_edge_id, e1);
  EXPECT_EQ(fx->delete_edge(e3).error(), GraphError::not_found("edge"));

  fx.reopen();
  EXPECT_EQ(outgoing(fx, a), (V{e1}));
  EXPECT_EQ(fx->load_edge(e1)->type_name, "LINKS");
}

TEST(Edges, SelfLoopIsBothHeadsAndDeletingItRestoresThem) {
  GraphFixture fx;
  NodeId a = fx.add_node(), b = fx.add_node();
  EdgeId out = fx.add_edge(a, b), in = fx.add_edge(b, a);
  EdgeId loop = fx.add_edge(a, a);
  EXPECT_EQ(fx->get_node(a)->value().first_outgoing_edge_id, loop);
  EXPECT_EQ(fx->get_node(a)->value().first_incoming_edge_id, loop);
  ASSERT_TRUE(fx->delete_edge(loop).ok());
  EXPECT_EQ(fx->get_node(a)->value().first_outgoing_edge_id, out);
  EXPECT_EQ(fx->get_node(a)->value().first_incoming_edge_id, in);
}

// Placing an edge can drop an endpoint's page from the cache between reading its chain head
// and rewriting it. Here, in a three-page cache full of the transaction's pages, the new page for
// the edge record takes the endpoint page's place: the rewrite must go to the endpoint page
// (read back again), never to the page now cached in its stead.
TEST(Edges, AChainHeadRewriteNeverLandsOnThePageThatReplacedItsOwn) {
  Config config = small_config();
  config.cache_size = 3;
  GraphFixture fx(config);
  // Each fills a page of its own.
  const auto page_filler = [] { return props({{"pad", PropertyValue::String(std::string(8080, 'p'))}}); };
  const NodeId a = fx.add_node();
  fx.add_node({}, page_filler());
  ASSERT_TRUE(fx->checkpoint().ok());  // a's page clean, so that the cache may drop it
  begin_tx(fx.db());
  ASSERT_TRUE(fx->add_node_internal(make_node({}, page_filler())).ok());
  ASSERT_TRUE(fx->add_node_internal(make_node({}, page_filler())).ok());
  ASSERT_TRUE(fx->read_node_at(*fx->node_index().get(a)).ok());  // a's page back in the cache
  auto added = fx->add_edge_internal(make_edge(a, a));
  ASSERT_TRUE(added.ok()) << added.error().display();
  const EdgeId e = *added;
  ASSERT_TRUE(commit_tx(fx.db(), fx->active_transaction().value()).ok());
  EXPECT_EQ(outgoing(fx, a), V{e});
  EXPECT_EQ(incoming(fx, a), V{e});
  fx.reopen();
  EXPECT_EQ(outgoing(fx, a), V{e});
  auto report = fx->verify_integrity({});
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->errors.empty());
}

TEST(Edges, MissingEndpointsFailButConsumeTheId) {
  GraphFixture fx;
  NodeId a = fx.add_node();
  auto no_source = fx->add_edge(make_edge(42, a));
  EXPECT_EQ(no_source.error(), GraphError::not_found("source node"));
  auto no_target = fx->add_edge(make_edge(a, 42));
  EXPECT_EQ(no_target.error(), GraphError::not_found("target node"));
  EXPECT_EQ(fx.add_edge(a, a), 3u);
  EXPECT_TRUE(fx->edge_index().contains(3));
  fx.reopen();
  EXPECT_EQ(fx->header().next_edge_id, 4u);
}

TEST(Edges, CountsComeFromTheEdgeIdCaches) {
  GraphFixture fx;
  NodeId a = fx.add_node(), b = fx.add_node(), lonely = fx.add_node();
  EXPECT_EQ(fx->count_outgoing_edges(lonely).value(), 0u);
  EXPECT_EQ(fx->count_outgoing_edges(999).error(), GraphError::not_found("node"));
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 0u);
  fx.add_edge(a, b);
  fx.add_edge(a, b);
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 2u);
  EXPECT_EQ(fx->count_incoming_edges(b).value(), 2u);
  EXPECT_EQ(fx->count_incoming_edges(a).value(), 0u);
  fx.reopen();
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 2u);
  EXPECT_EQ(fx->count_incoming_edges(b).value(), 2u);
}

// Deleting a node drops the cached edge-id lists of its neighbours; an edge added to such a
// neighbour afterwards must not start a list that misses the neighbour's older edges.
TEST(Edges, CountsStayCompleteAfterANeighbourIsDeleted) {
  GraphFixture fx;
  NodeId a = fx.add_node(), b = fx.add_node(), c = fx.add_node(), d = fx.add_node();
  fx.add_edge(a, b);
  fx.add_edge(a, c);
  fx.add_edge(b, d);
  fx.add_edge(c, d);
  ASSERT_TRUE(fx->delete_node(b).ok());
  fx.add_edge(a, d);
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 2u);
  EXPECT_EQ(fx->count_incoming_edges(d).value(), 2u);
  fx.reopen();
  EXPECT_EQ(fx->count_outgoing_edges(a).value(), 2u);
  EXPECT_EQ(fx->count_incoming_edges(d).value(), 2u);
}

// Rewrites one 8-byte link inside a stored record, in the cached page.
void patch_link(db::GraphDB& db, RecordPointer at, std::size_t payload_offset, std::uint64_t value) {
  auto page = db.pager().fetch_page(at.page_id);
  ASSERT_TRUE(page.ok());
  auto view = storage::RecordPage::from_bytes((*page)->data);
  auto offset = view->record_offset(at.slot_index);
  put_u64((*page)->data, *offset + 8 + payload_offset, value);
  (*page)->dirty = true;
}

// Drops every cache and derived structure, so the next operations read the patched records.
void forget_caches(db::GraphDB& db) {
  begin_tx(db);
  ASSERT_TRUE(rollback_tx(db).ok());
}

constexpr std::size_t kNodeFirstOutgoing = 8;
constexpr std::size_t kEdgeNextOutgoing = 24;

// Chains on disk are believed only as far as they can go: a loop or a link into another node's
// chain is Corruption, never a hang.
TEST(EdgeChains, LoopsAndForeignLinksAreCorruption) {
  GraphFixture fx;
  NodeId a = fx.add_node(), b = fx.add_node(), c = fx.add_node();
  EdgeId e1 = fx.add_edge(a, b);
  EdgeId e2 = fx.add_edge(a, b);
  EdgeId other = fx.add_edge(b, c);
  patch_link(fx.db(), *fx->edge_index().find(e1), kEdgeNextOutgoing, e2);  // e2 -> e1 -> e2 -> ...
  patch_link(fx.db(), *fx->node_index().get(c), kNodeFirstOutgoing, e1);
  forget_caches(fx.db());

  Status deleted = fx->delete_node(a);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().kind(), ErrorKind::Corruption);
  // The predecessor walk for an edge that is not in the looping chain.
  Status unlink = fx->remove_edge_from_node_chain(*fx->node_index().get(a), EdgeDirection::Outgoing, other, 0);
  EXPECT_EQ(unlink.error(), GraphError::corruption("edge not present in node adjacency list"));
  auto foreign = fx->count_outgoing_edges(c);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().kind(), ErrorKind::Corruption);
  EXPECT_TRUE(fx->get_node(a)->has_value());
}

}  // namespace
}  // namespace tandrel::testing
