/*
 * Builds small graph databases, damages pages of their files directly and checks what the
 * integrity verification reports. Most tests follow one path: a fixture graph is built and
 * checkpointed so that its records lie in the file, a raw page is patched while the database stays
 * open, and the report's four counters and text lines are compared with expected values. The
 * in-memory indexes still describe the undamaged graph at that point, which is how index errors
 * come about. Further tests cover healthy states, the limit on report lines, an open transaction
 * that verification must leave untouched, and pages filled with random bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "db/engine_test_support.h"
#include "db/raw_pages.h"
#include "storage/page.h"
#include "support/graph_fixture.h"
#include "util/crc32.h"

namespace tandrel::db {
namespace {

using testing::GraphFixture;
using testing::props;

// A verification that fails as a call is recorded as a non-fatal failure and yields a default
// report, so the caller's remaining checks still run.
IntegrityReport verify(GraphDB& db, IntegrityOptions options = {}) {
  auto report = db.verify_integrity(options);
  EXPECT_TRUE(report.ok());
  return report.ok() ? *report : IntegrityReport{};
}

// Puts each error on an indented line of its own, to be appended to a failure message.
std::string lines(const IntegrityReport& report) {
  std::string out;
  for (const auto& line : report.errors) out += "\n  " + line;
  return out;
}

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Nodes 1-4 (2 and 3 with edges 1: 1->2 and 2: 2->3), a property index, a node moved off its
// page, and one page on the free-page list.
void build_graph(GraphFixture& g) {
  // The tests address nodes and edges by number, so the order of these additions matters: ids
  // count up from 1 in a new database.
  g.add_node({"Person"}, props({{"age", PropertyValue::Int(30)}}));
  g.add_node({"Person"}, props({{"age", PropertyValue::Int(31)}}));
  g.add_node({"City"});
  g.add_node({"Person"}, props({{"age", PropertyValue::Int(30)}}));
  g.add_edge(1, 2, "KNOWS");
  g.add_edge(2, 3, "LIVES_IN");
  ASSERT_TRUE(g->create_property_index("Person", "age"));
  ASSERT_TRUE(g->set_node_property(4, "bio", PropertyValue::String(std::string(6000, 'b'))));
  // At 7000 bytes the blob takes most of an 8192-byte page, so deleting the node empties that page
  // and puts it on the free-page list. The last assertion confirms this, because later tests patch
  // the head of that list.
  const NodeId big = g.add_node({"Temp"}, props({{"blob", PropertyValue::String(std::string(7000, 'x'))}}));
  ASSERT_TRUE(g->delete_node(big));
  ASSERT_TRUE(g->header().free_page_head.has_value());
}

TEST(IntegrityClean, HealthyDatabasesReportNothing) {
  struct State {
    const char* name;
    Config config;
    std::function<void(GraphFixture&)> reach;
  };
  Config tiny_cache = testing::small_config();
  // Three pages are fewer than the graph needs, so building it forces pages out of the cache
  // before verification runs.
  tiny_cache.cache_size = 3;
  Config no_checksums = testing::small_config();
  no_checksums.checksum_enabled = false;
  const State states[] = {
      {"new and empty", testing::small_config(), [](GraphFixture&) {}},
      {"commits only in the log", testing::small_config(), build_graph},
      {"after a checkpoint", testing::small_config(),
       [](GraphFixture& g) {
         build_graph(g);
         ASSERT_TRUE(g->checkpoint());
       }},
      {"checkpoint, then more commits", testing::small_config(),
       [](GraphFixture& g) {
         build_graph(g);
         ASSERT_TRUE(g->checkpoint());
         // These three commits follow the checkpoint, so the file alone is out of date: an edge is
         // added, node 2 goes together with its edges, and a value covered by the property index
         // changes.
         g.add_edge(3, 1, "BACK");
         ASSERT_TRUE(g->delete_node(2));
         ASSERT_TRUE(g->set_node_property(1, "age", PropertyValue::Int(99)));
       }},
      {"reopened after commits", testing::small_config(),
       [](GraphFixture& g) {
         build_graph(g);
         g.reopen();
       }},
      {"pages evicted from a small cache", tiny_cache, build_graph},
      {"checksums switched off", no_checksums,
       [](GraphFixture& g) {
         build_graph(g);
         ASSERT_TRUE(g->checkpoint());
         g.add_node({"Person"});
       }},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    GraphFixture g(state.config);
    state.reach(g);
    IntegrityReport report = verify(g.db());
    EXPECT_EQ(report.total_errors(), 0u) << lines(report);
    EXPECT_TRUE(report.errors.empty());
    // Pages that are so far only in the log or the cache count as checked too, since some of these
    // states never ran a checkpoint.
    EXPECT_EQ(report.checked_pages, g->pager().page_count());
    // With default options the number of lines is unlimited, shown as the largest 64-bit value.
    EXPECT_EQ(report.max_errors, std::numeric_limits<std::uint64_t>::max());
  }
}

// Where the records of the graph of build_graph() live after a checkpoint.
struct Layout {
  std::string path;
  RecordPointer node1, node3, node4;
  RecordPointer edge1;
  // Head of the free-page list; the damage cases overwrite its link to the next free page.
  PageId free_page = 0;
  PageId chain_root = 0;
};

struct Damage {
  const char* name;
  std::function<void(const Layout&)> apply;
  // Exact counts expected after the damage, on a graph that had no errors before it.
  std::uint64_t checksum, record;
  // Empty where the count depends on how many records the damaged page held (at least one).
  std::optional<std::uint64_t> index, adjacency;
  // A function rather than a string, because the page and slot numbers in the message are known
  // only once the graph is built.
  std::function<std::string(const Layout&)> first_line;
};

std::string at(const RecordPointer& p) {
  return "page " + std::to_string(p.page_id) + " slot " + std::to_string(p.slot_index);
}

// Rewrites the kind of the record at `p` to Free, as a deletion that never reached the indexes.
void free_slot(const std::string& path, const RecordPointer& p) {
  // The change goes to the file behind the open database, so the indexes in memory keep their
  // entry for the freed slot. The page's checksum is renewed by default, which leaves the missing
  // record as the only damage.
  testing::patch_raw_page(path, p.page_id, [&](Bytes& page) {
    auto view = storage::RecordPage::from_bytes(page);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->mark_slot_free(p.slot_index));
  });
}

TEST(IntegrityDamage, EachDamageIsReportedAsItsKind) {
  // The adjacency counts follow from the graph. Node 4 has no edges, so freeing it gives 0;
  // freeing node 1 leaves edge 1 without its source, which gives 1; freeing edge 1 is noticed from
  // both of its ends, nodes 1 and 2, which gives 2. The flipped byte passes false to keep the old
  // checksum, so it alone counts as a checksum failure.
  const Damage damages[] = {
      {"flipped byte in a record page",
       [](const Layout& l) { testing::patch_raw_page(l.path, l.node1.page_id, [](Bytes& p) { p[8000] ^= 0x40; }, false); },
       1, 0, std::nullopt, 0,  // every record of the graph lived on that page
       [](const Layout& l) {
         const std::string p = std::to_string(l.node1.page_id);
         return "failed to read page " + p + ": checksum mismatch detected on page " + p;
       }},
      {"node record freed behind the index", [](const Layout& l) { free_slot(l.path, l.node4); }, 0, 0, 2, 0,
       [](const Layout& l) { return "node index entry 4 points to missing " + at(l.node4); }},
      {"source node of an edge gone", [](const Layout& l) { free_slot(l.path, l.node1); }, 0, 0, 2, 1,
       [](const Layout& l) { return "node index entry 1 points to missing " + at(l.node1); }},
      {"edge gone from its chains", [](const Layout& l) { free_slot(l.path, l.edge1); }, 0, 0, 1, 2,
       [](const Layout& l) { return "edge index entry 1 points to missing " + at(l.edge1); }},
      {"free-page link past the file end",
       [](const Layout& l) { testing::patch_raw_page(l.path, l.free_page, [](Bytes& p) { put_u32(p, 4, 9999); }); },
       0, 1, 0, 0, [](const Layout&) { return std::string("free-page list links to page 9999 past the end of the file"); }},
      {"free-page link to a record page",
       [](const Layout& l) {
         // The four bytes at offset 4 of a free page hold its link to the next one. The target
         // exists this time, so the page's kind must be checked and not just its number.
         testing::patch_raw_page(l.path, l.free_page, [&](Bytes& p) { put_u32(p, 4, l.node3.page_id); });
       },
       0, 1, 0, 0,
       [](const Layout& l) {
         return "free-page list links to page " + std::to_string(l.node3.page_id) + " which is not a free page";
       }},
      {"last record page past the file end",
       [](const Layout& l) { testing::patch_raw_page(l.path, 0, [](Bytes& p) { put_u32(p, 36, 7777); }); }, 0, 1, 0,
       0, [](const Layout&) { return std::string("header last record page 7777 lies past the end of the file"); }},
      {"header magic gone",
       [](const Layout& l) { testing::patch_raw_page(l.path, 0, [](Bytes& p) { std::fill_n(p.begin(), 8, 0); }); },
       0, 1, 0, 0, [](const Layout&) { return std::string("header page missing magic"); }},
      {"property-index chain looping back",
       [](const Layout& l) { testing::patch_raw_page(l.path, l.chain_root, [&](Bytes& p) { put_u32(p, 4, l.chain_root); }); },
       0, 1, 0, 0,
       [](const Layout& l) {
         return "property index chain unreadable: Corruption(\"property index chain repeats page " +
                std::to_string(l.chain_root) + "\")";
       }},
      {"two records with one node id",
       [](const Layout& l) {
         // Overwrites the id stored 8 bytes into node 4's record with 3. The record stays
         // readable, so the error shows only when ids are compared across records.
         testing::patch_raw_page(l.path, l.node4.page_id, [&](Bytes& p) { put_u64(p, l.node4.byte_offset + 8, 3); });
       },
       0, 1, 2, 0,
       [](const Layout& l) {
         // Node 3 is met first (lower page or slot), so the copy in node 4's slot is the duplicate.
         return "duplicate node id 3 detected on " + at(l.node4);
       }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    // A new database for each case keeps one damage from adding to the counts of the next.
    GraphFixture g;
    build_graph(g);
    // Without the checkpoint the committed pages would still be in the log, and a patch to the
    // file would not reach the image that verification judges.
    ASSERT_TRUE(g->checkpoint());
    Layout l;
    l.path = g.path();
    // The pointers are read after the graph is complete, because setting the long property moved
    // node 4 to another page.
    l.node1 = *g->node_index().get(1);
    l.node3 = *g->node_index().get(3);
    l.node4 = *g->node_index().get(4);
    l.edge1 = *g->edge_index().find(1);
    l.free_page = *g->header().free_page_head;
    l.chain_root = *g->header().property_index_root;
    // The duplicate-id case relies on this order to know which of the two records is reported.
    ASSERT_LT(std::make_pair(l.node3.page_id, l.node3.slot_index), std::make_pair(l.node4.page_id, l.node4.slot_index));
    // Starting from zero errors means that the counts below come from the damage alone.
    ASSERT_EQ(verify(g.db()).total_errors(), 0u);

    d.apply(l);
    IntegrityReport report = verify(g.db());
    EXPECT_EQ(report.checksum_failures, d.checksum) << lines(report);
    EXPECT_EQ(report.record_errors, d.record) << lines(report);
    if (d.index) {
      EXPECT_EQ(report.index_errors, *d.index) << lines(report);
    } else {
      EXPECT_GT(report.index_errors, 0u) << lines(report);
    }
    if (d.adjacency) {
      EXPECT_EQ(report.adjacency_errors, *d.adjacency) << lines(report);
    } else {
      EXPECT_GT(report.adjacency_errors, 0u) << lines(report);
    }
    ASSERT_FALSE(report.errors.empty());
    EXPECT_EQ(report.errors.front(), d.first_line(l)) << lines(report);
    // No limit is set here, so each counted error must also have its line.
    EXPECT_EQ(report.errors.size(), report.total_errors());
  }
}

TEST(IntegrityDamage, ChecksumsOffStillCompareWrittenTrailers) {
  GraphFixture g;
  build_graph(g);
  ASSERT_TRUE(g->checkpoint());
  const PageId page = g->node_index().get(1)->page_id;
  // The pages were written with checksums on; the database is now opened again with them off,
  // while the trailers stay in the file.
  g.close();
  Config off = testing::small_config();
  off.checksum_enabled = false;
  auto db = GraphDB::open_with_config(g.path(), off);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(verify(**db).total_errors(), 0u);

  Bytes damaged;
  // Passing false keeps the old trailer over the changed byte. The patched page is copied out so
  // that the expected message can be computed from the same bytes.
  testing::patch_raw_page(g.path(), page, [&](Bytes& p) { p[100] ^= 1; damaged = p; }, false);
  IntegrityReport report = verify(**db, {.checksum_only = true});
  char expected[96];
  // The last four bytes of a page store the checksum of all bytes before them. The text differs
  // from the read failure reported with checksums on, because here the page reads and its trailer
  // is compared afterwards.
  std::snprintf(expected, sizeof expected, "page %u checksum mismatch (stored=0x%08X, computed=0x%08X)", page,
                get_u32(damaged, damaged.size() - 4), crc32(ByteSpan(damaged).first(damaged.size() - 4)));
  EXPECT_EQ(report.checksum_failures, 1u);
  EXPECT_EQ(report.errors, std::vector<std::string>{expected});
}

TEST(IntegrityReportLimits, TheBoundShortensOnlyTheLines) {
  GraphFixture g;
  for (int i = 0; i < 6; ++i) g.add_node({"N"});
  ASSERT_TRUE(g->checkpoint());
  // Five of the six nodes lose their records. They have no indexed property and no edges, so each
  // adds exactly one index error.
  for (NodeId id = 1; id <= 5; ++id) free_slot(g.path(), *g->node_index().get(id));

  IntegrityReport bounded = verify(g.db(), {.max_errors = 2});
  EXPECT_EQ(bounded.index_errors, 5u);
  EXPECT_EQ(bounded.errors.size(), 2u);
  EXPECT_EQ(bounded.max_errors, 2u);
  // Zero means no limit, not an empty list.
  IntegrityReport all = verify(g.db(), {.max_errors = 0});
  EXPECT_EQ(all.errors.size(), 5u);
  // A limited report keeps the first lines in the same order as the full one.
  EXPECT_EQ(std::vector<std::string>(all.errors.begin(), all.errors.begin() + 2), bounded.errors);

  // Only readability and trailers are judged with checksum_only.
  testing::patch_raw_page(g.path(), 0, [](Bytes& p) { p[0] = 'X'; });
  // Pages are numbered from 0. The header patch above renewed its checksum and this one does not,
  // so a checksum-only run finds one failure, not two.
  const PageId last = PageId(g->pager().page_count() - 1);
  testing::patch_raw_page(g.path(), last, [](Bytes& p) { p[10] ^= 1; }, false);
  IntegrityReport quick = verify(g.db(), {.checksum_only = true});
  EXPECT_EQ(quick.checksum_failures, 1u);
  EXPECT_EQ(quick.record_errors + quick.index_errors + quick.adjacency_errors, 0u) << lines(quick);
  EXPECT_EQ(quick.checked_pages, g->pager().page_count() - 1);  // the damaged page does not read

  IntegrityReport no_indexes = verify(g.db(), {.verify_indexes = false, .verify_adjacency = false});
  EXPECT_EQ(no_indexes.index_errors, 0u);
  EXPECT_EQ(no_indexes.record_errors, 1u) << lines(no_indexes);  // the foreign header magic
}

TEST(IntegrityReadOnly, VerifyingChangesNothing) {
  GraphFixture g;
  build_graph(g);
  ASSERT_TRUE(g->checkpoint());
  g.add_node({"Person"}, props({{"age", PropertyValue::Int(30)}}));  // committed: log and dirty cache
  testing::begin_tx(g.db());
  for (int i = 0; i < 2; ++i) {  // the first takes the free page, the second a new one
    ASSERT_TRUE(g->add_node_internal(
        testing::make_node({"Temp"}, props({{"x", PropertyValue::String(std::string(7000, 'x'))}}))));
  }

  // Both files are read after the transaction's writes and before the first verification, so any
  // later difference comes from verifying.
  const std::string file = file_bytes(g.path());
  const std::string log = file_bytes(g.path() + ".wal");
  auto dirty_pages = [&] {
    auto ids = g->pager().dirty_page_ids();
    // Sorted so that only the set of dirty pages is compared, not the order in which the pager
    // lists them.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const auto dirty = dirty_pages();
  const auto pages = g->pager().page_count();
  // The indexes in memory hold the transaction's two new nodes, which no committed record
  // does: comparing them would report damage that is not there, so that check is refused.
  auto refused = g->verify_integrity({});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "invalid argument: the indexes cannot be compared with the committed records while a transaction is open");
  // The other checks judge the committed state: the commit after the checkpoint counts (it is
  // only in the log), the transaction's pages do not.
  IntegrityReport report = verify(g.db(), IntegrityOptions{.verify_indexes = false});
  EXPECT_EQ(report.total_errors(), 0u) << lines(report);
  // The page count includes the new page the open transaction added, which is not part of the
  // committed state.
  EXPECT_LT(report.checked_pages, pages);
  EXPECT_EQ(verify(g.db(), IntegrityOptions{.checksum_only = true}).total_errors(), 0u);
  EXPECT_EQ(file_bytes(g.path()), file);
  EXPECT_EQ(file_bytes(g.path() + ".wal"), log);
  EXPECT_EQ(dirty_pages(), dirty);

  // After the rollback the indexes match the committed records again, so the full check is
  // accepted.
  ASSERT_TRUE(testing::rollback_tx(g.db()));
  EXPECT_EQ(verify(g.db()).total_errors(), 0u);
  g.reopen();
  EXPECT_EQ(verify(g.db()).total_errors(), 0u);
}

// Whatever a record page holds, verification reports it and carries on.
TEST(IntegrityRobustness, ArbitraryPageContentsNeverCrash) {
  GraphFixture g;
  build_graph(g);
  ASSERT_TRUE(g->checkpoint());
  const PageId page = g->node_index().get(1)->page_id;
  const Bytes original = testing::read_raw_page(g.path(), page);
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(99);
  for (int round = 0; round < 50; ++round) {
    Bytes damaged = original;
    // Rounds 0, 10, 20, 30 and 40 replace the whole page; the others change up to 16 bytes of a
    // fresh copy of the original.
    if (round % 10 == 0) {
      for (auto& b : damaged) b = std::uint8_t(rng());
    } else {
      const int flips = 1 + int(rng() % 16);
      // Mostly the head, the directory and the record headers, where the structure lives.
      for (int f = 0; f < flips; ++f) {
        const std::size_t at = rng() % 2 == 0 ? rng() % 64 : rng() % (damaged.size() - 4);
        damaged[at] = std::uint8_t(rng());
      }
    }
    // Renewing the checksum lets the page pass the trailer check, so its broken structure is
    // really parsed. Otherwise verification would stop at a checksum mismatch, which the last
    // expectation rules out.
    testing::seal_page(damaged);
    testing::write_raw_page(g.path(), page, damaged);
    // The number of errors depends on the random bytes, so only a completed call is required; the
    // limit keeps the lines few.
    auto report = g->verify_integrity({.max_errors = 16});
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->checksum_failures, 0u);
  }
}

}  // namespace
}  // namespace tandrel::db
