/*
 * Exercises record placement against real page bytes: which page and slot an inserted record gets,
 * what freeing it does to the page, and how damaged pages are refused. Encoded records go straight
 * into insert_record with a hint, the last record page, and the tests compare the returned
 * pointers with the header's hint and free-page head. Those two header fields are the state that
 * placements and frees share, so the order of calls within a test decides its expected page
 * numbers. Later tests read and patch records through their pointers, then damage the free-page
 * list and check that a live record survives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/core/graphdb.h"
#include "db/engine_test_support.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/ser.h"
#include "support/graph_fixture.h"

namespace tandrel::testing {
namespace {

// An encoded node record of exactly `total` bytes (header included).
Bytes record_of(std::size_t total, NodeId id = 1) {
  Node node;
  node.id = id;
  // The header and the rest of the payload take 50 bytes, so a total of 200 gets a 150-character
  // string. A total below 50 would wrap the unsigned subtraction.
  node.properties["p"] = PropertyValue::String(std::string(total - 50, 'x'));
  auto payload = storage::serialize_node(node);
  auto record = storage::encode_record(storage::RecordKind::Node, *payload);
  EXPECT_EQ(record->size(), total);
  return *record;
}

class RecordPlacement : public ::testing::Test {
 protected:
  db::GraphDB& db() { return fx_.db(); }
  // insert_record gets the current hint, and the page it chose is written back as the new hint, so
  // consecutive calls keep filling the same page. A failed insert fails the test, leaves the hint
  // alone and returns a default pointer.
  RecordPointer place(std::size_t size) {
    auto placed = db().insert_record(record_of(size), db().header().last_record_page);
    EXPECT_TRUE(placed.ok()) << placed.error().display();
    if (placed) db().header_mut().last_record_page = placed->page_id;
    return placed.ok() ? *placed : RecordPointer{};
  }
  // A free page keeps the id of the next free page in the u32 at offset 4, and 0 ends the list.
  // The page must exist, since the fetch result is dereferenced unchecked.
  std::uint32_t free_link(PageId page) {
    auto p = db().pager().fetch_page(page);
    return get_u32((*p)->data, 4);
  }
  GraphFixture fx_;
};

TEST_F(RecordPlacement, FillsTheLastRecordPageThenAllocates) {
  RecordPointer first = place(200);
  EXPECT_EQ(first.page_id, 1u);
  EXPECT_EQ(first.slot_index, 0u);
  RecordPointer second = place(200);
  EXPECT_EQ(second.page_id, 1u);
  EXPECT_EQ(second.slot_index, 1u);
  // Stops at the first record that lands off page 1; that same call has already moved the hint to
  // page 2.
  while (place(200).page_id == 1) {
  }
  EXPECT_EQ(db().header().last_record_page, PageId(2));
  // Pages 0, 1 and 2: records start at page 1.
  EXPECT_EQ(db().pager().page_count(), 3u);
}

TEST_F(RecordPlacement, AppendingToTheLastPageLaysItOutAsThePageViewDoes) {
  // They add up to 1682 bytes, so all six fit on page 1.
  const std::size_t sizes[] = {200, 57, 64, 1000, 61, 300};  // padded and unpadded lengths
  Bytes expected(pager::kPageSize, 0);
  auto view = storage::RecordPage::from_bytes(expected);
  ASSERT_TRUE(view.ok());
  view->initialize();
  for (std::size_t size : sizes) {
    const RecordPointer placed = place(size);
    auto slot = view->append_record(record_of(size));
    ASSERT_TRUE(slot.ok());
    EXPECT_EQ(placed.page_id, 1u);
    EXPECT_EQ(placed.slot_index, *slot);
    EXPECT_EQ(placed.byte_offset, *view->record_offset(*slot));
  }
  auto page = db().pager().fetch_page(1);
  ASSERT_TRUE(page.ok());
  // The checksum at the page's end is left out of the comparison, because the expected buffer
  // never goes through the pager.
  const std::size_t usable = pager::kPageSize - pager::kChecksumSize;
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + usable, (*page)->data.begin()));
}

TEST_F(RecordPlacement, ADamagedLastPageIsReportedAsThePageViewReportsIt) {
  struct Case {
    const char* name;
    std::function<void(pager::PageBytes&)> damage;
    GraphError expected;
  };
  // The u16 at offset 0 sizes the slot directory and the one at offset 2 is where free space
  // starts. A count of 65535 stretches the directory past the free space offset, hence the same
  // error as in the first case.
  const Case cases[] = {
      {"free space inside the directory", [](pager::PageBytes& p) { put_u16(p, 2, 17); },
       GraphError::corruption("free space offset precedes directory")},
      {"free space past the usable end", [](pager::PageBytes& p) { put_u16(p, 2, std::uint16_t(pager::kPageSize)); },
       GraphError::corruption("free space offset beyond payload region")},
      {"a full directory", [](pager::PageBytes& p) { put_u16(p, 0, UINT16_MAX); },
       GraphError::corruption("free space offset precedes directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case keeps one damaged page from affecting the next.
    GraphFixture fx;
    auto first = fx->insert_record(record_of(200), std::nullopt);
    ASSERT_TRUE(first.ok());
    auto page = fx->pager().fetch_page(first->page_id);
    ASSERT_TRUE(page.ok());
    c.damage((*page)->data);
    auto placed = fx->insert_record(record_of(200), first->page_id);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), c.expected);
  }

  // A record whose header misstates its length is refused where it would fit.
  Bytes lying = record_of(200);
  // The u32 at offset 4 of a record is its length; it now claims 8 bytes more than the buffer
  // accounts for.
  put_u32(lying, 4, get_u32(lying, 4) + 8);
  auto first = db().insert_record(record_of(200), std::nullopt);
  ASSERT_TRUE(first.ok());
  auto placed = db().insert_record(lying, first->page_id);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), GraphError::invalid_argument("record bytes do not match their header"));
}

TEST_F(RecordPlacement, TooLargeRecordFailsAfterAllocatingAPage) {
  const auto pages = db().pager().page_count();
  auto placed = db().insert_record(record_of(8200), std::nullopt);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), GraphError::invalid_argument("record larger than available page space"));
  // The page allocated for the attempt stays in the file after the failure.
  EXPECT_EQ(db().pager().page_count(), pages + 1);
}

TEST_F(RecordPlacement, EmptiedLastPageGoesToFreeListAndHintMovesDown) {
  RecordPointer low = place(4000);
  RecordPointer high = place(5000);  // does not fit beside the first: page 2
  ASSERT_EQ(low.page_id, 1u);
  ASSERT_EQ(high.page_id, 2u);
  ASSERT_TRUE(db().free_record(high).ok());
  EXPECT_EQ(db().header().free_page_head, PageId(2));
  EXPECT_EQ(free_link(2), 0u);
  EXPECT_EQ(db().header().last_record_page, PageId(1));

  ASSERT_TRUE(db().free_record(low).ok());
  EXPECT_EQ(db().header().free_page_head, PageId(1));
  // A newly emptied page goes in front, so the list is now 1, 2, end.
  EXPECT_EQ(free_link(1), 2u);
  EXPECT_EQ(db().header().last_record_page, std::nullopt);

  // The list is used head first.
  EXPECT_EQ(place(100).page_id, 1u);
  EXPECT_EQ(db().header().free_page_head, PageId(2));
}

TEST_F(RecordPlacement, FreedSlotIsReusedWhenTheLastPageIsFull) {
  RecordPointer a = place(3000);
  RecordPointer b = place(3000);
  ASSERT_EQ(a.page_id, b.page_id);
  place(6000);  // page 2 becomes the last record page, with 2 KiB left
  ASSERT_TRUE(db().free_record(a).ok());
  // Page 2 has under 2200 bytes left, too few for 2500, while the freed 3000-byte slot on page 1
  // has room. Record b kept page 1 off the free-page list.
  RecordPointer reused = place(2500);
  EXPECT_EQ(reused.page_id, a.page_id);
  EXPECT_EQ(reused.slot_index, a.slot_index);
  // Page 1 has no freed slot left, so the next record that page 2 cannot take goes to a new page.
  EXPECT_EQ(place(2500).page_id, 3u);
}

TEST_F(RecordPlacement, TooLargeRecordPutsTheFreeListHeadBack) {
  RecordPointer only = place(100);
  ASSERT_TRUE(db().free_record(only).ok());
  ASSERT_EQ(db().header().free_page_head, PageId(1));
  auto placed = db().insert_record(record_of(8200), std::nullopt);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(db().header().free_page_head, PageId(1));
  // Page 1 came off the list, could not take the record and went back; page 2 was then allocated
  // as well before the insert failed.
  EXPECT_EQ(db().pager().page_count(), 3u);
}

// Freeing a slot changes its page even when the page keeps other records: the page must be
// reported to the transaction or the delete is lost after a restart.
TEST_F(RecordPlacement, FreeingReportsThePageItChanged) {
  RecordPointer a = place(100);
  place(100);
  // Recording starts after both placements, so the list holds just the page changed by the free.
  db().start_recording();
  ASSERT_TRUE(db().free_record(a).ok());
  EXPECT_EQ(db().take_recent_dirty_pages(), std::vector<PageId>{a.page_id});
  db().stop_recording();
}

TEST_F(RecordPlacement, RecordReadsCheckTheKind) {
  NodeId n = fx_.add_node();
  EdgeId e = fx_.add_edge(n, n);
  auto as_node = db().read_node_at(*db().edge_index().find(e));
  ASSERT_FALSE(as_node.ok());
  EXPECT_EQ(as_node.error(), GraphError::corruption("expected node record, found other kind"));
  EXPECT_EQ(db().load_edge(e + 1).error(), GraphError::not_found("edge"));
  auto outside = db().read_node_at(RecordPointer{99, 0, 0});
  EXPECT_EQ(outside.error().kind(), ErrorKind::Corruption);
  // A pointer that outlived its record reads a freed slot.
  NodeId other = fx_.add_node();
  // Copied before the delete, which drops the node from the index.
  RecordPointer stale = *db().node_index().get(other);
  ASSERT_TRUE(fx_->delete_node(other).ok());
  EXPECT_EQ(db().read_node_at(stale).error(), GraphError::corruption("expected node record, found other kind"));
}

TEST_F(RecordPlacement, NodePointerPatchKeepsTheRecordInPlace) {
  NodeId n = fx_.add_node({"L"}, props({{"k", PropertyValue::Int(5)}}));
  RecordPointer at = *db().node_index().get(n);
  // No edge 42 exists; the patch stores the id without looking it up. Reading through the same
  // pointer afterwards shows that the record did not move.
  ASSERT_TRUE(db().update_node_pointer(at, EdgeDirection::Incoming, 42).ok());
  auto node = db().read_node_at(at);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(node->first_incoming_edge_id, 42u);
  EXPECT_EQ(node->first_outgoing_edge_id, 0u);
  EXPECT_EQ(node->labels, std::vector<std::string>{"L"});
  EXPECT_EQ(node->properties.at("k"), PropertyValue::Int(5));
}

// The free-page list lives in the pages themselves; a damaged list must never make placement
// overwrite live records or read past the file.
struct FreeListDamage {
  const char* name;
  // Runs once the list holds one free page; live_page is a page that still holds a record.
  std::function<void(db::GraphDB&, PageId live_page)> damage;
};

const FreeListDamage kFreeListDamages[] = {
    {"head points at a page with records",
     [](db::GraphDB& db, PageId live) { db.header_mut().free_page_head = live; }},
    {"head past the end of the file", [](db::GraphDB& db, PageId) { db.header_mut().free_page_head = 500; }},
    {"link past the end of the file",
     [](db::GraphDB& db, PageId) {
       auto free_page = db.header().free_page_head;
       auto page = db.pager().fetch_page(*free_page);
       put_u32((*page)->data, 4, 9999);
     }},
    {"link back to itself",
     [](db::GraphDB& db, PageId) {
       auto free_page = db.header().free_page_head;
       auto page = db.pager().fetch_page(*free_page);
       // If followed, this link would leave the page at the head after it was taken, and the next
       // placement would get it again.
       put_u32((*page)->data, 4, *free_page);
     }},
};

TEST(RecordFreeList, DamagedListIsCorruptionAndLiveRecordsSurvive) {
  for (const auto& c : kFreeListDamages) {
    SCOPED_TRACE(c.name);
    GraphFixture fx(small_config());
    NodeId keep = fx.add_node({"Keep"});
    NodeId spare = fx.add_node(
        {}, props({{"big", PropertyValue::String(std::string(8100, 'x'))}}));  // alone on page 2
    // The spare node must be alone on its page, or deleting it would not put that page on the free
    // list.
    ASSERT_NE(fx->node_index().get(spare)->page_id, fx->node_index().get(keep)->page_id);
    ASSERT_TRUE(fx->delete_node(spare).ok());
    ASSERT_TRUE(fx->header().free_page_head.has_value());
    // Force the next placement to go past the last record page.
    fx->header_mut().last_record_page.reset();
    c.damage(fx.db(), fx->node_index().get(keep)->page_id);
    auto placed = fx->insert_record(record_of(300), std::nullopt);
    ASSERT_FALSE(placed.ok());
    // The cases share this check, so it compares the error kind and not the message.
    EXPECT_EQ(placed.error().kind(), ErrorKind::Corruption) << placed.error().display();
    auto node = fx->get_node(keep);
    ASSERT_TRUE(node.ok());
    EXPECT_TRUE(node->has_value());
  }
}

}  // namespace
}  // namespace tandrel::testing
