// The open's rebuild (record scan on several threads, neighbour lists only) against the
// one-thread rebuild that fills every list: the same derived state and the same answers, orders
// included, on graphs with every shape the scan must keep apart.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <tuple>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "db/query/analytics.h"
#include "pager/pager.h"
#include "storage/page.h"
#include "support/graph_fixture.h"

namespace tandrel::testing {
namespace {

using RebuildPath = db::GraphDB::RebuildPath;
const std::vector<std::string> kLabels{"A", "B", "C"};
const std::vector<std::string> kTypes{"KNOWS", "LIKES", "HAS"};

struct Shape {
  const char* name;
  int nodes;
  int edges;
  bool deletions;    // edges and nodes deleted, records moved by a grown property
  bool checkpoint;   // a persisted node index for the open to start from
  bool far_ids;      // the later half of the nodes far up the id space
  bool mmap;
  bool far_edge_ids = false;  // the later half of the edges past 32 bits
};

const Shape kShapes[] = {
    {"empty", 0, 0, false, true, false, true},
    {"random, one checkpoint", 400, 3000, false, true, false, true},
    {"deletions, self-loops and parallel edges", 300, 2500, true, false, false, false},
    {"deletions after a checkpoint", 300, 2500, true, true, false, true},
    {"far node ids", 200, 1500, true, true, true, false},
    {"far edge ids", 200, 1500, true, true, false, true, true},
};

// Sets the header's next node id (offset 16) or next edge id (offset 24).
void patch_id_counter(const std::string& path, std::size_t offset, std::uint64_t next) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  Bytes page(pager::kPageSize);
  file.read(reinterpret_cast<char*>(page.data()), std::streamsize(page.size()));
  put_u64(page, offset, next);
  ASSERT_TRUE(pager::Pager::apply_page_checksum(true, pager::kPageSize, 0, page).ok());
  file.seekp(0);
  file.write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
}

Properties node_properties(std::mt19937& rng) {
  Properties p;
  p["city"] = PropertyValue::String("city-" + std::to_string(rng() % 7));
  if (rng() % 3 == 0) p["rank"] = PropertyValue::Int(std::int64_t(rng() % 5));
  if (rng() % 5 == 0) p["rank"] = PropertyValue::Float(1.5);  // not indexable
  return p;
}

std::vector<std::string> node_labels(std::mt19937& rng) {
  std::vector<std::string> labels{kLabels[rng() % kLabels.size()]};
  if (rng() % 4 == 0) labels.push_back(kLabels[(rng() + 1) % kLabels.size()]);
  if (rng() % 10 == 0) labels.clear();
  return labels;
}

// Nodes first, then edges at random between them (self-loops and repeats included), in
// transactions of a few hundred operations.
void build(GraphFixture& fx, const Shape& shape, std::mt19937& rng) {
  std::vector<NodeId> ids;
  EXPECT_TRUE(fx->create_property_index("A", "city").ok());
  EXPECT_TRUE(fx->create_property_index("B", "rank").ok());
  auto add_nodes = [&](int n) {
    TxId tx = begin_tx(fx.db());
    for (int i = 0; i < n; ++i) {
      ids.push_back(fx->add_node_internal(make_node(node_labels(rng), node_properties(rng))).value());
    }
    ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
  };
  add_nodes(shape.nodes / 2);
  if (shape.far_ids) {
    ASSERT_TRUE(fx->checkpoint().ok());
    fx.close();
    patch_id_counter(fx.path(), 16, std::uint64_t(1) << 50);
    fx.open();
  }
  add_nodes(shape.nodes - shape.nodes / 2);
  if (ids.empty()) return;
  bool edge_ids_moved = false;
  for (int done = 0; done < shape.edges;) {
    if (shape.far_edge_ids && !edge_ids_moved && done >= shape.edges / 2) {
      edge_ids_moved = true;
      ASSERT_TRUE(fx->checkpoint().ok());
      fx.close();
      patch_id_counter(fx.path(), 24, std::uint64_t(1) << 40);
      fx.open();
    }
    TxId tx = begin_tx(fx.db());
    for (int i = 0; i < 400 && done < shape.edges; ++i, ++done) {
      const NodeId from = ids[rng() % ids.size()];
      const NodeId to = rng() % 20 == 0 ? from : ids[rng() % ids.size()];
      EXPECT_TRUE(fx->add_edge_internal(make_edge(from, to, kTypes[rng() % kTypes.size()])).ok());
    }
    EXPECT_TRUE(commit_tx(fx.db(), tx).ok());
  }
  if (shape.deletions) {
    for (int i = 0; i < shape.edges / 10; ++i) {
      const EdgeId id = EdgeId(1 + rng() % std::uint64_t(shape.edges));
      if (fx->edge_index().contains(id)) EXPECT_TRUE(fx->delete_edge(id).ok());
    }
    for (int i = 0; i < shape.nodes / 10; ++i) {
      const NodeId id = ids[rng() % ids.size()];
      if (fx->node_index().contains(id)) EXPECT_TRUE(fx->delete_node(id).ok());
    }
    for (int i = 0; i < shape.nodes / 10; ++i) {
      const NodeId id = ids[rng() % ids.size()];
      if (!fx->node_index().contains(id)) continue;
      EXPECT_TRUE(fx->set_node_property(id, "note", PropertyValue::String(std::string(300, 'x'))).ok());
    }
  }
}

// What callers see, in the engine's orders; each call may fill caches as it would for them.
struct Answers {
  std::map<NodeId, std::vector<NodeId>> out, in, three_hops;
  std::map<NodeId, std::pair<std::uint64_t, std::uint64_t>> counts;
  std::map<NodeId, std::vector<std::pair<NodeId, std::uint64_t>>> bfs;
  std::map<NodeId, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> degrees;
  std::map<std::string, std::vector<NodeId>> by_label, by_property;
  std::map<std::string, std::uint64_t> edge_types;
  friend bool operator==(const Answers&, const Answers&) = default;
};

Answers answers(db::GraphDB& db) {
  Answers a;
  const std::vector<NodeId> ids = db.get_all_node_ids_ordered();
  for (NodeId id : ids) {
    a.out[id] = db.get_neighbors(id).value();
    a.in[id] = db.get_incoming_neighbors(id).value();
    a.counts[id] = {db.count_outgoing_edges(id).value(), db.count_incoming_edges(id).value()};
  }
  for (std::size_t i = 0; i < ids.size(); i += 17) {
    a.three_hops[ids[i]] = db.get_neighbors_three_hops(ids[i]).value();
    a.bfs[ids[i]] = db.bfs_traversal(ids[i], 3).value();
  }
  const auto degrees = db::query::degree_distribution(db).value();
  for (const auto& [id, total] : degrees.total_degree) {
    a.degrees[id] = {degrees.in_degree.at(id), degrees.out_degree.at(id), total};
  }
  for (const std::string& label : kLabels) {
    a.by_label[label] = db.get_nodes_by_label(label);
    for (int c = 0; c < 7; ++c) {
      const std::string city = "city-" + std::to_string(c);
      a.by_property[label + "/" + city] = db.find_nodes_by_property(label, "city", PropertyValue::String(city)).value();
    }
    a.by_property[label + "/rank"] = db.find_nodes_by_property(label, "rank", PropertyValue::Int(2)).value();
  }
  const auto types = db::query::count_edges_by_type(db).value();
  for (const auto& [type, n] : types) a.edge_types[type] = n;
  return a;
}

// The one-thread rebuild fills every edge-id list; the open's leaves them to be walked on
// demand, and its neighbour lists must then stand for them: one entry per listed edge.
void expect_same_lists(const db::GraphDB::DerivedState& serial, const db::GraphDB::DerivedState& parallel) {
  EXPECT_TRUE(parallel.outgoing_edge_ids.empty());
  EXPECT_TRUE(parallel.incoming_edge_ids.empty());
  auto sizes = [](const auto& lists) {
    std::map<NodeId, std::size_t> out;
    for (const auto& [id, list] : lists) out[id] = list.size();
    return out;
  };
  EXPECT_EQ(sizes(serial.outgoing_edge_ids), sizes(parallel.outgoing_neighbors));
  EXPECT_EQ(sizes(serial.incoming_edge_ids), sizes(parallel.incoming_neighbors));
  auto without_lists = [](db::GraphDB::DerivedState s) {
    s.outgoing_edge_ids.clear();
    s.incoming_edge_ids.clear();
    return s;
  };
  EXPECT_TRUE(without_lists(serial) == without_lists(parallel));
}

TEST(RebuildEquivalence, EveryPathDerivesTheSameStateAndAnswers) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    Config config = small_config();
    config.use_mmap = shape.mmap;
    GraphFixture fx(config);
    std::mt19937 rng(7);
    build(fx, shape, rng);
    if (shape.checkpoint) ASSERT_TRUE(fx->checkpoint().ok());
    fx.reopen();
    ASSERT_TRUE(fx.is_open());

    const auto opened = fx->derived_state_for_testing();
    ASSERT_TRUE(fx->rebuild_indexes_for_testing(RebuildPath::Parallel, 4).ok());
    const auto parallel = fx->derived_state_for_testing();
    EXPECT_TRUE(opened == parallel) << "the open and a rebuild on four threads differ";
    const Answers parallel_answers = answers(fx.db());

    ASSERT_TRUE(fx->rebuild_indexes_for_testing(RebuildPath::Serial, 1).ok());
    const auto serial = fx->derived_state_for_testing();
    expect_same_lists(serial, parallel);
    EXPECT_TRUE(answers(fx.db()) == parallel_answers) << "answers differ after the one-thread rebuild";

    // Inside a transaction the pages it changed are newer in the cache than in the file, and
    // with more of them than the cache holds, some live only in the log; after its commit,
    // committed pages do until the next checkpoint.
    auto add_many = [&](std::vector<NodeId>& added) {
      for (int i = 0; i < 50; ++i) added.push_back(fx->add_node_internal(make_node({"A"}, node_properties(rng))).value());
      for (int i = 0; i < 12000; ++i) {
        ASSERT_TRUE(fx->add_edge_internal(make_edge(added[rng() % added.size()], added[rng() % added.size()])).ok());
      }
    };
    auto expect_paths_agree = [&] {
      ASSERT_TRUE(fx->rebuild_indexes_for_testing(RebuildPath::Serial, 1).ok());
      const auto serial_now = fx->derived_state_for_testing();
      ASSERT_TRUE(fx->rebuild_indexes_for_testing(RebuildPath::Parallel, 3).ok());
      expect_same_lists(serial_now, fx->derived_state_for_testing());
    };
    TxId tx = begin_tx(fx.db());
    std::vector<NodeId> added;
    add_many(added);
    EXPECT_FALSE(fx->pager().file_holds_uncached_pages());
    expect_paths_agree();
    EXPECT_EQ(fx->get_nodes_by_label("A").back(), added.back());
    ASSERT_TRUE(rollback_tx(fx.db()).ok());
    // Ids handed out inside the rolled-back transaction stay used.
    auto after_rollback = fx->derived_state_for_testing();
    EXPECT_GT(after_rollback.next_node_id, parallel.next_node_id);
    after_rollback.next_node_id = parallel.next_node_id;
    after_rollback.next_edge_id = parallel.next_edge_id;
    EXPECT_TRUE(after_rollback == parallel) << "the rollback's rebuild differs";

    tx = begin_tx(fx.db());
    std::vector<NodeId> committed;
    add_many(committed);
    ASSERT_TRUE(commit_tx(fx.db(), tx).ok());
    expect_paths_agree();
  }
}

// The first failure a one-pass scan meets is the one reported, however the pages are shared out.
TEST(RebuildEquivalence, ReportsTheFailureOfTheEarliestPage) {
  GraphFixture fx;
  std::mt19937 rng(3);
  build(fx, kShapes[1], rng);
  ASSERT_TRUE(fx->checkpoint().ok());
  const PageId last = PageId(fx->pager().page_count() - 1);
  // Two damaged record pages, each naming its own offset: the first slot of each points past
  // the page. Changed in the cache, where both paths read them.
  for (PageId page : {PageId(3), last}) {
    pager::Page* cached = fx->pager().fetch_page(page).value();
    put_u16(cached->data, storage::kRecordPageHeaderSize, std::uint16_t(page == last ? 9000 : 8999));
    cached->dirty = true;
  }
  auto serial = fx->rebuild_indexes_for_testing(RebuildPath::Serial, 1);
  ASSERT_FALSE(serial.ok());
  for (std::size_t threads : {2, 4, 7}) {
    auto parallel = fx->rebuild_indexes_for_testing(RebuildPath::Parallel, threads);
    ASSERT_FALSE(parallel.ok());
    EXPECT_EQ(parallel.error().display(), serial.error().display()) << threads << " threads";
  }
}

// Damage the file holds where the page cache does not: the scan reads it a few pages per read,
// and still reports the failure of the earliest page, whether two damaged pages share one read
// or not, and whichever of them has the broken checksum.
TEST(RebuildEquivalence, ReportsTheEarliestFailureOfPagesReadFromTheFile) {
  enum class Damage { Checksum, Slot };
  struct Case {
    PageId first;
    Damage first_damage;
    PageId second;
    Damage second_damage;
  };
  const Case cases[] = {
      {3, Damage::Slot, 5, Damage::Checksum},
      {3, Damage::Checksum, 5, Damage::Slot},
      {4, Damage::Slot, 36, Damage::Checksum},
      {4, Damage::Checksum, 36, Damage::Checksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pages " + std::to_string(c.first) + " and " + std::to_string(c.second));
    GraphFixture fx;
    std::mt19937 rng(11);
    build(fx, Shape{"large", 300, 12000, false, false, false, false}, rng);
    ASSERT_TRUE(fx->checkpoint().ok());
    // Through the cache, so that it ends holding the last pages, not the ones damaged below.
    ASSERT_TRUE(fx->rebuild_indexes_for_testing(RebuildPath::Serial, 1).ok());
    ASSERT_GT(fx->pager().page_count(), 100u);

    std::fstream file(fx.path(), std::ios::binary | std::ios::in | std::ios::out);
    auto damage = [&](PageId id, Damage how) {
      Bytes page(pager::kPageSize);
      file.seekg(std::streamoff(id) * std::streamoff(pager::kPageSize));
      file.read(reinterpret_cast<char*>(page.data()), std::streamsize(page.size()));
      if (how == Damage::Slot) {
        put_u16(page, storage::kRecordPageHeaderSize, 9000);
        ASSERT_TRUE(pager::Pager::apply_page_checksum(true, pager::kPageSize, id, page).ok());
      } else {
        page[100] ^= 1;
      }
      file.seekp(std::streamoff(id) * std::streamoff(pager::kPageSize));
      file.write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
      file.flush();
    };
    damage(c.first, c.first_damage);
    damage(c.second, c.second_damage);
    auto serial = fx->rebuild_indexes_for_testing(RebuildPath::Serial, 1);
    ASSERT_FALSE(serial.ok());
    EXPECT_EQ(serial.error().display(), c.first_damage == Damage::Slot
                                            ? "corruption detected: record offset outside page"
                                            : "corruption detected: checksum mismatch detected on page " +
                                                  std::to_string(c.first));
    for (std::size_t threads : {1, 2, 4}) {
      auto parallel = fx->rebuild_indexes_for_testing(RebuildPath::Parallel, threads);
      ASSERT_FALSE(parallel.ok());
      EXPECT_EQ(parallel.error().display(), serial.error().display()) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace tandrel::testing
