#pragma once
// The record scan of the index rebuild, cut into runs of consecutive pages that may be decoded
// on several threads. Each run is read straight from the file, a few pages per read, into one
// reused buffer and decoded in place without per-record allocation; what it finds is kept in record order (ascending page,
// then slot), so that runs merged in page order give exactly what one pass over the whole file
// would, including the first failure it would have met.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/core/graphdb.h"
#include "model.h"
#include "pager/pager.h"
#include "storage/page.h"
#include "storage/record.h"
#include "util/bytes.h"
#include "util/huge_pages.h"
#include "util/result.h"

namespace tandrel::db {

// An edge the edge index had no room for during the scan, for the rebuild to insert after it.
struct UnplacedEdge {
  EdgeId id;
  RecordPointer pointer;
};

struct ScannedNode {
  NodeId id;
  RecordPointer pointer;
  // The node's labels, in list order, as positions in the run's label table.
  std::uint32_t first_label;
  std::uint32_t label_count;
};

// One value a node brings into one property index.
struct ScannedIndexEntry {
  NodeId node;
  PropertyIndex* index;
  IndexableValue value;
};

struct ScanRun {
  PageId first_page = 0;  // [first_page, end_page)
  PageId end_page = 0;

  // Mapped memory once large, given back whole when the rebuild is done (from the heap, a
  // worker's freed megabytes would stay with the process).
  // Each edge's (source, target), in record order: 32-bit while every id the run met fits.
  HugeVector<std::uint32_t> narrow_ends;
  HugeVector<std::uint64_t> wide_ends;
  bool wide = false;
  // Edges go straight into the edge index; these are the ones it had no room for.
  std::vector<UnplacedEdge> unplaced;
  std::size_t placed = 0;
  HugeVector<ScannedNode> nodes;
  HugeVector<std::uint32_t> node_labels;  // positions in `labels`
  std::vector<std::string> labels;        // the distinct labels of the run
  HugeVector<ScannedIndexEntry> index_entries;
  std::vector<PageId> pages_with_free_slots;
  std::optional<PageId> last_live;
  EdgeId max_edge = 0;
  NodeId max_node = 0;
  // The first failure of the run; everything above comes from the records before it.
  std::optional<GraphError> failure;

  std::size_t edge_count() const { return (wide ? wide_ends.size() : narrow_ends.size()) / 2; }
  // Calls visit(source, target) for each edge, in record order.
  template <class F>
  void for_each_edge(F&& visit) const {
    if (wide) {
      for (std::size_t i = 0; i < wide_ends.size(); i += 2) visit(wide_ends[i], wide_ends[i + 1]);
    } else {
      for (std::size_t i = 0; i < narrow_ends.size(); i += 2) visit(NodeId(narrow_ends[i]), NodeId(narrow_ends[i + 1]));
    }
  }
};

// What a record page's slots say about the page itself.
struct PageSlots {
  bool live = false;      // some slot holds a record
  bool has_free = false;  // some slot is free for reuse
};

// Calls `visit(kind, payload, pointer)` for each record of a record page, free slots passed
// over. Both rebuilds walk pages this way, so they read the same records.
template <class Visit>
Result<PageSlots> for_each_record(PageId page_id, MutableByteSpan bytes, Visit&& visit) {
  TRY_ASSIGN(storage::RecordPage view, storage::RecordPage::from_bytes(bytes));
  PageSlots seen;
  const std::uint16_t slots = get_u16(bytes, 0);
  for (std::uint16_t s = 0; s < slots; ++s) {
    TRY_ASSIGN(std::uint16_t offset, view.record_offset(s));
    TRY_ASSIGN(auto bounds, view.record_bounds(offset));
    ByteSpan area = ByteSpan(bytes).subspan(bounds.first, bounds.second - bounds.first);
    TRY_ASSIGN(storage::RecordHeader header, storage::RecordHeader::from_bytes(area));
    if (header.kind == storage::RecordKind::Free) {
      seen.has_free = true;
      continue;
    }
    seen.live = true;
    ByteSpan payload = area.subspan(storage::kRecordHeaderSize, header.payload_length);
    TRY_STATUS(visit(header.kind, payload, RecordPointer{page_id, s, offset}));
  }
  return seen;
}

// Where a scan takes its pages from: `read(first, count, buffer)` hands back the bytes of the
// pages first, first + 1, ..., at least one and at most `count` of them, either in `buffer`
// (room for `count` pages) or elsewhere (the cached page itself), valid until the next call.
// A failure is that of page `first`; the pages before a failing one come back first.
using ScanPageReader = std::function<Result<MutableByteSpan>(PageId first, std::size_t count, MutableByteSpan buffer)>;

// No edge record with its slot takes fewer bytes of a page than this.
inline constexpr std::size_t kMinEdgeRecordSize = 32;

// Pages one reader call asks for: big enough that the system calls cost little, small enough
// that a thread's buffer stays in its cache.
inline constexpr std::size_t kScanChunkPages = 32;

// Decodes the record pages of `run` that are not in `skip`, each read by `read`. `indexes`
// names the property indexes to fill: only its keys are read, and its values are handed out as
// targets. Edges are placed into `edges`, which is being filled concurrently (EdgeIndex); an id
// that is there already fails the run.
void scan_run(const pager::Pager& pager, const std::set<PageId>& skip, const ScanPageReader& read,
              PropertyIndexes& indexes, EdgeIndex& edges, ScanRun& run);

// One page at a time through the page cache: for a small file, or while some page's newest
// image lives only in the log.
ScanPageReader page_cache_reader(pager::Pager& pager);

// A reader for several threads at once while Pager::file_holds_uncached_pages holds: a page in
// `cached` is taken from that image (the page cache's dirty pages, which the file does not hold
// yet), every other page straight from the file with Pager::read_file_pages.
ScanPageReader file_reader(pager::Pager& pager, const std::unordered_map<PageId, Bytes>& cached);

// Cores this process may run on (its affinity mask), at least 1.
std::size_t available_cores();

}  // namespace tandrel::db
