#pragma once
// The property-index page chain ("PIDX"): written at checkpoints, read back at open.

#include <cstdint>
#include <functional>
#include <vector>

#include "db/core/graphdb.h"
#include "pager/pager.h"
#include "util/bytes.h"
#include "util/result.h"

namespace tandrel::db {

struct SerializedIndexes {
  PageId first_page = 0;  // 0 when there is no index
  std::uint32_t count = 0;
  std::vector<PageId> pages;    // the new chain, in chain order
  std::vector<PageId> written;  // those of `pages` whose bytes changed
  std::vector<PageId> unused;   // pages of the reused chain the new one no longer needs
};

// One page image by id. The span only has to stay valid until the reader is called again, so
// a chain can be walked over the page cache or over any other view of the file.
using PageReader = std::function<Result<ByteSpan>(PageId)>;

// Reads through the page cache.
PageReader cache_reader(pager::Pager& pager);

// The pages of a chain in chain order and, when gathered, the bytes of their chunks.
struct ChainContents {
  std::vector<PageId> pages;
  Bytes data;
};

class PropertyIndexSerializer {
 public:
  // The byte string of the persisted form, and its decoder (every shortfall is Corruption).
  static Bytes encode(const PropertyIndexes& indexes);
  static Result<PropertyIndexes> decode(ByteSpan bytes);
  // The same checks, giving the (label, key) pairs with empty indexes.
  static Result<PropertyIndexes> decode_pairs(ByteSpan bytes);

  static Result<SerializedIndexes> serialize_indexes(pager::Pager& pager, const PropertyIndexes& indexes);
  // As above, taking each page of the new chain from `take_page` (for example from the free-page
  // list) instead of growing the file.
  static Result<SerializedIndexes> serialize_indexes(pager::Pager& pager, const PropertyIndexes& indexes,
                                                     const std::function<Result<PageId>()>& take_page);
  // As above over the pages of a chain that holds the previous copy (`reuse`, in chain order):
  // the new chain runs through them first and takes further pages only when it outgrew them,
  // and a page that already holds its chunk and link is left untouched.
  static Result<SerializedIndexes> serialize_indexes(pager::Pager& pager, const PropertyIndexes& indexes,
                                                     const std::function<Result<PageId>()>& take_page,
                                                     const std::vector<PageId>& reuse);
  // Page ids of a chain in chain order; a chain that repeats a page or leaves the file is Corruption.
  static Result<std::vector<PageId>> collect_old_pages(pager::Pager& pager, PageId first);
  // The pages of a chain up to its first broken link (or all of them), never failing: a damaged
  // chain must not stop the open, whose loader reports it, yet its pages are still no records.
  static std::vector<PageId> walkable_pages(pager::Pager& pager, PageId first);
  // Without `with_sets` the indexes come back empty (decode_pairs).
  static Result<PropertyIndexes> deserialize_indexes(pager::Pager& pager, PageId first, bool with_sets = true);

  // Walks a chain of `page_count` pages at most into `out`. With `gather` the chunks are checked
  // against the page size and appended to `out.data`; without it only the links are followed, so
  // a chain with a damaged chunk length still yields its pages (the rebuild must skip them all).
  // On failure `out.pages` holds the pages walked before the fault.
  static Status read_chain(PageId first, std::uint64_t page_count, std::size_t page_size, const PageReader& read,
                           bool gather, ChainContents& out);
};

}  // namespace tandrel::db
