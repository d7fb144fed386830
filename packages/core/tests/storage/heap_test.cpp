/*
 * Exercises the record store through a real pager on a temporary file, checking both the returned
 * pointers and the bytes of the cached page. The store is built anew for most calls, so what
 * carries over from one call to the next lives in the pager's page 1. Tests clear the dirty flag
 * before the step of interest, then check that a change sets it and a refusal leaves flag and
 * bytes alone. Offsets follow from an 8-byte record header, areas rounded up to multiples of 8,
 * and a usable end at 8188.
 */
#include "storage/heap.h"

#include <gtest/gtest.h>

#include "storage/page.h"
#include "support/temp_dir.h"

namespace tandrel::storage {
namespace {

Bytes record_of(std::size_t payload_length, std::uint8_t fill, RecordKind kind = RecordKind::Node) {
  return *encode_record(kind, Bytes(payload_length, fill));
}

// A pager over a fresh file with the header page and one empty page (id 1) allocated.
class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = pager::Pager::open_with_all_config(dir_.file("heap.db"), false, false, 16, true,
                                                     std::nullopt);
    ASSERT_TRUE(opened) << opened.error().debug();
    pager_ = std::move(*opened);
    // The tests name page 1 directly, so the allocation order is asserted here: page 0 is for the
    // header, page 1 for records.
    ASSERT_EQ(*pager_->allocate_page(), 0u);
    ASSERT_EQ(*pager_->allocate_page(), 1u);
  }

  pager::Page& page(PageId id) { return **pager_->fetch_page(id); }

  // Uses EXPECT because ASSERT macros return without a value and cannot be used in a function that
  // returns one. A failed insert yields a default pointer, so the calling test goes on after the
  // failure is recorded.
  RecordPointer insert(ByteSpan record) {
    auto placed = RecordStore(*pager_).try_insert_into_page(1, record);
    EXPECT_TRUE(placed && *placed);
    return placed && *placed ? **placed : RecordPointer{};
  }

  testing::TempDir dir_;
  std::unique_ptr<pager::Pager> pager_;
};

TEST_F(RecordStoreTest, InsertInitializesAFreshPageAndReportsWhereTheRecordWent) {
  // Cleared first so that the later check proves the insert itself set the flag.
  page(1).dirty = false;
  const Bytes record = record_of(5, 0xA1);
  // 8 + 5 = 13 bytes round up to 16, and 8188 - 16 = 8172.
  EXPECT_EQ(insert(record), (RecordPointer{1, 0, 8172}));
  EXPECT_TRUE(page(1).dirty);
  EXPECT_EQ(Bytes(page(1).data.begin() + 8172, page(1).data.begin() + 8185), record);
  EXPECT_EQ(get_u16(page(1).data, 2), 8172u);
  // 8 + 20 = 28 bytes round up to 32, and 8172 - 32 = 8140.
  EXPECT_EQ(insert(record_of(20, 0xB2)), (RecordPointer{1, 1, 8140}));
}

TEST_F(RecordStoreTest, InsertReusesTheFirstFreedSlotLargeEnoughElseAppends) {
  const RecordPointer first = insert(record_of(24, 0xA1));  // a 32-byte area
  ASSERT_EQ(first, (RecordPointer{1, 0, 8156}));
  // True because this was the page's one live record.
  ASSERT_TRUE(*RecordStore(*pager_).mark_free(first));

  // One byte too many for the freed area: a new slot is appended below it.
  EXPECT_EQ(insert(record_of(25, 0xB2)), (RecordPointer{1, 1, 8116}));
  // A record of up to 32 bytes takes slot 0 again.
  const Bytes fits = record_of(24, 0xC3, RecordKind::Edge);
  EXPECT_EQ(insert(fits), first);
  EXPECT_EQ(Bytes(page(1).data.begin() + 8156, page(1).data.begin() + 8188), fits);
  EXPECT_EQ(*RecordPage::from_bytes(page(1).data)->live_record_count(), 2u);
}

TEST_F(RecordStoreTest, InsertThatDoesNotFitLeavesThePageAlone) {
  // This record takes 8008 bytes and leaves 162 after the directory. The next one needs 208 plus a
  // 2-byte entry, so it is turned down with an empty optional, not an error.
  insert(record_of(8000, 0xA1));
  page(1).dirty = false;
  const pager::PageBytes before = page(1).data;
  auto placed = RecordStore(*pager_).try_insert_into_page(1, record_of(200, 0xB2));
  ASSERT_TRUE(placed);
  EXPECT_FALSE(*placed);
  EXPECT_EQ(page(1).data, before);
  EXPECT_FALSE(page(1).dirty);
}

TEST_F(RecordStoreTest, UpdateInPlaceOnlyWhenTheNewRecordFitsTheSlotArea) {
  const RecordPointer a = insert(record_of(20, 0xA1));  // 32-byte area
  const RecordPointer b = insert(record_of(5, 0xB2));
  page(1).dirty = false;

  const pager::PageBytes before = page(1).data;
  // 8 + 25 = 33 bytes round up to 40, more than the 32-byte area, so the caller gets an empty
  // optional and has to place the record elsewhere.
  auto refused = RecordStore(*pager_).update_in_place(a, record_of(25, 0xC3));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(page(1).data, before);
  EXPECT_FALSE(page(1).dirty);

  // The pointer's offset is informational: the current offset of the slot comes back.
  const Bytes replacement = record_of(24, 0xD4);
  auto updated = RecordStore(*pager_).update_in_place(RecordPointer{1, a.slot_index, 0}, replacement);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, a);
  EXPECT_TRUE(page(1).dirty);
  EXPECT_EQ(Bytes(page(1).data.begin() + a.byte_offset, page(1).data.begin() + a.byte_offset + 32),
            replacement);
  // The replacement fills all 32 bytes of its area, and the neighbouring slot must still be found
  // where it was.
  EXPECT_EQ(*RecordPage::from_bytes(page(1).data)->record_offset(b.slot_index), b.byte_offset);
}

TEST_F(RecordStoreTest, MarkFreeTellsWhetherThePageHoldsNoLiveRecord) {
  const RecordPointer a = insert(record_of(5, 0xA1));
  const RecordPointer b = insert(record_of(5, 0xB2));
  page(1).dirty = false;
  EXPECT_FALSE(*RecordStore(*pager_).mark_free(a));
  EXPECT_TRUE(page(1).dirty);
  // Still false because b is live; the answer describes the whole page, not the slot just freed.
  EXPECT_FALSE(*RecordStore(*pager_).mark_free(a));  // freeing again changes nothing
  EXPECT_TRUE(*RecordStore(*pager_).mark_free(b));
}

TEST_F(RecordStoreTest, PageFailuresComeBackUnchangedAndNothingIsDirtied) {
  insert(record_of(5, 0xA1));
  // A damaged directory entry pointing at the page header.
  put_u16(page(1).data, 16, 2);
  // Cleared after the damage is written, and the copy is taken after it too, so the final checks
  // see just what the store did.
  page(1).dirty = false;
  const pager::PageBytes before = page(1).data;
  RecordStore store(*pager_);
  const GraphError overlap = GraphError::corruption("record offset overlaps page directory");
  EXPECT_EQ(store.mark_free({1, 0, 2}).error(), overlap);
  EXPECT_EQ(store.update_in_place({1, 0, 2}, record_of(1, 0)).error(), overlap);
  // Inserting looks for a reusable slot first, so it meets the damaged entry even though the page
  // has plenty of free space.
  EXPECT_EQ(store.try_insert_into_page(1, record_of(1, 0)).error(), overlap);
  // Slot 7 does not exist, which is reported as a bad argument by the caller and not as page
  // corruption.
  EXPECT_EQ(store.mark_free({1, 7, 0}).error(), GraphError::invalid_argument("record index out of bounds"));
  EXPECT_EQ(page(1).data, before);
  EXPECT_FALSE(page(1).dirty);
}

}  // namespace
}  // namespace tandrel::storage
