// Node visits (the query builder's id-only run): records checked in place through the file map
// and decoded only when asked for must answer, count and fail exactly as full reads do.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/engine_test_support.h"
#include "db/query/builder.h"
#include "db/raw_pages.h"
#include "storage/record.h"
#include "support/graph_fixture.h"

namespace tandrel::db {
namespace {

using query::QueryBuilder;
using testing::GraphFixture;
using testing::props;

// A cache of three pages and three nodes, reading through the file map: most visits find
// their page neither in the page cache nor their node in the node cache.
Config mapped_config() {
  Config config = testing::small_config();
  config.use_mmap = true;
  config.cache_size = 3;
  return config;
}

// 300 nodes over several record pages, every third one labelled "Even", with edges.
void build(GraphFixture& g) {
  for (int i = 0; i < 300; ++i) {
    g.add_node({i % 3 == 0 ? "Even" : "Odd"},
               props({{"city", PropertyValue::String("c" + std::to_string(i % 7))}, {"rank", PropertyValue::Int(i)}}));
  }
  for (NodeId id = 1; id + 1 <= 300; id += 5) g.add_edge(id, id + 1);
}

std::vector<std::optional<Node>> all_nodes(GraphFixture& g) {
  std::vector<std::optional<Node>> nodes;
  for (NodeId id = 1; id <= 301; ++id) {
    auto node = g->get_node(id);
    EXPECT_TRUE(node.ok()) << node.error().display();
    nodes.push_back(node.ok() ? *node : std::nullopt);
  }
  return nodes;
}

struct Counters {
  std::uint64_t lookups, hits, misses;
  friend bool operator==(const Counters&, const Counters&) = default;
};

Counters counters(GraphFixture& g) {
  const PerformanceMetrics& m = g->metrics();
  return {m.node_lookups, m.cache_hits, m.cache_misses};
}

// Where the file stands when the query runs.
struct State {
  const char* name;
  std::function<void(GraphFixture&)> reach;
};

const State kStates[] = {
    {"commits only in the log", [](GraphFixture&) {}},
    {"checkpointed and reopened",
     [](GraphFixture& g) {
       ASSERT_TRUE(g->checkpoint());
       g.reopen();
     }},
    {"checkpointed, then changed",
     [](GraphFixture& g) {
       ASSERT_TRUE(g->checkpoint());
       g.reopen();
       ASSERT_TRUE(g->set_node_property(4, "city", PropertyValue::String("moved to a much longer city name")));
       ASSERT_TRUE(g->delete_node(7));
       g.add_edge(10, 13);
     }},
};

TEST(NodeVisits, AnswerAndCountAsFullReads) {
  for (const State& state : kStates) {
    SCOPED_TRACE(state.name);
    // Two identical engines: one reads every result node in full, the other only visits them.
    GraphFixture full(mapped_config());
    GraphFixture bare(mapped_config());
    for (GraphFixture* g : {&full, &bare}) {
      build(*g);
      state.reach(*g);
    }
    for (const char* label : {"Even", "Odd", "Even"}) {
      auto a = QueryBuilder(full.db()).start_from_label(label).get_ids();
      auto b = QueryBuilder(bare.db()).start_from_label(label).get_ids_without_nodes();
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a->node_ids, b->node_ids);
      EXPECT_EQ(a->start_nodes, b->start_nodes);
      EXPECT_EQ(counters(full), counters(bare));
    }
    // Nodes visited last are still cached: what they give now is what a full read gave.
    EXPECT_EQ(all_nodes(full), all_nodes(bare));
    EXPECT_EQ(counters(full), counters(bare));
    // Explicit starts, with ids that name no node.
    auto a = QueryBuilder(full.db()).start_from({300, 999, 299, 7}).get_ids();
    auto b = QueryBuilder(bare.db()).start_from({300, 999, 299, 7}).get_ids_without_nodes();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->node_ids, b->node_ids);
    EXPECT_EQ(counters(full), counters(bare));
  }
}

// A visited node keeps no copy, so every change to its record after the visit must reach the
// next read of it, including changes that rewrite its page in the file.
TEST(NodeVisits, ChangesAfterAVisitAreNeverServedStale) {
  Config config = mapped_config();
  config.cache_size = 1000;  // every visited node stays cached
  GraphFixture g(config);
  build(g);
  ASSERT_TRUE(g->checkpoint());
  g.reopen();
  auto visit_all = [&] {
    auto r = QueryBuilder(g.db()).start_from_label("Even").get_ids_without_nodes();
    ASSERT_TRUE(r.ok()) << r.error().display();
    r = QueryBuilder(g.db()).start_from_label("Odd").get_ids_without_nodes();
    ASSERT_TRUE(r.ok()) << r.error().display();
  };
  visit_all();
  ASSERT_TRUE(g->set_node_property(1, "rank", PropertyValue::Int(-1)));  // in place
  ASSERT_TRUE(g->set_node_property(2, "city", PropertyValue::String(std::string(500, 'x'))));  // moves
  ASSERT_TRUE(g->remove_node_property(3, "city"));
  ASSERT_TRUE(g->delete_node(6));
  g.add_edge(9, 12);  // both chain heads change
  visit_all();
  ASSERT_TRUE(g->checkpoint());  // the changed pages reach the file
  visit_all();
  const std::vector<std::optional<Node>> seen = all_nodes(g);
  EXPECT_EQ(seen[0]->properties.at("rank"), PropertyValue::Int(-1));
  EXPECT_EQ(seen[1]->properties.at("city").as_string().size(), 500u);
  EXPECT_FALSE(seen[2]->properties.contains("city"));
  EXPECT_FALSE(seen[5].has_value());
  EXPECT_NE(seen[8]->first_outgoing_edge_id, 0u);
  // Read again from the file with nothing cached.
  g.reopen();
  EXPECT_EQ(all_nodes(g), seen);
}

// Damage planted in the file fails a visit exactly as it fails a full read, and a record the
// in-place check cannot vouch for but a decode accepts is still served.
TEST(NodeVisits, DamageFailsAsAFullReadFails) {
  struct Case {
    const char* name;
    bool reseal;
    std::function<void(Bytes& page, std::size_t payload)> damage;
    const char* error;  // empty: both reads succeed
  };
  const Case cases[] = {
      {"flipped byte, stale checksum", false, [](Bytes& p, std::size_t at) { p[at + 30] ^= 0x40; },
       "checksum mismatch detected on page"},
      {"label no longer UTF-8", true, [](Bytes& p, std::size_t at) { p[at + 32] = 0xFF; }, "invalid UTF-8 string"},
      {"another node's id", true, [](Bytes& p, std::size_t at) { put_u64(p, at, 77); }, "points to a record of node 77"},
      {"label count beyond the payload", true, [](Bytes& p, std::size_t at) { put_u32(p, at + 24, 9); },
       "unexpected end of payload"},
      {"record kind changed", true, [](Bytes& p, std::size_t at) { p[at - storage::kRecordHeaderSize] = 2; },
       "expected node record, found other kind"},
      // "city" and "rank" swapped by name: keys out of order, which the decode sorts.
      {"keys stored out of order", true,
       [](Bytes& p, std::size_t at) {
         const std::size_t keys = at + 28 + 4 + 4 + 4;  // after one 4-letter label and the count
         ASSERT_EQ(std::string(p.begin() + std::ptrdiff_t(keys + 4), p.begin() + std::ptrdiff_t(keys + 8)), "city");
         p[keys + 4] = 's';  // "sity" now sorts after "rank"
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> outcomes;
    for (bool visit : {false, true}) {
      GraphFixture g(mapped_config());
      build(g);
      ASSERT_TRUE(g->checkpoint());
      g.reopen();
      // Planted behind the open engine, whose open would refuse a damaged page; the page is
      // read from the file again because the cache of three has given it up since.
      const RecordPointer at = *g->node_index().get(4);  // an "Even" node
      testing::patch_raw_page(
          g.path(), at.page_id,
          [&](Bytes& page) { c.damage(page, std::size_t(at.byte_offset) + storage::kRecordHeaderSize); }, c.reseal);
      QueryBuilder q(g.db());
      q.start_from_label("Even");
      auto r = visit ? q.get_ids_without_nodes() : q.get_ids();
      const std::uint64_t misses = g->metrics().cache_misses;
      outcomes.push_back(r.ok() ? "ok " + std::to_string(r->node_ids.size()) : r.error().display());
      outcomes.back() += " / misses " + std::to_string(misses);
      if (*c.error) {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
      } else {
        ASSERT_TRUE(r.ok()) << r.error().display();
        auto node = g->get_node(4);
        ASSERT_TRUE(node.ok() && node->has_value());
        EXPECT_EQ((*node)->properties.count("sity"), 1u);
      }
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
  }
}

}  // namespace
}  // namespace tandrel::db
