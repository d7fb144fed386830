/*
 * Checks property lookups and the upkeep of their indexes inside a running engine. The central
 * tool is expect_lookups_match, which runs a fixed list of queries and compares each answer with
 * one computed by reading every node. Tests change nodes or the set of indexes, go through
 * rollback, checkpoint or reopen, and call it again after each step. Metric counters show whether
 * an index or a label scan gave the answer. The later tests look at the stored chain itself:
 * whether its pages are reused, rewritten in place, or refused at open when damaged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db/core/property_index_persistence.h"
#include "db/engine_test_support.h"
#include "db/raw_pages.h"
#include "support/graph_fixture.h"
#include "util/log.h"

namespace tandrel::db {
namespace {

using testing::GraphFixture;
using testing::props;

PropertyIndexKey key(const char* label, const char* property) { return {label, property}; }

// A lookup by label, property key and exact value.
struct Query {
  const char* label;
  const char* key;
  PropertyValue value;
};

// The values 30, 30.0 and "30" differ in kind and must not match each other. City has the same key
// and value under another label, and Nobody names a label no node carries, so its answer is empty.
const std::vector<Query>& queries() {
  static const std::vector<Query> list = {
      {"Person", "age", PropertyValue::Int(30)},
      {"Person", "age", PropertyValue::Int(31)},
      {"Person", "age", PropertyValue::Float(30.0)},
      {"Person", "age", PropertyValue::String("30")},
      {"Person", "age", PropertyValue::Bytes({1, 2})},
      {"Person", "name", PropertyValue::String("ann")},
      {"Person", "active", PropertyValue::Bool(true)},
      {"Employee", "age", PropertyValue::Int(30)},
      {"City", "age", PropertyValue::Int(30)},
      {"Nobody", "age", PropertyValue::Int(30)},
  };
  return list;
}

// The answer worked out from every stored node, independent of the label and property indexes.
std::vector<NodeId> by_reading_every_node(GraphDB& db, const Query& q) {
  std::vector<NodeId> ids;
  for (NodeId id : db.get_all_node_ids_ordered()) {
    auto node = db.get_node(id);
    if (!node || !*node) {
      ADD_FAILURE() << "node " << id << " unreadable";
      // Records the failure and goes on, so one unreadable node does not hide the answers for the
      // others.
      continue;
    }
    const auto& labels = (*node)->labels;
    if (std::find(labels.begin(), labels.end(), q.label) == labels.end()) continue;
    auto property = (*node)->properties.find(q.key);
    // Ids are collected in ascending order, and the callers compare whole vectors, so the engine's
    // answer must be in that order too.
    if (property != (*node)->properties.end() && property->second == q.value) ids.push_back(id);
  }
  return ids;
}

// Its lookups move the hit and miss counters, so a test has to check exact counts before calling
// it or take a new baseline afterwards.
void expect_lookups_match(GraphDB& db, const std::string& when) {
  SCOPED_TRACE(when);
  for (const auto& q : queries()) {
    auto found = db.find_nodes_by_property(q.label, q.key, q.value);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, by_reading_every_node(db, q)) << q.label << "." << q.key;
  }
}

class PropertyIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The nodes get ids 1 to 6 in this order, and the tests refer to them by number. Under Person,
    // age is Int 30 in nodes 1 and 3, Float 30.0 in 2, Int 31 in 5 and bytes in 6; node 4 is the
    // City.
    g.add_node({"Person"}, props({{"age", PropertyValue::Int(30)},
                                  {"name", PropertyValue::String("ann")},
                                  {"active", PropertyValue::Bool(true)}}));
    g.add_node({"Person"}, props({{"age", PropertyValue::Float(30.0)}}));
    g.add_node({"Person", "Employee"}, props({{"age", PropertyValue::Int(30)}}));
    g.add_node({"City"}, props({{"age", PropertyValue::Int(30)}}));
    g.add_node({"Person"}, props({{"age", PropertyValue::Int(31)}, {"name", PropertyValue::String("ann")}}));
    g.add_node({"Person"}, props({{"age", PropertyValue::Bytes({1, 2})}}));
  }

  void create(const char* label, const char* property) {
    Status created = g->create_property_index(label, property);
    ASSERT_TRUE(created) << created.error().display();
  }

  GraphFixture g;
};

TEST_F(PropertyIndexTest, WithoutAnIndexTheLabelIsScanned) {
  auto found = g->find_nodes_by_property("Person", "age", PropertyValue::Int(30));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<NodeId>{1, 3}));  // node 2 holds Float 30.0
  // A lookup with no index for its label and key counts as a miss, even though the scan finds the
  // answer.
  EXPECT_EQ(g->metrics().property_index_misses, 1u);
  EXPECT_EQ(g->metrics().property_index_hits, 0u);
  expect_lookups_match(g.db(), "no index");
}

TEST_F(PropertyIndexTest, AnIndexAnswersIndexableValuesAndScansTheRest) {
  create("Person", "age");
  EXPECT_EQ(g->list_property_indexes(), std::vector<PropertyIndexKey>{key("Person", "age")});
  // Taken after the index is created, so that the differences below come from the lookups alone.
  const auto misses = g->metrics().property_index_misses;
  auto found = g->find_nodes_by_property("Person", "age", PropertyValue::Int(30));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<NodeId>{1, 3}));
  EXPECT_EQ(g->metrics().property_index_hits, 1u);
  EXPECT_EQ(g->metrics().property_index_misses, misses);

  // Float and Bytes values are not kept in an index, so each lookup scans the label and counts as
  // a miss. Each finds one node, 2 for the float and 6 for the bytes.
  for (const PropertyValue& unindexable : {PropertyValue::Float(30.0), PropertyValue::Bytes({1, 2})}) {
    auto scanned = g->find_nodes_by_property("Person", "age", unindexable);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->size(), 1u);
  }
  EXPECT_EQ(g->metrics().property_index_misses, misses + 2);
  EXPECT_EQ(g->metrics().property_index_hits, 1u);
  expect_lookups_match(g.db(), "indexed");
}

TEST_F(PropertyIndexTest, AnswersStayTheSameThroughChangesCheckpointsAndReopens) {
  create("Person", "age");
  create("Person", "name");
  create("Employee", "age");
  const auto indexes = g->list_property_indexes();

  // The steps build on one another, so their order matters. For Person.age = Int 30 the answer
  // goes from nodes 1 and 3 to 1, 3, 5, then 3, 5, then 2, 3, 5, then 2, 5, then 2, and finally 2
  // and the new node. The last step changes a different property and moves the record, which must
  // leave that answer alone.
  const std::vector<std::pair<const char*, std::function<Status(GraphDB&)>>> changes = {
      {"set a new value", [](GraphDB& db) { return db.set_node_property(5, "age", PropertyValue::Int(30)); }},
      {"set to another kind", [](GraphDB& db) { return db.set_node_property(1, "age", PropertyValue::String("30")); }},
      {"float becomes int", [](GraphDB& db) { return db.set_node_property(2, "age", PropertyValue::Int(30)); }},
      {"remove", [](GraphDB& db) { return db.remove_node_property(3, "age"); }},
      {"delete", [](GraphDB& db) { return db.delete_node(5); }},
      {"add", [](GraphDB& db) {
         auto id = db.add_node(testing::make_node({"Person", "Employee"}, props({{"age", PropertyValue::Int(30)}})));
         return id ? ok_status() : Status(id.error());
       }},
      {"grow a record past its slot",
       [](GraphDB& db) { return db.set_node_property(1, "name", PropertyValue::String(std::string(3000, 'a'))); }},
  };
  for (const auto& [name, change] : changes) {
    Status changed = change(g.db());
    ASSERT_TRUE(changed) << name << ": " << changed.error().display();
    expect_lookups_match(g.db(), name);
  }

  ASSERT_TRUE(g->checkpoint());
  g.reopen();
  expect_lookups_match(g.db(), "checkpoint and reopen");
  EXPECT_EQ(g->list_property_indexes(), indexes);

  // Changes after the last checkpoint live only in the log: the persisted contents are stale.
  ASSERT_TRUE(g->set_node_property(2, "age", PropertyValue::Int(31)));
  ASSERT_TRUE(g->delete_node(3));
  g.add_node({"Person"}, props({{"name", PropertyValue::String("ann")}}));
  g.reopen();
  expect_lookups_match(g.db(), "reopen with commits only in the log");
  EXPECT_EQ(g->list_property_indexes(), indexes);
  const auto hits = g->metrics().property_index_hits;
  ASSERT_TRUE(g->find_nodes_by_property("Person", "age", PropertyValue::Int(31)));
  // A hit shows that the index was brought up to date at open and gave the answer, and that the
  // lookup did not fall back to a scan.
  EXPECT_EQ(g->metrics().property_index_hits, hits + 1);
}

TEST_F(PropertyIndexTest, RollbackRestoresContentsAndTheSetOfIndexes) {
  create("Person", "age");
  const auto before = g->list_property_indexes();

  // The changes below join this transaction, creating and dropping an index included, so a single
  // rollback has to undo both node contents and the set of indexes.
  testing::begin_tx(g.db());
  ASSERT_TRUE(g->set_node_property_internal(2, "age", PropertyValue::Int(30)));
  ASSERT_TRUE(g->delete_node_internal(1));
  ASSERT_TRUE(g->add_node_internal(testing::make_node({"Person"}, props({{"age", PropertyValue::Int(30)}}))));
  ASSERT_TRUE(g->create_property_index("Person", "name"));
  ASSERT_TRUE(g->drop_property_index("Person", "age"));
  EXPECT_EQ(g->list_property_indexes(), std::vector<PropertyIndexKey>{key("Person", "name")});
  // Lookups must already reflect uncommitted changes here, with Person.age back to scanning since
  // its index was dropped.
  expect_lookups_match(g.db(), "inside the transaction");
  ASSERT_TRUE(testing::rollback_tx(g.db()));
  EXPECT_EQ(g->list_property_indexes(), before);
  expect_lookups_match(g.db(), "after rollback");

  // A committed change of the set is durable without a checkpoint.
  const TxId tx = testing::begin_tx(g.db());
  // The same pair of changes as above, this time committed, so the reopen must find the new set
  // through the log.
  ASSERT_TRUE(g->create_property_index("Person", "name"));
  ASSERT_TRUE(g->drop_property_index("Person", "age"));
  ASSERT_TRUE(testing::commit_tx(g.db(), tx));
  g.reopen();
  EXPECT_EQ(g->list_property_indexes(), std::vector<PropertyIndexKey>{key("Person", "name")});
  expect_lookups_match(g.db(), "reopen after commit");
}

TEST_F(PropertyIndexTest, CreateAndDropOutsideATransactionSurviveACrash) {
  const auto checkpoints = g->metrics().checkpoints_performed;
  const auto commits = g->metrics().transactions_committed;
  create("Person", "age");
  create("Person", "age");  // a second create changes nothing
  // One commit through the log: a checkpoint would copy every logged page into the file.
  EXPECT_EQ(g->metrics().checkpoints_performed, checkpoints);
  // Two calls but one commit: creating an index that exists succeeds and writes nothing.
  EXPECT_EQ(g->metrics().transactions_committed, commits + 1);
  g.reopen();  // no checkpoint of its own: the create must have made itself durable
  EXPECT_EQ(g->list_property_indexes(), std::vector<PropertyIndexKey>{key("Person", "age")});
  expect_lookups_match(g.db(), "after create");

  // Read before the drop, which clears the header field. Comparing it with the head of the free
  // list afterwards proves that the page was given back.
  const PageId chain = g->header().property_index_root.value();
  ASSERT_TRUE(g->drop_property_index("Person", "age"));
  EXPECT_FALSE(g->header().property_index_root.has_value());
  EXPECT_EQ(g->header().free_page_head, chain);  // the last chain is reclaimed, not left behind
  Status missing = g->drop_property_index("Person", "age");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  g.reopen();
  EXPECT_TRUE(g->list_property_indexes().empty());
  expect_lookups_match(g.db(), "after drop");

  // The byte 0xFF cannot occur in UTF-8, so the label is refused before an index is made from it.
  Status bad = g->create_property_index(std::string("\xFF", 1), "age");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::InvalidArgument));
}

// Each round adds a node and deletes it again, so the index contents return to what they were
// while every checkpoint has a change to deal with. If each checkpoint took new pages and kept the
// old ones, the page count would rise.
TEST_F(PropertyIndexTest, RepeatedCheckpointsReuseTheChainPages) {
  create("Person", "age");
  ASSERT_TRUE(g->checkpoint());
  const auto pages = g->pager().page_count();
  for (int i = 0; i < 4; ++i) {
    g.add_node({"Person"}, props({{"age", PropertyValue::Int(40 + i)}}));
    ASSERT_TRUE(g->delete_node(g->get_last_node().value()));
    ASSERT_TRUE(g->checkpoint());
  }
  EXPECT_EQ(g->pager().page_count(), pages);
  g.reopen();
  expect_lookups_match(g.db(), "after the checkpoints");
}

// The chain the header names, decoded with its sets: what another reader of the file would find.
PropertyIndexes persisted_chain(GraphDB& db) {
  const auto root = db.header().property_index_root;
  // No root in the header means no index is stored, which equals an empty map.
  if (!root) return {};
  auto read = PropertyIndexSerializer::deserialize_indexes(db.pager(), *root);
  EXPECT_TRUE(read) << read.error().display();
  return read ? std::move(*read) : PropertyIndexes{};
}

TEST_F(PropertyIndexTest, ChainRewrittenInPlaceHoldsWhatAFreshCopyHolds) {
  // About ten chain pages, so that a change touches some of them and leaves others alone.
  create("Person", "age");
  create("Person", "name");
  auto add_people = [&](int count, int first_age) {
    // One transaction for the whole batch gives a single commit instead of one per node.
    const TxId tx = testing::begin_tx(g.db());
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(g->add_node_internal(testing::make_node(
          {"Person"}, props({{"age", PropertyValue::Int(first_age + i)}, {"name", PropertyValue::String("p")}}))));
    }
    ASSERT_TRUE(testing::commit_tx(g.db(), tx));
  };
  // Adds nodes 7 to 3006 with ages 1000 to 3999. The age index takes 21 bytes per value (type,
  // 8-byte value, count, one id), 63000 in all, and the shared name "p" adds 24000 bytes of ids.
  // Together that fills about 87000 / 8180, or some eleven chunks.
  add_people(3000, 1000);
  ASSERT_TRUE(g->checkpoint());

  // Cases run in order on the same engine, each starting from the chain the previous round left
  // behind.
  struct Change {
    const char* name;
    std::function<void()> run;
    // A rollback may bring back another chain, so the checkpoint after one writes a fresh chain.
    bool in_place = true;
  };
  const Change changes[] = {
      {"nothing", [] {}},
      {"one value near the end", [&] { ASSERT_TRUE(g->set_node_property(3000, "age", PropertyValue::Int(7))); }},
      {"one value near the start", [&] { ASSERT_TRUE(g->set_node_property(7, "age", PropertyValue::Int(4999))); }},
      {"grown past its pages", [&] { add_people(2000, 5000); }},
      {"shrunk to fewer pages",
       [&] {
         const TxId tx = testing::begin_tx(g.db());
         // Removes 4400 of the 5006 nodes and keeps id 4600 for the rollback case that follows.
         for (NodeId id = 100; id < 4500; ++id) ASSERT_TRUE(g->delete_node_internal(id));
         ASSERT_TRUE(testing::commit_tx(g.db(), tx));
       }},
      {"a rolled-back change",
       [&] {
         testing::begin_tx(g.db());
         ASSERT_TRUE(g->set_node_property_internal(4600, "age", PropertyValue::Int(1)));
         ASSERT_TRUE(testing::rollback_tx(g.db()));
       },
       false},
      {"an index dropped",
       [&] { ASSERT_TRUE(g->drop_property_index("Person", "name")); }},
  };
  PageId root = g->header().property_index_root.value();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.run();
    // Read after the change has been committed, so the difference counts the checkpoint's own log
    // writes and not those of the change.
    const auto logged = g->metrics().wal_bytes_written;
    ASSERT_TRUE(g->checkpoint());
    if (std::string(change.name) == "nothing") {
      // Only the header page and the commit frame: no chain page kept its place by being rewritten.
      EXPECT_EQ(g->metrics().wal_bytes_written - logged, 2 * (pager::kWalFrameHeaderSize + pager::kPageSize));
    }
    // The same bytes a full re-serialization gives, in the chain it started from.
    EXPECT_EQ(PropertyIndexSerializer::encode(persisted_chain(g.db())),
              PropertyIndexSerializer::encode(g->property_indexes()));
    // An unchanged root shows that the chain was updated where it lies, even when it grew or
    // shrank.
    if (change.in_place) EXPECT_EQ(g->header().property_index_root, root);
    g.reopen();
    // Repeated after the reopen, where the engine's indexes were set up by the open and the chain
    // is read back through a new pager.
    EXPECT_EQ(PropertyIndexSerializer::encode(persisted_chain(g.db())),
              PropertyIndexSerializer::encode(g->property_indexes()));
    expect_lookups_match(g.db(), "after reopen");
    // The first checkpoint after an open writes a chain of its own again; rewrite that one.
    ASSERT_TRUE(g->checkpoint());
    // The chain may have moved, so the next round needs this new starting page for its in-place
    // check.
    root = g->header().property_index_root.value();
  }
  // After all the growing, shrinking and replacing of chains, the file as a whole must still pass
  // the engine's own integrity check.
  auto report = g->verify_integrity(IntegrityOptions{});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->total_errors(), 0u);
}

struct ChainDamage {
  const char* name;
  std::function<void(Bytes&, PageId)> damage;  // applied to the first page of the chain, given its id
};

// A damaged chain must not stop the database from opening: the engine logs a warning, starts with
// no indexes and answers by scanning. In the patched page the encoded bytes start at offset 8,
// after the chunk length and the link, so p[8] is the first magic byte and p[12] the low byte of
// the version. The length kPageSize - 11 is 8181, one more than a chunk may hold.
TEST_F(PropertyIndexTest, DamagedPersistedIndexesAreRefusedAtOpen) {
  const ChainDamage damages[] = {
      {"chunk longer than a page holds", [](Bytes& p, PageId) { put_u32(p, 0, std::uint32_t(pager::kPageSize - 11)); }},
      {"chunk cut short", [](Bytes& p, PageId) { put_u32(p, 0, get_u32(p, 0) - 3); }},
      {"wrong magic", [](Bytes& p, PageId) { p[8] = 'X'; }},
      {"unknown version", [](Bytes& p, PageId) { p[12] = 9; }},
      // A broken link fails the chain walk that tells the rebuild which pages are no records.
      {"link past the end of the file", [](Bytes& p, PageId) { put_u32(p, 4, 100000); }},
      {"link back to itself", [](Bytes& p, PageId root) { put_u32(p, 4, root); }},
      {"invalid value type", [](Bytes& p, PageId) {
         // The first value entry follows the head (10), the label and key texts and the count.
         const std::size_t label = get_u32(p, 8 + 10);
         // With "Person" the label length 6 sits at offset 18, so the key length is at 8 + 14 + 6
         // = 28.
         const std::size_t key = get_u32(p, 8 + 14 + label);
         // With "age" the type byte falls at 8 + 10 + 4 + 6 + 4 + 3 + 4 = 39. The known types are
         // 1 to 3, so 4 is the first invalid one.
         p[8 + 10 + 4 + label + 4 + key + 4] = 4;
       }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    GraphFixture fresh;
    fresh.add_node({"Person"}, props({{"age", PropertyValue::Int(30)}}));
    fresh.add_node({"Person"}, props({{"age", PropertyValue::Int(30)}}));
    ASSERT_TRUE(fresh->create_property_index("Person", "age"));
    ASSERT_TRUE(fresh->checkpoint());  // the chain goes from the log into the file, to be damaged there
    const PageId root = fresh->header().property_index_root.value();
    // The file is patched while no engine has it open, so the next open has to read the damaged
    // page from the file.
    fresh.close();
    testing::patch_raw_page(fresh.path(), root, [&](Bytes& p) { d.damage(p, root); });

    // Has to exist before the open, because the warning is logged while the engine opens.
    log::ScopedCapture capture;
    fresh.open();
    ASSERT_TRUE(fresh.is_open());
    EXPECT_EQ(capture.sink().find("Failed to load property indexes, will rebuild").size(), 1u);
    EXPECT_TRUE(fresh->list_property_indexes().empty());
    expect_lookups_match(fresh.db(), "damaged chain");
    auto found = fresh->find_nodes_by_property("Person", "age", PropertyValue::Int(30));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::vector<NodeId>{1, 2}));

    // The damaged chain is not trusted later either: a new index replaces it cleanly.
    ASSERT_TRUE(fresh->create_property_index("Person", "age"));
    // The reopen checks that the header now leads to the new chain and that this one loads.
    fresh.reopen();
    EXPECT_EQ(fresh->list_property_indexes(), std::vector<PropertyIndexKey>{key("Person", "age")});
  }
}

}  // namespace
}  // namespace tandrel::db
