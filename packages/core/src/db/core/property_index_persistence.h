#pragma once
// The property-index page chain ("PIDX"): written at checkpoints, read back at open.

#include <cstdint>
#include <vector>

#include "db/core/graphdb.h"
#include "pager/pager.h"
#include "util/bytes.h"
#include "util/result.h"

namespace tandrel::db {

struct SerializedIndexes {
  PageId first_page = 0;  // 0 when there is no index
  std::uint32_t count = 0;
  std::vector<PageId> pages;
};

class PropertyIndexSerializer {
 public:
  // The byte string of the persisted form, and its decoder (every shortfall is Corruption).
  static Bytes encode(const PropertyIndexes& indexes);
  static Result<PropertyIndexes> decode(ByteSpan bytes);

  static Result<SerializedIndexes> serialize_indexes(pager::Pager& pager, const PropertyIndexes& indexes);
  // Page ids of a chain in chain order; a chain that repeats a page or leaves the file is Corruption.
  static Result<std::vector<PageId>> collect_old_pages(pager::Pager& pager, PageId first);
  static Result<PropertyIndexes> deserialize_indexes(pager::Pager& pager, PageId first);
};

}  // namespace tandrel::db
