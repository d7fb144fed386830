/*
 * Pins down the slotted page format byte by byte and checks that refused operations write nothing.
 * A 16-byte page header holds the record count at 0, the free space offset at 2 and the free list
 * link at 4. The directory of 16-bit offsets grows up from byte 16, while records grow down from
 * byte 8188, with the last 4 bytes kept out of use. Tests change a plain byte buffer through a
 * view, then compare the buffer with an expected image. The final table damages a known two-record
 * page and expects an exact error for each case.
 */
#include "storage/page.h"

#include <gtest/gtest.h>

#include <functional>

namespace tandrel::storage {
namespace {

constexpr std::size_t kPage = 8192;
// Records and directory must end here, at 8188; the 4 trailing bytes are not part of the space
// that offsets may point into.
constexpr std::size_t kUsable = kPage - 4;

Bytes record_of(RecordKind kind, std::size_t payload_length, std::uint8_t fill) {
  return *encode_record(kind, Bytes(payload_length, fill));
}

// The view works on the caller's buffer, so changes made through it show up in page and direct
// edits of page are seen by the view. Keep the buffer alive and do not resize it while the view is
// in use.
RecordPage view(Bytes& page) { return *RecordPage::from_bytes(page); }

// Drops the value and keeps the error, so operations with different result types fit the one
// signature used in the damage table.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return r.error();
  return ok_status();
}

// A record page with two records: slot 0 (13 bytes, area [8172, 8188)) and slot 1 (28 bytes,
// area [8140, 8172)).
Bytes two_record_page() {
  Bytes page(kPage, 0);
  RecordPage p = view(page);
  p.initialize();
  EXPECT_EQ(*p.append_record(record_of(RecordKind::Node, 5, 0xA1)), 0u);
  EXPECT_EQ(*p.append_record(record_of(RecordKind::Edge, 20, 0xB2)), 1u);
  return page;
}

TEST(RecordPageLayout, FreshPageInitializesOnlyWhenNeverUsed) {
  Bytes page(kPage, 0);
  RecordPage p = view(page);
  p.initialize();
  EXPECT_EQ(*p.page_size(), kUsable);
  EXPECT_EQ(*p.record_count(), 0u);
  EXPECT_EQ(*p.free_space_offset(), kUsable);
  // 8188 - 16 = 8172: the space between the end of the empty directory and the free space offset.
  // The entry that a new record will need is not deducted yet.
  EXPECT_EQ(*p.available_space(), 8172u);
  Bytes expected(kPage, 0);
  put_u16(expected, 2, std::uint16_t(kUsable));
  EXPECT_EQ(page, expected);

  // A page that already holds records, or whose free space offset is set, is left alone.
  Bytes used = two_record_page();
  const Bytes before = used;
  view(used).initialize();
  EXPECT_EQ(used, before);
  Bytes odd(kPage, 0);
  // The count is still zero here, so a nonzero free space offset is enough by itself to mark the
  // page as used.
  put_u16(odd, 2, 4000);
  view(odd).initialize();
  EXPECT_EQ(*view(odd).free_space_offset(), 4000u);
}

TEST(RecordPageLayout, AppendPacksRecordsDownwardWithTheSpecifiedBytes) {
  Bytes page = two_record_page();
  Bytes expected(kPage, 0);
  put_u16(expected, 0, 2);      // record count
  put_u16(expected, 2, 8140);   // free space offset
  put_u16(expected, 16, 8172);  // slot 0
  put_u16(expected, 18, 8140);  // slot 1
  const Bytes a = record_of(RecordKind::Node, 5, 0xA1);
  const Bytes b = record_of(RecordKind::Edge, 20, 0xB2);
  std::copy(a.begin(), a.end(), expected.begin() + 8172);  // 3 zero bytes of padding follow
  std::copy(b.begin(), b.end(), expected.begin() + 8140);  // 4 zero bytes of padding follow
  EXPECT_EQ(page, expected);

  RecordPage p = view(page);
  EXPECT_EQ(*p.record_offset(0), 8172u);
  EXPECT_EQ(*p.record_offset(1), 8140u);
  // Takes a byte offset, not a slot number, and returns a half-open range that includes the
  // padding: 13 bytes of record give a 16-byte area.
  EXPECT_EQ(*p.record_bounds(8172), (std::pair<std::size_t, std::size_t>{8172, 8188}));
  EXPECT_EQ(p.record_slice_mut(1)->size(), 32u);
  EXPECT_EQ(p.record_header_at(1)->kind, RecordKind::Edge);
  EXPECT_EQ(p.record_header_at(1)->payload_length, 20u);
  // Two entries of 2 bytes move the end of the directory from 16 to 20.
  EXPECT_EQ(*p.available_space(), 8140u - 20u);
  EXPECT_EQ(*p.live_record_count(), 2u);
  EXPECT_FALSE(*p.has_free_slots());
}

TEST(RecordPageLayout, AppendZeroesPaddingOverStaleBytes) {
  Bytes page(kPage, 0);
  RecordPage p = view(page);
  p.initialize();
  // Filled after initialize, so the page header stays valid while the whole free region holds
  // leftovers. Append must overwrite the 3 padding bytes from 8185 to 8187 itself and cannot count
  // on free space being zero.
  std::fill(page.begin() + 16, page.begin() + kUsable, 0xEE);
  ASSERT_EQ(*p.append_record(record_of(RecordKind::Node, 5, 0xA1)), 0u);
  for (std::size_t i = 8172 + 13; i < kUsable; ++i) EXPECT_EQ(page[i], 0) << i;
}

TEST(RecordPageLayout, CanFitCountsPaddingAndTheNewDirectoryEntry) {
  Bytes page(kPage, 0);
  RecordPage p = view(page);
  p.initialize();
  const struct {
    std::size_t length;
    bool fits;
  } cases[] = {{0, true}, {8168, true}, {8169, false}, {8170, false}, {SIZE_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(*p.can_fit(c.length), c.fits);
  }
  // The largest record that fits leaves only the two bytes it did not need for an entry.
  ASSERT_TRUE(p.append_record(record_of(RecordKind::Node, 8168 - 8, 1)));
  // The record starts at 8188 - 8168 = 20 and the directory ends at 18.
  EXPECT_EQ(*p.available_space(), 2u);
  EXPECT_FALSE(*p.can_fit(1));
}

TEST(RecordPageSlots, FreeingKeepsTheAreaAndIsIdempotent) {
  Bytes page = two_record_page();
  RecordPage p = view(page);
  ASSERT_TRUE(p.mark_slot_free(1));
  // Kind Free, three zero bytes, payload length = area - 8, the rest zero.
  Bytes freed(32, 0);
  // The 32-byte area is recorded as a payload of 32 - 8 = 24, not the old payload length of 20.
  // The padding thus becomes part of the freed payload, and a later reuse can work out the full
  // area from the header alone.
  freed[4] = 24;
  EXPECT_EQ(Bytes(page.begin() + 8140, page.begin() + 8172), freed);
  EXPECT_EQ(*p.record_offset(1), 8140u);
  // The count covers directory entries, freed ones included, so the numbers of other slots stay
  // valid after a free.
  EXPECT_EQ(*p.record_count(), 2u);
  EXPECT_EQ(*p.live_record_count(), 1u);
  EXPECT_TRUE(*p.has_free_slots());

  const Bytes before = page;
  ASSERT_TRUE(p.mark_slot_free(1));
  EXPECT_EQ(page, before);
}

TEST(RecordPageSlots, ReuseTakesOnlyFreeSlotsLargeEnough) {
  Bytes page(kPage, 0);
  RecordPage p = view(page);
  p.initialize();
  ASSERT_EQ(*p.append_record(record_of(RecordKind::Node, 56, 0xA1)), 0u);  // 64-byte area
  ASSERT_EQ(*p.append_record(record_of(RecordKind::Node, 5, 0xB2)), 1u);
  // Two records take 64 and 16 bytes from the top, so slot 0 starts at 8188 - 64 = 8124.
  const std::size_t start = *p.record_offset(0);

  // A live slot is never reused.
  EXPECT_FALSE(*p.try_reuse_slot(0, record_of(RecordKind::Edge, 16, 0xC3)));
  ASSERT_TRUE(p.mark_slot_free(0));
  // Too large for the freed area: the page is unchanged.
  const Bytes freed = page;
  // 8 + 57 = 65 bytes round up to 72, more than the 64 available.
  EXPECT_FALSE(*p.try_reuse_slot(0, record_of(RecordKind::Edge, 57, 0xC3)));
  EXPECT_EQ(page, freed);

  const Bytes small = record_of(RecordKind::Edge, 16, 0xC3);
  EXPECT_TRUE(*p.try_reuse_slot(0, small));
  EXPECT_EQ(*p.record_offset(0), start);
  EXPECT_EQ(Bytes(page.begin() + start, page.begin() + start + 24), small);
  // The 40 bytes beyond the new area are zero and belong to no slot.
  for (std::size_t i = start + 24; i < start + 64; ++i) EXPECT_EQ(page[i], 0) << i;
  // An area's size comes from the length in its record header, so reuse with a smaller record
  // shrinks it from 64 to 24 bytes. The slot cannot grow back to 64 afterwards.
  EXPECT_EQ(p.record_bounds(std::uint16_t(start))->second, start + 24);
  EXPECT_EQ(*p.live_record_count(), 2u);
}

TEST(RecordPageSlots, UpdateOverwritesInPlaceOnlyWhenTheRecordFits) {
  Bytes page = two_record_page();
  RecordPage p = view(page);
  const Bytes before = page;
  EXPECT_FALSE(*p.try_update_slot(1, record_of(RecordKind::Edge, 25, 0xC3)));  // needs 40 > 32
  EXPECT_EQ(page, before);

  const Bytes smaller = record_of(RecordKind::Node, 3, 0xC3);
  EXPECT_TRUE(*p.try_update_slot(1, smaller));
  EXPECT_EQ(Bytes(page.begin() + 8140, page.begin() + 8151), smaller);
  // Covers 5 bytes of padding after the 11-byte record and the 16 bytes that the old 32-byte area
  // had beyond the new one.
  for (std::size_t i = 8151; i < 8172; ++i) EXPECT_EQ(page[i], 0) << i;
  EXPECT_EQ(p.record_header_at(1)->kind, RecordKind::Node);
  EXPECT_EQ(*p.record_offset(1), 8140u);
  // The neighbour is untouched.
  EXPECT_EQ(Bytes(page.begin() + 8172, page.end()), Bytes(before.begin() + 8172, before.end()));

  // A free slot may be overwritten too: there is no kind test.
  ASSERT_TRUE(p.mark_slot_free(0));
  // 8 + 8 = 16 bytes fill the freed slot's area exactly, and the slot counts as live again.
  EXPECT_TRUE(*p.try_update_slot(0, record_of(RecordKind::Edge, 8, 0xD4)));
  EXPECT_EQ(*p.live_record_count(), 2u);
}

TEST(RecordPageSlots, SetRecordOffsetGrowsTheDirectoryOnlyIntoFreeSpace) {
  Bytes page = two_record_page();
  RecordPage p = view(page);
  ASSERT_TRUE(p.set_record_offset(0, 8172));  // rewrite an existing entry
  // An index equal to the count adds an entry; a larger one would leave a gap in the directory, so
  // 3 is refused while the count is 2.
  EXPECT_EQ(p.set_record_offset(3, 8172).error(),
            GraphError::invalid_argument("record index beyond current count"));
  // The offset is the one slot 1 already has. Duplicates are accepted, so it is up to the caller
  // to give each slot its own area.
  ASSERT_TRUE(p.set_record_offset(2, 8140));
  EXPECT_EQ(*p.record_count(), 3u);
  EXPECT_EQ(*p.record_offset(2), 8140u);

  // Record data starts right after the directory: a new entry would land on it.
  Bytes full(kPage, 0);
  RecordPage f = view(full);
  f.initialize();
  ASSERT_TRUE(f.append_record(record_of(RecordKind::Node, 8168 - 8, 1)));
  // The new entry occupies bytes 18 and 19, right up to the record at 20. One more entry would
  // cover bytes 20 and 21, the start of that record.
  ASSERT_TRUE(f.set_record_offset(1, 20));  // takes the last two free bytes
  const Bytes before = full;
  EXPECT_EQ(f.set_record_offset(2, 20).error(),
            GraphError::invalid_argument("directory would overlap record data"));
  EXPECT_EQ(full, before);

  // A directory already reaching the end of the usable region cannot grow at all.
  Bytes edge(kPage, 0);
  // 16 + 2 * 4086 = 8188, so the next entry would fall into the trailing 4 bytes.
  put_u16(edge, 0, 4086);  // entries end at byte 8188
  put_u16(edge, 2, std::uint16_t(kUsable));
  EXPECT_EQ(view(edge).set_record_offset(4086, 24).error(),
            GraphError::invalid_argument("directory position outside page"));
}

TEST(RecordPageFields, FreeListNextAndFreeSpaceOffset) {
  Bytes page(kPage, 0);
  put_u32(page, 4, 0xCAFE0042);
  RecordPage p = view(page);
  EXPECT_EQ(*p.free_list_next(), 0xCAFE0042u);
  // The usable end itself is a valid value, since it means that no record has been stored; one
  // byte more is refused.
  ASSERT_TRUE(p.set_free_space_offset(std::uint16_t(kUsable)));
  EXPECT_EQ(*p.free_space_offset(), kUsable);
  EXPECT_EQ(p.set_free_space_offset(std::uint16_t(kUsable + 1)).error(),
            GraphError::invalid_argument("free space offset beyond page size"));
}

TEST(RecordPageFromBytes, ChecksSizes) {
  const struct {
    std::size_t size;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {0, "page smaller than checksum metadata region"},
      {3, "page smaller than checksum metadata region"},
      {4, "page smaller than header size"},
      {19, "page smaller than header size"},
      {20, nullptr},
  };
  // The smallest accepted size is 20: 4 trailing bytes plus the 16-byte page header. At 19 only 15
  // bytes remain for the header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes page(c.size, 0);
    auto p = RecordPage::from_bytes(page);
    if (c.message == nullptr) {
      EXPECT_TRUE(p);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), GraphError::corruption(c.message));
    }
  }
  // Offsets are 16-bit: a usable region above 65535 bytes is refused by every sized operation.
  Bytes big(65540, 0);
  RecordPage p = view(big);
  EXPECT_EQ(p.page_size().error(), GraphError::invalid_argument("page size exceeds u16::MAX"));
  // Initialize gives this test no error to check, so the unchanged bytes are what shows that it
  // did nothing.
  p.initialize();
  EXPECT_EQ(big, Bytes(65540, 0));
  EXPECT_EQ(p.available_space().error(), GraphError::invalid_argument("page size exceeds u16::MAX"));
  // 65539 - 4 = 65535, the largest usable region that offsets can address.
  Bytes largest(65539, 0);
  EXPECT_EQ(*view(largest).page_size(), 65535u);
}

// Damage edits the raw bytes of a new two-record page, then operation runs on a view of it and
// must fail with the given error.
struct DamagedPageCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  std::function<Status(RecordPage&)> operation;
  GraphError error;
};

// Every refused operation leaves the page exactly as it was. The first cases are damaged
// directory entries: without their checks a slot write would land on the page header or the
// directory itself.
TEST(RecordPageDamage, RefusesDamagedPagesWithoutWriting) {
  // For cases where the page is intact and the argument is what gets refused.
  auto none = [](Bytes&) {};
  // 8 + 4 = 12 bytes round up to 16, which fits either slot and the free space, so the damaged
  // cases that use it cannot fail for lack of room.
  const Bytes small = record_of(RecordKind::Node, 4, 0xEE);
  // Bytes 16 and 18 hold the entries of slots 0 and 1, and a record's payload length sits 4 bytes
  // after its start. Offset 4000 lies between the directory end at 20 and the free space offset at
  // 8140. A header at 8184 would run to 8192, past 8188. A payload of 9 at 8172 ends at 8189, one
  // byte too far. A count of 4070 puts the directory end at 8156, beyond 8140. A payload of 8112
  // takes all 8120 free bytes, leaving none for its entry.
  const DamagedPageCase cases[] = {
      {"entry points into the page header", [](Bytes& b) { put_u16(b, 16, 0); },
       [](RecordPage& p) { return p.mark_slot_free(0); },
       GraphError::corruption("record offset overlaps page directory")},
      {"entry points at the record count", [](Bytes& b) { put_u16(b, 18, 0); },
       [&](RecordPage& p) { return status_of(p.try_update_slot(1, small)); },
       GraphError::corruption("record offset overlaps page directory")},
      {"entry points into the directory", [](Bytes& b) { put_u16(b, 16, 16); },
       [&](RecordPage& p) { return status_of(p.record_slice_mut(0)); },
       GraphError::corruption("record offset overlaps page directory")},
      {"entry points into free space", [](Bytes& b) { put_u16(b, 18, 4000); },
       [&](RecordPage& p) { return p.mark_slot_free(1); },
       GraphError::corruption("record offset precedes free space offset")},
      {"free entry points into free space",
       [](Bytes& b) {
         // Freeing has to come before the entry is changed, because it finds the record through
         // that entry.
         view(b).mark_slot_free(1).value();
         put_u16(b, 18, 4000);
       },
       [&](RecordPage& p) { return status_of(p.try_reuse_slot(1, small)); },
       GraphError::corruption("record offset precedes free space offset")},
      {"entry at the usable end", [](Bytes& b) { put_u16(b, 16, 8188); },
       [](RecordPage& p) { return p.mark_slot_free(0); },
       GraphError::corruption("record offset outside page")},
      {"entry far outside", [](Bytes& b) { put_u16(b, 16, 0xFFFF); },
       [](RecordPage& p) { return status_of(p.record_bounds(*p.record_offset(0))); },
       GraphError::corruption("record offset outside page")},
      {"header cut by the trailer (bounds)", [](Bytes& b) { put_u16(b, 16, 8184); },
       [](RecordPage& p) { return status_of(p.record_slice_mut(0)); },
       GraphError::corruption("record header truncated")},
      {"header cut by the trailer (header)", [](Bytes& b) { put_u16(b, 16, 8184); },
       [](RecordPage& p) { return status_of(p.record_header_at(0)); },
       GraphError::corruption("record header extends beyond page")},
      {"unknown kind", [](Bytes& b) { b[8172] = 7; },
       [](RecordPage& p) { return status_of(p.live_record_count()); },
       GraphError::corruption("unknown record kind: 0x07")},
      {"payload length beyond maximum", [](Bytes& b) { put_u32(b, 8144, 0x7FFFFFFF); },
       [](RecordPage& p) { return status_of(p.has_free_slots()); },
       GraphError::corruption("record payload length 2147483647 exceeds maximum 16777216")},
      {"payload runs past the page", [](Bytes& b) { put_u32(b, 8176, 9); },
       [&](RecordPage& p) { return status_of(p.try_update_slot(0, small)); },
       GraphError::corruption("record extends past end of page")},
      {"count larger than the page can list", [](Bytes& b) { put_u16(b, 0, 5000); },
       [](RecordPage& p) { return status_of(p.record_offset(4090)); },
       GraphError::corruption("record page short read for u16")},
      {"count larger than the page can list (counting)", [](Bytes& b) { put_u16(b, 0, 5000); },
       [](RecordPage& p) { return status_of(p.live_record_count()); },
       GraphError::corruption("record offset overlaps page directory")},
      // Reserved bytes 8..16 are zero and would read as an empty Free header: the page must not
      // look empty (it would go to the free-page list with its live record).
      {"entry points at zero bytes of the page header",
       [](Bytes& b) {
         // With slot 1 freed, slot 0 holds the one live record, so misreading its entry as Free
         // would bring the live count to 0.
         view(b).mark_slot_free(1).value();
         put_u16(b, 16, 8);
       },
       [](RecordPage& p) { return status_of(p.live_record_count()); },
       GraphError::corruption("record offset overlaps page directory")},
      {"entry points into free space (header)", [](Bytes& b) { put_u16(b, 18, 4000); },
       [](RecordPage& p) { return status_of(p.has_free_slots()); },
       GraphError::corruption("record offset precedes free space offset")},
      {"directory past the free space offset", [](Bytes& b) { put_u16(b, 0, 4070); },
       [&](RecordPage& p) { return status_of(p.append_record(small)); },
       GraphError::corruption("free space offset precedes directory")},
      {"free space offset past the usable end", [](Bytes& b) { put_u16(b, 2, 8190); },
       [&](RecordPage& p) { return status_of(p.append_record(small)); },
       GraphError::corruption("free space offset beyond payload region")},
      {"slot beyond the count", none, [](RecordPage& p) { return status_of(p.record_offset(2)); },
       GraphError::invalid_argument("record index out of bounds")},
      {"record larger than free space", none,
       [](RecordPage& p) { return status_of(p.append_record(record_of(RecordKind::Node, 8112, 1))); },
       GraphError::invalid_argument("insufficient space for record")},
      {"empty append", none, [](RecordPage& p) { return status_of(p.append_record({})); },
       GraphError::invalid_argument("record payload cannot be empty")},
      {"empty reuse", none, [](RecordPage& p) { return status_of(p.try_reuse_slot(0, {})); },
       GraphError::invalid_argument("record payload cannot be empty")},
      {"empty update", none, [](RecordPage& p) { return status_of(p.try_update_slot(0, {})); },
       GraphError::invalid_argument("record payload cannot be empty")},
      {"record whose header claims more bytes", none,
       [](RecordPage& p) {
         // The header claims 99 payload bytes but a single one follows. Stored as is, the slot's
         // area would be computed from 99 and reach over other data.
         return status_of(p.append_record(Bytes{1, 0, 0, 0, 99, 0, 0, 0, 1}));
       },
       GraphError::invalid_argument("record bytes do not match their header")},
      {"record shorter than a header", none,
       [](RecordPage& p) {
         // Three bytes cannot hold the 8-byte record header, so there is no length to compare
         // with.
         return status_of(p.try_update_slot(0, Bytes{1, 0, 0}));
       },
       GraphError::invalid_argument("record bytes do not match their header")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page = two_record_page();
    c.damage(page);
    // Copied after the damage, so the last comparison isolates what the refused operation wrote.
    const Bytes before = page;
    // Opening the view checks sizes and not contents, so damaged pages get this far and the
    // operation itself has to find the fault.
    RecordPage p = view(page);
    Status status = c.operation(p);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), c.error.kind());
    EXPECT_EQ(status.error().detail(), c.error.detail());
    EXPECT_EQ(page, before);
  }
}

}  // namespace
}  // namespace tandrel::storage
