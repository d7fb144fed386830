/*
 * Performs single-record operations on a page fetched from the pager. Each one wraps the page
 * buffer in a RecordPage, lets that view change the bytes, and marks the page dirty once the
 * change has succeeded. The returned pointer carries the offset read back from the directory after
 * the change.
 */
#include "storage/heap.h"

#include "storage/page.h"

namespace tandrel::storage {

Result<std::optional<RecordPointer>> RecordStore::try_insert_into_page(PageId page_id, ByteSpan record) {
  TRY_ASSIGN(pager::Page* page, pager_.fetch_page(page_id));
  TRY_ASSIGN(RecordPage view, RecordPage::from_bytes(page->data));
  view.initialize();

  std::optional<std::uint16_t> slot;
  TRY_ASSIGN(const std::uint16_t count, view.record_count());
  // First fit over the freed slots, tried before the directory grows. Reuse takes no free space,
  // so a record can land here even when can_fit would refuse it.
  for (std::uint16_t s = 0; s < count && !slot; ++s) {
    TRY_ASSIGN(const bool reused, view.try_reuse_slot(s, record));
    if (reused) slot = s;
  }
  if (!slot) {
    TRY_ASSIGN(const bool fits, view.can_fit(record.size()));
    if (!fits) return std::optional<RecordPointer>();
    TRY_ASSIGN(slot, view.append_record(record));
  }
  TRY_ASSIGN(const std::uint16_t offset, view.record_offset(*slot));
  page->dirty = true;
  return std::optional<RecordPointer>(RecordPointer{page_id, *slot, offset});
}

Result<std::optional<RecordPointer>> RecordStore::update_in_place(const RecordPointer& pointer,
                                                                  ByteSpan record) {
  TRY_ASSIGN(pager::Page* page, pager_.fetch_page(pointer.page_id));
  TRY_ASSIGN(RecordPage view, RecordPage::from_bytes(page->data));
  TRY_ASSIGN(const bool updated, view.try_update_slot(pointer.slot_index, record));
  // The slot's area is too small and the page is unchanged; the record has to be placed elsewhere.
  if (!updated) return std::optional<RecordPointer>();
  TRY_ASSIGN(const std::uint16_t offset, view.record_offset(pointer.slot_index));
  page->dirty = true;
  return std::optional<RecordPointer>(RecordPointer{pointer.page_id, pointer.slot_index, offset});
}

Result<bool> RecordStore::mark_free(const RecordPointer& pointer) {
  TRY_ASSIGN(pager::Page* page, pager_.fetch_page(pointer.page_id));
  TRY_ASSIGN(RecordPage view, RecordPage::from_bytes(page->data));
  TRY_STATUS(view.mark_slot_free(pointer.slot_index));
  // Asked after the slot is freed, so freeing the last live record gives true.
  TRY_ASSIGN(const bool live, view.has_live_record());
  page->dirty = true;
  return !live;
}

}  // namespace tandrel::storage
