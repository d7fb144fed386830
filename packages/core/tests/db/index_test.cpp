#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "pager/pager.h"
#include "storage/page.h"
#include "support/graph_fixture.h"
#include "util/log.h"

namespace tandrel::testing {
namespace {

constexpr std::size_t kPage = pager::kPageSize;

// Rewrites one page of a closed database file (with a fresh checksum trailer).
void patch_page(const std::string& path, PageId id, const std::function<void(Bytes&)>& change) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  Bytes page(kPage);
  file.seekg(std::streamoff(id) * std::streamoff(kPage));
  file.read(reinterpret_cast<char*>(page.data()), std::streamsize(kPage));
  change(page);
  ASSERT_TRUE(pager::Pager::apply_page_checksum(true, kPage, id, page).ok());
  file.seekp(std::streamoff(id) * std::streamoff(kPage));
  file.write(reinterpret_cast<const char*>(page.data()), std::streamsize(kPage));
}

std::vector<NodeId> add_nodes(GraphFixture& fx, int n) {
  std::vector<NodeId> ids;
  TxId tx = begin_tx(fx.db());
  for (int i = 0; i < n; ++i) ids.push_back(fx->add_node_internal(make_node({"N"})).value());
  EXPECT_TRUE(commit_tx(fx.db(), tx).ok());
  return ids;
}

void delete_nodes(GraphFixture& fx, const std::vector<NodeId>& ids) {
  TxId tx = begin_tx(fx.db());
  for (NodeId id : ids) ASSERT_TRUE(fx->delete_node_internal(id).ok());
  ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
}

TEST(NodeIndexPersistence, TwoPagesFor511NodesAndEveryEntryReadsBack) {
  GraphFixture fx;
  add_nodes(fx, 511);
  ASSERT_TRUE(fx->checkpoint().ok());
  EXPECT_EQ(fx->header().btree_index_size, 8192u);
  const PageId root = *fx->header().btree_index_page;
  auto second = fx->pager().fetch_page(root + 1);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(std::all_of((*second)->data.begin() + 4, (*second)->data.end() - 4, [](auto b) { return b == 0; }));
  const auto entries = fx->node_index().iter();

  log::ScopedCapture cap;
  fx.reopen();
  EXPECT_EQ(cap.sink().find("Loaded existing BTree index").size(), 1u);
  EXPECT_TRUE(cap.sink().find("Rebuilding indexes from scratch").empty());
  EXPECT_EQ(fx->node_index().iter(), entries);
}

// A shrunken copy keeps its root; the pages it no longer uses are zeroed and freed, so they are
// never read as record pages.
TEST(NodeIndexPersistence, ShrinkingFreesTheSurplusPages) {
  GraphFixture fx;
  std::vector<NodeId> ids = add_nodes(fx, 600);
  ASSERT_TRUE(fx->checkpoint().ok());
  const PageId root = *fx->header().btree_index_page;
  delete_nodes(fx, std::vector<NodeId>(ids.begin(), ids.begin() + 200));
  const PageId previous_head = fx->header().free_page_head.value_or(0);
  ASSERT_TRUE(fx->checkpoint().ok());
  EXPECT_EQ(fx->header().btree_index_page, root);
  EXPECT_EQ(fx->header().free_page_head, root + 1);
  auto surplus = fx->pager().fetch_page(root + 1);
  ASSERT_TRUE(surplus.ok());
  const auto& data = (*surplus)->data;
  EXPECT_EQ(get_u32(data, 4), previous_head);
  EXPECT_TRUE(std::all_of(data.begin(), data.begin() + 4, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(data.begin() + 8, data.end() - 4, [](auto b) { return b == 0; }));

  EngineSnapshot before = snapshot(fx.db());
  fx.reopen();
  EngineSnapshot after = snapshot(fx.db());
  EXPECT_TRUE(before == after) << describe_difference(before, after);
  // The freed page is reused for records.
  NodeId big = fx.add_node({}, props({{"p", PropertyValue::String(std::string(8000, 'x'))}}));
  EXPECT_EQ(fx->node_index().get(big)->page_id, root + 1);
}

TEST(NodeIndexPersistence, GrowingMovesTheCopyToNewPagesAndFreesTheOld) {
  GraphFixture fx;
  add_nodes(fx, 10);
  ASSERT_TRUE(fx->checkpoint().ok());
  const PageId old_root = *fx->header().btree_index_page;
  add_nodes(fx, 600);
  ASSERT_TRUE(fx->checkpoint().ok());
  const PageId root = *fx->header().btree_index_page;
  EXPECT_GT(root, old_root);
  EXPECT_EQ(fx->header().free_page_head, old_root);
  EXPECT_EQ(fx->pager().page_count(), std::uint64_t(root) + 2);
  fx.reopen();
  EXPECT_EQ(fx->get_all_node_ids_ordered().size(), 610u);
}

// A checkpoint rewrites only the pages of the copy whose bytes change: the head's count and
// the tail for a node added at the end, nothing for a pointer that stayed, and the copy still
// reads back whole.
TEST(NodeIndexPersistence, UnchangedPagesOfTheCopyAreNotRewritten) {
  GraphFixture fx;
  add_nodes(fx, 2000);  // four pages of index
  ASSERT_TRUE(fx->checkpoint().ok());
  const PageId root = *fx->header().btree_index_page;
  auto logged_by_checkpoint = [&] {
    const std::uint64_t before = fx->metrics().wal_bytes_written;
    EXPECT_TRUE(fx->checkpoint().ok());
    return (fx->metrics().wal_bytes_written - before) / (24 + pager::kPageSize);
  };
  // The header page and the commit frame.
  EXPECT_EQ(logged_by_checkpoint(), 2u);
  add_nodes(fx, 1);
  // Besides those: the run's first page (the count) and its last (the new entry).
  EXPECT_EQ(logged_by_checkpoint(), 4u);
  EXPECT_EQ(fx->header().btree_index_page, root);
  const auto entries = fx->node_index().iter();
  fx.reopen();
  EXPECT_EQ(fx->node_index().iter(), entries);
}

// The persisted copy is as old as its checkpoint; every rebuild must still map exactly the
// stored node records.
TEST(NodeIndexRebuild, MapsExactlyTheStoredRecordsAfterReopenAndRollback) {
  GraphFixture fx;
  std::vector<NodeId> ids = add_nodes(fx, 5);
  ASSERT_TRUE(fx->checkpoint().ok());
  ASSERT_TRUE(fx->delete_node(ids[1]).ok());
  NodeId late = fx.add_node({"Late"});
  ASSERT_TRUE(fx->set_node_property(ids[2], "grown", PropertyValue::String(std::string(8000, 'g'))).ok());
  const auto entries = fx->node_index().iter();

  begin_tx(fx.db());
  ASSERT_TRUE(fx->add_node_internal(make_node({})).ok());
  ASSERT_TRUE(rollback_tx(fx.db()).ok());
  EXPECT_EQ(fx->node_index().iter(), entries);

  fx.reopen();
  EXPECT_EQ(fx->node_index().iter(), entries);
  EXPECT_FALSE(fx->get_node(ids[1])->has_value());
  EXPECT_TRUE(fx->get_node(late)->has_value());
  auto moved = fx->get_node(ids[2]);
  ASSERT_TRUE(moved.ok()) << moved.error().display();
  EXPECT_EQ((*moved)->properties.count("grown"), 1u);
  EXPECT_GT(fx->header().next_node_id, late);
}

TEST(NodeIndexRebuild, RaisesCountersAboveTheLargestStoredIds) {
  GraphFixture fx;
  NodeId a = fx.add_node();
  fx.add_edge(a, a);
  fx.add_edge(a, a);
  ASSERT_TRUE(fx->checkpoint().ok());
  fx.close();
  patch_page(fx.path(), 0, [](Bytes& page) {
    put_u64(page, 16, 1);  // next_node_id
    put_u64(page, 24, 1);  // next_edge_id
  });
  fx.open();
  EXPECT_EQ(fx->header().next_node_id, a + 1);
  EXPECT_EQ(fx->header().next_edge_id, 3u);
  EXPECT_EQ(fx.add_edge(a, a), 3u);
}

// An edge counter far up the id space (a damaged or hand-edited header) still gives edges that
// are found, deleted and found again after a reopen, beside the ones stored below it.
TEST(NodeIndexRebuild, EdgesFarUpTheIdSpaceAreIndexed) {
  GraphFixture fx;
  NodeId a = fx.add_node();
  NodeId b = fx.add_node();
  const EdgeId low = fx.add_edge(a, b);
  ASSERT_TRUE(fx->checkpoint().ok());
  fx.close();
  const std::uint64_t far = std::uint64_t(1) << 50;
  patch_page(fx.path(), 0, [&](Bytes& page) { put_u64(page, 24, far); });
  fx.open();
  std::vector<EdgeId> high;
  for (int i = 0; i < 3; ++i) high.push_back(fx.add_edge(a, b));
  EXPECT_EQ(high, (std::vector<EdgeId>{far, far + 1, far + 2}));
  ASSERT_TRUE(fx->delete_edge(high[1]).ok());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "before reopen" : "after reopen");
    for (EdgeId id : {low, high[0], high[2]}) EXPECT_TRUE(fx->load_edge(id).ok()) << id;
    EXPECT_EQ(fx->load_edge(high[1]).error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(fx->count_outgoing_edges(a).value(), 3u);
    EXPECT_EQ(fx->edge_index().size(), 3u);
    fx.reopen();
  }
}

TEST(NodeIndexRebuild, LastRecordPageIsTheHighestLivePage) {
  GraphFixture fx;
  NodeId low = fx.add_node();
  NodeId high = fx.add_node({}, props({{"p", PropertyValue::String(std::string(8100, 'x'))}}));
  ASSERT_TRUE(fx->checkpoint().ok());
  EXPECT_EQ(fx->header().last_record_page, fx->node_index().get(high)->page_id);
  ASSERT_TRUE(fx->delete_node(high).ok());
  // The node-index page now lies above every record page and is not a candidate.
  EXPECT_EQ(fx->header().last_record_page, fx->node_index().get(low)->page_id);
  fx.reopen();
  EXPECT_EQ(fx->header().last_record_page, fx->node_index().get(low)->page_id);
}

// Hostile or damaged bytes on disk: every one is a GraphError at open, never a crash, a hang or
// a read outside the file.
struct DiskDamage {
  const char* name;
  PageId page;  // 0 = header; 1 = the first record page; kIndexRoot = the node-index root
  std::function<void(Bytes&)> damage;
};
constexpr PageId kIndexRoot = 0xFFFFFFFF;

const DiskDamage kDiskDamages[] = {
    {"node index past the end of the file", 0, [](Bytes& p) { put_u32(p, 48, 400); }},
    {"node index size past the end of the file", 0, [](Bytes& p) { put_u32(p, 52, 0xFFFFFFFF); }},
    {"free-page list head past the end", 0, [](Bytes& p) { put_u32(p, 32, 0x7FFFFFFF); }},
    {"last record page past the end", 0, [](Bytes& p) { put_u32(p, 36, 12345); }},
    {"property index root past the end", 0, [](Bytes& p) { put_u32(p, 56, 999); }},
    {"node index without its magic", kIndexRoot, [](Bytes& p) { p[0] = 'X'; }},
    {"directory entry outside the page", 1, [](Bytes& p) { put_u16(p, 16, 9000); }},
    {"unknown record kind", 1, [](Bytes& p) { p[get_u16(p, 16)] = 7; }},
    {"record count beyond the directory room", 1, [](Bytes& p) { put_u16(p, 0, 0xFFFF); }},
    {"payload that does not decode", 1, [](Bytes& p) { put_u32(p, get_u16(p, 16) + 8 + 24, 0xFFFFFF); }},
    {"the same node stored twice", 1,
     [](Bytes& p) {
       // Slot 1 (the second node) takes the id of slot 0.
       put_u64(p, get_u16(p, 18) + 8, get_u64(p, get_u16(p, 16) + 8));
     }},
};

// The rebuild's lists are in record order, in both directions, whether node ids are dense or
// some lie far up the id space (for one direction or both); refilling the neighbour caches
// from the edge-id lists gives, node by node, the same lists.
TEST(NodeIndexRebuild, ListsAreInRecordOrderAndNeighbourCachesRefillAsTheRebuildLeftThem) {
  struct Case {
    const char* name;
    bool far;  // nodes 3, 4 and 5 get ids far up the id space
    std::vector<std::pair<int, int>> edges;
  };
  const std::vector<std::pair<int, int>> mixed{{0, 1}, {0, 5}, {2, 0}, {3, 3}, {5, 1}, {0, 1}, {4, 0}, {5, 0}};
  const std::vector<Case> cases{
      {"dense ids", false, mixed},
      {"far ids at both ends", true, mixed},
      {"far ids only as sources", true, {{3, 0}, {4, 1}, {5, 0}, {3, 1}, {0, 1}, {1, 2}, {5, 2}, {4, 0}, {2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFixture fx;
    std::vector<NodeId> ids;
    for (int i = 0; i < 6; ++i) {
      if (c.far && i == 3) {
        ASSERT_TRUE(fx->checkpoint().ok());
        fx.close();
        patch_page(fx.path(), 0, [](Bytes& page) { put_u64(page, 16, std::uint64_t(1) << 50); });
        fx.open();
      }
      ids.push_back(fx.add_node());
    }
    if (c.far) {
      ASSERT_EQ(ids[3], std::uint64_t(1) << 50);
    }
    std::vector<std::vector<NodeId>> out(ids.size()), in(ids.size());
    for (auto [from, to] : c.edges) {
      fx.add_edge(ids[std::size_t(from)], ids[std::size_t(to)]);
      out[std::size_t(from)].push_back(ids[std::size_t(to)]);
      in[std::size_t(to)].push_back(ids[std::size_t(from)]);
    }
    fx.reopen();
    auto lists = [&] {
      std::vector<std::pair<std::vector<NodeId>, std::vector<NodeId>>> all;
      for (NodeId id : ids) all.emplace_back(fx->get_neighbors(id).value(), fx->get_incoming_neighbors(id).value());
      return all;
    };
    const auto rebuilt = lists();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(rebuilt[i].first, out[i]) << "outgoing of node " << i;
      EXPECT_EQ(rebuilt[i].second, in[i]) << "incoming of node " << i;
    }
    ASSERT_TRUE(fx->populate_neighbors_cache().ok());
    EXPECT_EQ(lists(), rebuilt);
  }
}

TEST(DiskDamage, EveryDamageIsAnErrorAtOpen) {
  for (const auto& c : kDiskDamages) {
    SCOPED_TRACE(c.name);
    GraphFixture fx;
    fx.add_node({"A"});
    NodeId b = fx.add_node({"B"});
    fx.add_edge(b, b);
    ASSERT_TRUE(fx->checkpoint().ok());
    const PageId page = c.page == kIndexRoot ? *fx->header().btree_index_page : c.page;
    fx.close();
    patch_page(fx.path(), page, c.damage);
    auto opened = db::GraphDB::open_with_config(fx.path(), fx.config());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ErrorKind::Corruption) << opened.error().display();
  }
}

}  // namespace
}  // namespace tandrel::testing
