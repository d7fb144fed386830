/*
 * Decodes one run of record pages into a ScanRun. scan_run picks stretches of consecutive pages, a
 * ScanPageReader supplies their bytes, and scan_page sorts each record into the run's lists. Edge
 * pointers go straight into the shared EdgeIndex, while all other results stay in the run until
 * they are merged. The property indexes are only searched here, never filled. The first error
 * stops the run and is left in its `failure` field instead of being returned.
 */
#include "db/core/rebuild_scan.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "storage/page.h"
#include "storage/ser.h"

namespace tandrel::db {

using storage::RecordKind;

namespace {

// The run's position of `label`, added when new. Runs meet few distinct labels, so a linear
// search beats hashing every node's labels.
std::uint32_t label_position(ScanRun& run, std::string_view label) {
  for (std::size_t i = run.labels.size(); i-- > 0;) {
    if (run.labels[i] == label) return std::uint32_t(i);
  }
  // Labels are only ever appended, so positions already stored in `node_labels` stay right.
  run.labels.emplace_back(label);
  return std::uint32_t(run.labels.size() - 1);
}

// Stores both ends side by side. The first id above 4294967295 copies all earlier pairs to the
// 64-bit list in the same order, and the run never goes back, so a single list holds every edge.
void add_ends(ScanRun& run, NodeId source, NodeId target) {
  if (!run.wide && (source > UINT32_MAX || target > UINT32_MAX)) {
    run.wide_ends.assign(run.narrow_ends.begin(), run.narrow_ends.end());
    run.narrow_ends = HugeVector<std::uint32_t>();
    run.wide = true;
  }
  if (run.wide) {
    run.wide_ends.push_back(source);
    run.wide_ends.push_back(target);
  } else {
    run.narrow_ends.push_back(std::uint32_t(source));
    run.narrow_ends.push_back(std::uint32_t(target));
  }
}

Status scan_page(PageId page_id, MutableByteSpan bytes, PropertyIndexes& indexes, EdgeIndex& edges, ScanRun& run,
                 Edge& edge, Node& node) {
  auto visit = [&](RecordKind kind, ByteSpan payload, const RecordPointer& pointer) -> Status {
    if (kind == RecordKind::Edge) {
      TRY_STATUS(storage::decode_edge_links(payload, edge));
      switch (edges.place_concurrently(edge.id, pointer)) {
        case EdgeIndex::Placement::Placed:
          ++run.placed;
          break;
        case EdgeIndex::Placement::NoRoom:
          // Only the index entry is put off: the edge's ends and id are still recorded below.
          run.unplaced.push_back(UnplacedEdge{edge.id, pointer});
          break;
        case EdgeIndex::Placement::Taken:
          return GraphError::corruption("edge " + std::to_string(edge.id) + " is stored twice");
      }
      add_ends(run, edge.source_node_id, edge.target_node_id);
      run.max_edge = std::max(run.max_edge, edge.id);
      return ok_status();
    }
    // Free slots never reach the visitor, so whatever is not an edge is decoded as a node.
    TRY_STATUS(storage::decode_node_into(payload, node));
    // Taken before the labels are appended: if `node_labels` holds 7 entries, a node with 2 labels
    // gets first_label 7 and owns positions 7 and 8.
    run.nodes.push_back(ScannedNode{node.id, pointer, std::uint32_t(run.node_labels.size()),
                                    std::uint32_t(node.labels.size())});
    for (const std::string& label : node.labels) run.node_labels.push_back(label_position(run, label));
    if (!indexes.empty()) {
      for (const std::string& label : node.labels) {
        for (const auto& [key, value] : node.properties) {
          auto it = indexes.find(PropertyIndexKeyView(label, key));
          if (it == indexes.end()) continue;
          if (auto indexable = IndexableValue::from_property(value)) {
            // Keeps the address of the index inside the map, so that map entry must stay in place
            // until the scanned entries have been used.
            run.index_entries.push_back(ScannedIndexEntry{node.id, &it->second, std::move(*indexable)});
          }
        }
      }
    }
    run.max_node = std::max(run.max_node, node.id);
    return ok_status();
  };
  TRY_ASSIGN(PageSlots seen, for_each_record(page_id, bytes, visit));
  if (seen.live) {
    // Pages come in ascending order, so the last assignment is the highest live page. A page with
    // nothing but free slots is recorded nowhere.
    run.last_live = page_id;
    if (seen.has_free) run.pages_with_free_slots.push_back(page_id);
  }
  return ok_status();
}

}  // namespace

void scan_run(const pager::Pager& pager, const std::set<PageId>& skip, const ScanPageReader& read,
              PropertyIndexes& indexes, EdgeIndex& edges, ScanRun& run) {
  const std::size_t page_size = pager.page_size();
  Bytes buffer(kScanChunkPages * page_size);
  // One of each, decoded into again and again: the scan allocates nothing per record.
  Edge edge;
  Node node;
  auto fail = [&run](GraphError error) { run.failure = std::move(error); };
  // Room for as many edges as the run's pages can hold, so the list never moves as it grows:
  // the memory is only address space until written.
  run.narrow_ends.reserve(2 * std::size_t(run.end_page - run.first_page) * (page_size / kMinEdgeRecordSize));
  for (PageId p = run.first_page; p < run.end_page;) {
    if (skip.count(p)) {
      ++p;
      continue;
    }
    // Grows the stretch up to a skipped page, the run's end or the chunk limit. With pages 10 to
    // 99 and 14 skipped, the first request is for 10 to 13 and the next for 15 to 46.
    std::size_t count = 1;
    while (count < kScanChunkPages && p + count < run.end_page && !skip.count(PageId(p + count))) ++count;
    Result<MutableByteSpan> bytes = read(p, count, buffer);
    if (!bytes) return fail(std::move(bytes).error());
    // The reader may return fewer pages than asked, so `p` advances by this number and the rest is
    // asked for again. It must be at least 1 or the loop would stand still.
    const std::size_t pages = bytes->size() / page_size;
    for (std::size_t i = 0; i < pages; ++i) {
      Status status = scan_page(PageId(p + i), bytes->subspan(i * page_size, page_size), indexes, edges, run, edge, node);
      if (!status) return fail(std::move(status).error());
    }
    p = PageId(p + pages);
  }
}

// Ignores both the count and the buffer: each call gives one cached page, so scan_run moves on
// page by page.
ScanPageReader page_cache_reader(pager::Pager& pager) {
  return [&pager](PageId p, std::size_t, MutableByteSpan) -> Result<MutableByteSpan> {
    TRY_ASSIGN(pager::Page * page, pager.fetch_page(p));
    return MutableByteSpan(page->data);
  };
}

// Pager and map are held by reference and must outlive the reader; the map must not change while
// threads read through it.
ScanPageReader file_reader(pager::Pager& pager, const std::unordered_map<PageId, Bytes>& cached) {
  return [&pager, &cached](PageId first, std::size_t count, MutableByteSpan buffer) -> Result<MutableByteSpan> {
    const std::size_t page_size = pager.page_size();
    if (!cached.empty()) {
      if (auto it = cached.find(first); it != cached.end()) {
        // Each cached image must hold at least page_size bytes.
        std::memcpy(buffer.data(), it->second.data(), page_size);
        return buffer.first(page_size);
      }
      // Cuts the read before the next cached page: for pages 20 to 27 with 23 cached, it reads 20
      // to 22, and the following call starts at 23 and takes the image.
      for (std::size_t i = 1; i < count; ++i) {
        if (cached.count(PageId(first + i))) {
          count = i;
          break;
        }
      }
    }
    TRY_ASSIGN(std::size_t pages, pager.read_file_pages(first, buffer.first(count * page_size)));
    return buffer.first(pages * page_size);
  };
}

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores in the affinity mask, so a process bound to 2 of 16 cores gets 2.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return std::size_t(n);
  }
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tandrel::db
