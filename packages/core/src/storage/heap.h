#pragma once
// The record store: place, overwrite and free one encoded record on a given page.
// Choosing the page is the record-placement code's job.

#include <optional>

#include "pager/pager.h"
#include "storage/record.h"
#include "util/result.h"

namespace tandrel::storage {

class RecordStore {
 public:
  explicit RecordStore(pager::Pager& pager) : pager_(pager) {}

  // Nothing when the record does not fit on that page.
  Result<std::optional<RecordPointer>> try_insert_into_page(PageId page_id, ByteSpan record);
  Result<std::optional<RecordPointer>> update_in_place(const RecordPointer& pointer, ByteSpan record);
  // True when the page holds no live record afterwards.
  Result<bool> mark_free(const RecordPointer& pointer);

 private:
  pager::Pager& pager_;
};

}  // namespace tandrel::storage
