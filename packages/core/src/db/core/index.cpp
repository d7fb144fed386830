// The node index's page run (persist at checkpoints, load at open), the pages that hold index
// data, and the rebuild of every derived structure from the record pages.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "db/core/graphdb.h"
#include "db/core/property_index_persistence.h"
#include "db/core/rebuild_scan.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/ser.h"

namespace tandrel::db {

using storage::RecordKind;

namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The largest endpoint id for which the per-node lists are grouped by counting: a table entry
// per id up to it costs about as much as the records themselves. Past it (ids far up the id
// space) they are grouped by sorting.
std::uint64_t dense_group_limit(std::size_t nodes, std::size_t edges) {
  return 2 * (std::uint64_t(nodes) + std::uint64_t(edges)) + (std::uint64_t(1) << 16);
}

// Gives `lists` (empty) one list per id k with counts[k] > 0, in one buffer of 32-bit ids unless
// `wide`, and calls fill(ids, next) to write them, where next[k] is where the next id of list k
// goes in `ids`. `counts` becomes those positions.
template <class Fill>
void fill_counted(IdLists& lists, HugeVector<std::uint32_t>& counts, bool wide, Fill&& fill) {
  auto positions = [&counts] {
    std::uint32_t at = 0;
    for (std::uint32_t& n : counts) at += std::exchange(n, at);
  };
  if (wide) {
    std::uint64_t* ids = lists.build_wide(counts);
    positions();
    fill(ids, counts);
  } else {
    std::uint32_t* ids = lists.build_narrow(counts);
    positions();
    fill(ids, counts);
  }
}

// Fewer pages than this per run are not worth a thread.
constexpr std::size_t kMinPagesPerRun = 256;

// Runs `work` on `threads` threads, the calling one among them, and returns when every one has
// finished it.
template <class F>
void run_on_threads(std::size_t threads, F&& work) {
  std::vector<std::thread> helpers;
  helpers.reserve(threads > 0 ? threads - 1 : 0);
  for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back([&work] { work(); });
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

Result<std::pair<PageId, std::uint64_t>> GraphDB::node_index_run() const {
  if (!header_.btree_index_page || header_.btree_index_size == 0) return std::pair<PageId, std::uint64_t>(0, 0);
  const std::uint64_t chunk = pager_->page_size() - pager::kChecksumSize;
  const PageId first = *header_.btree_index_page;
  const std::uint64_t pages = ceil_div(header_.btree_index_size, chunk);
  if (first == 0 || std::uint64_t(first) + pages > pager_->page_count()) {
    return GraphError::corruption("node index pages " + std::to_string(first) + "+" + std::to_string(pages) +
                                  " lie outside the file");
  }
  return std::pair<PageId, std::uint64_t>(first, pages);
}

Result<std::set<PageId>> GraphDB::non_record_pages() {
  std::set<PageId> pages;
  TRY_ASSIGN(auto run, node_index_run());
  for (std::uint64_t j = 0; j < run.second; ++j) pages.insert(PageId(run.first + j));
  if (header_.property_index_root && *header_.property_index_root != 0) {
    // A broken chain must not fail the open (the property-index loader reports it); the pages
    // walked before the break are still no record pages.
    const std::vector<PageId> chain = PropertyIndexSerializer::walkable_pages(*pager_, *header_.property_index_root);
    pages.insert(chain.begin(), chain.end());
  }
  return pages;
}

Result<bool> GraphDB::load_btree_index() {
  if (header_.btree_index_size == 0 || !header_.btree_index_page) return false;
  TRY_ASSIGN(auto run, node_index_run());
  const std::size_t chunk = pager_->page_size() - pager::kChecksumSize;
  Bytes bytes;
  bytes.reserve(header_.btree_index_size);
  for (std::uint64_t j = 0; j < run.second; ++j) {
    TRY_ASSIGN(pager::Page* page, pager_->fetch_page(PageId(run.first + j)));
    std::size_t take = std::min<std::size_t>(chunk, header_.btree_index_size - bytes.size());
    bytes.insert(bytes.end(), page->data.begin(), page->data.begin() + std::ptrdiff_t(take));
  }
  TRY_ASSIGN(std::unique_ptr<index::BTreeIndex> loaded, index::BTreeIndex::deserialize(bytes));
  node_index_ = std::shared_ptr<index::BTreeIndex>(std::move(loaded));
  sync_node_table_limits(node_index_->dense_limit());
  return true;
}

Status GraphDB::persist_btree_index() {
  const Bytes bytes = node_index_->serialize();
  const std::size_t chunk = pager_->page_size() - pager::kChecksumSize;
  TRY_ASSIGN(auto old_run, node_index_run());
  auto [old_first, old_pages] = old_run;

  if (bytes.size() > UINT32_MAX) {
    // The header cannot describe a copy this large: persist none, so the next open rebuilds.
    for (std::uint64_t j = 0; j < old_pages; ++j) TRY_STATUS(push_free_page(PageId(old_first + j)));
    header_.btree_index_page.reset();
    header_.btree_index_size = 0;
    return ok_status();
  }

  const std::uint64_t needed = ceil_div(bytes.size(), chunk);
  PageId first = 0;
  if (old_first != 0 && old_pages >= needed) {
    first = old_first;
    // Pages the shrunken copy no longer uses would otherwise be scanned as record pages.
    for (std::uint64_t j = needed; j < old_pages; ++j) TRY_STATUS(push_free_page(PageId(old_first + j)));
  } else {
    for (std::uint64_t j = 0; j < old_pages; ++j) TRY_STATUS(push_free_page(PageId(old_first + j)));
    for (std::uint64_t j = 0; j < needed; ++j) {
      TRY_ASSIGN(PageId page, pager_->allocate_page());
      if (j == 0) {
        first = page;
      } else if (std::uint64_t(page) != std::uint64_t(first) + j) {
        return GraphError::corruption("Expected contiguous page allocation: got " + std::to_string(page) +
                                      ", expected " + std::to_string(std::uint64_t(first) + j));
      }
    }
  }

  // A page of the old run that already holds its part of the copy is left alone: between two
  // checkpoints most nodes keep their entries, and a rewritten page costs a log frame and a
  // file write at every checkpoint, however little of the index changed.
  const bool reused = first == old_first;
  std::size_t written = 0;
  for (std::uint64_t j = 0; j < needed; ++j) {
    const PageId id = PageId(first + j);
    TRY_ASSIGN(pager::Page* page, pager_->fetch_page(id));
    std::size_t take = std::min(chunk, bytes.size() - written);
    auto part = bytes.begin() + std::ptrdiff_t(written);
    written += take;
    auto body_end = page->data.begin() + std::ptrdiff_t(chunk);
    if (reused && std::equal(part, part + std::ptrdiff_t(take), page->data.begin()) &&
        std::all_of(page->data.begin() + std::ptrdiff_t(take), body_end, [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    std::copy(part, part + std::ptrdiff_t(take), page->data.begin());
    std::fill(page->data.begin() + std::ptrdiff_t(take), page->data.end(), 0);
    page->dirty = true;
    record_page_write(id);
  }
  header_.btree_index_page = first;
  header_.btree_index_size = std::uint32_t(bytes.size());
  return ok_status();
}

Status GraphDB::rebuild_indexes() { return rebuild_indexes(IndexPairs::FromChain); }

Status GraphDB::rebuild_indexes(IndexPairs pairs) {
  const std::size_t threads = config_.worker_threads ? std::max<std::size_t>(1, *config_.worker_threads)
                                                     : available_cores();
  return rebuild_indexes_parallel(pairs, threads, kMinPagesPerRun);
}

Status GraphDB::rebuild_indexes_for_testing(RebuildPath path, std::size_t threads) {
  if (path == RebuildPath::Serial) return rebuild_indexes_serial(IndexPairs::FromChain);
  return rebuild_indexes_parallel(IndexPairs::FromChain, threads, 1);
}

GraphDB::DerivedState GraphDB::derived_state_for_testing() const {
  DerivedState state;
  state.nodes = node_index_->iter();
  edge_index_.for_each([&](EdgeId id, const RecordPointer& pointer) { state.edges[id] = pointer; });
  for (const auto& [label, ids] : label_index_) state.labels[label].assign(ids.begin(), ids.end());
  for (const auto& [pair, index] : property_indexes_) {
    auto& copy = state.property_indexes[pair];
    for (const auto& [value, ids] : index) copy[value].assign(ids.begin(), ids.end());
  }
  auto lists = [](const IdLists& table, std::map<NodeId, std::vector<std::uint64_t>>& out) {
    table.for_each([&](NodeId id, IdListView list) { out[id] = list.to_vector(); });
  };
  lists(outgoing_neighbors_, state.outgoing_neighbors);
  lists(incoming_neighbors_, state.incoming_neighbors);
  lists(outgoing_edge_ids_, state.outgoing_edge_ids);
  lists(incoming_edge_ids_, state.incoming_edge_ids);
  state.pages_with_free_slots.assign(pages_with_free_slots_.begin(), pages_with_free_slots_.end());
  state.next_node_id = header_.next_node_id;
  state.next_edge_id = header_.next_edge_id;
  state.last_record_page = header_.last_record_page;
  return state;
}

void GraphDB::clear_derived_structures(IndexPairs pairs) {
  edge_index_.clear();
  label_index_.clear();
  node_cache_.clear();
  edge_cache_.clear();
  outgoing_edge_ids_.clear();
  incoming_edge_ids_.clear();
  outgoing_neighbors_.clear();
  incoming_neighbors_.clear();
  pages_with_free_slots_.clear();
  // Refilled from each node record as the scan decodes it.
  if (pairs == IndexPairs::FromChain) {
    reset_property_index_pairs();
  } else {
    for (auto& entry : property_indexes_) entry.second.clear();
  }
}

Status GraphDB::rebuild_indexes_parallel(IndexPairs pairs, std::size_t threads, std::size_t min_run_pages) {
  TRY_ASSIGN(std::set<PageId> skip, non_record_pages());
  clear_derived_structures(pairs);
  const std::uint64_t count = pager_->page_count();
  if (count > std::uint64_t(UINT32_MAX) + 1) return GraphError::corruption("page index exceeds u32::MAX");

  // Runs of consecutive pages, handed to the threads one at a time in page order; a few per
  // thread, so that one slow run (node pages decode slower than edge pages) does not hold up
  // the rest. Several threads only read pages the file holds: the pages the cache holds dirty
  // are newer than the file (a rollback's restored images, pages not yet written) and are
  // copied out first; while a page's newest image lives only in the log, one thread scans
  // through the page cache, as it does for a small file.
  const std::uint64_t record_pages = count <= 1 ? 0 : count - 1;
  std::size_t run_count = 1;
  std::unordered_map<PageId, Bytes> cached;
  ScanPageReader read = page_cache_reader(*pager_);
  // Read from the file even on one thread: a scan through the page cache would fill it with
  // pages the open never looks at again, each a new frame of memory.
  if (record_pages >= 2 * min_run_pages && pager_->file_holds_uncached_pages()) {
    for (PageId id : pager_->dirty_page_ids()) {
      TRY_ASSIGN(pager::Page * page, pager_->fetch_page(id));
      cached.emplace(id, Bytes(page->data.begin(), page->data.end()));
    }
    if (pager_->file_holds_uncached_pages()) {
      run_count = std::size_t(std::min<std::uint64_t>(4 * threads, record_pages / min_run_pages));
      read = file_reader(*pager_, cached);
    }
  }
  if (run_count == 1) threads = 1;
  std::vector<ScanRun> runs(run_count);
  for (std::size_t i = 0; i < run_count; ++i) {
    runs[i].first_page = PageId(1 + record_pages * i / run_count);
    runs[i].end_page = PageId(1 + record_pages * (i + 1) / run_count);
  }
  // The scan places edges straight into the edge index, in slots made beforehand for the ids
  // the header has handed out; no page holds more edge records than bytes / kMinEdgeRecordSize,
  // which bounds what a damaged counter can make it claim.
  edge_index_.begin_concurrent_fill(
      std::min<std::uint64_t>(header_.next_edge_id, record_pages * (pager_->page_size() / kMinEdgeRecordSize) + 1));
  {
    std::atomic<std::size_t> next{0};
    run_on_threads(threads, [&] {
      for (std::size_t i = next++; i < run_count; i = next++) {
        scan_run(*pager_, skip, read, property_indexes_, edge_index_, runs[i]);
      }
    });
  }

  // Any failure, and any record stored twice, is reported as the one-thread rebuild reports
  // it: from the record it meets first. Such files are damaged, so its slower pass costs
  // nothing that matters. A failure that does not come again there (a read that failed once)
  // is still the rebuild's failure.
  auto redo_serially = [this, pairs](std::optional<GraphError> failure = std::nullopt) -> Status {
    Status serial = rebuild_indexes_serial(pairs);
    if (!serial || !failure) return serial;
    return std::move(*failure);
  };
  std::size_t placed = 0;
  std::size_t edge_count = 0;
  bool wide = false;
  for (ScanRun& run : runs) {
    if (run.failure) return redo_serially(std::move(run.failure));
    placed += run.placed;
    edge_count += run.edge_count();
    wide = wide || run.wide;
  }
  if (edge_index_.end_concurrent_fill() != placed) return redo_serially();
  for (const ScanRun& run : runs) {
    for (const UnplacedEdge& edge : run.unplaced) {
      if (!edge_index_.insert(edge.id, edge.pointer)) return redo_serially();
    }
  }
  auto for_each_edge = [&runs](auto&& visit) {
    for (const ScanRun& run : runs) run.for_each_edge(visit);
  };

  // The node index is rebuilt from the records in every mode: a persisted copy is only as
  // current as its checkpoint, and the records are the one authority. Its nodes go in record
  // order, beside the neighbour lists of the two directions.
  auto nodes = std::make_shared<index::BTreeIndex>();
  NodeId max_node = 0;
  EdgeId max_edge = 0;
  std::optional<PageId> last_live;
  bool duplicate_node = false;
  auto merge_nodes = [&] {
    for (ScanRun& run : runs) {
      std::vector<IdSet*> sets(run.labels.size(), nullptr);
      for (const ScannedNode& node : run.nodes) {
        if (nodes->contains(node.id)) {
          duplicate_node = true;
          return;
        }
        nodes->insert(node.id, node.pointer);
        for (std::uint32_t k = 0; k < node.label_count; ++k) {
          const std::uint32_t position = run.node_labels[node.first_label + k];
          if (!sets[position]) sets[position] = &label_index_[run.labels[position]];
          insert_ascending(*sets[position], node.id);
        }
      }
      for (ScannedIndexEntry& entry : run.index_entries) {
        insert_ascending((*entry.index)[std::move(entry.value)], entry.node);
      }
      for (PageId page : run.pages_with_free_slots) pages_with_free_slots_.emplace_hint(pages_with_free_slots_.end(), page);
      if (run.last_live) last_live = run.last_live;
      max_node = std::max(max_node, run.max_node);
      max_edge = std::max(max_edge, run.max_edge);
    }
  };

  // Per node, in record order: the neighbour lists only. The edge-id lists are not built here:
  // a node's counts come from its neighbour list while that is present, and its edge ids are
  // walked from the chain when first asked for, so they would duplicate every edge twice more.
  std::size_t node_records = 0;
  for (const ScanRun& run : runs) node_records += run.nodes.size();
  const std::uint64_t dense_limit = dense_group_limit(node_records, edge_count);
  auto group = [&](bool by_source) {
    IdLists& neighbors = by_source ? outgoing_neighbors_ : incoming_neighbors_;
    NodeId max_key = 0;
    for_each_edge([&](NodeId source, NodeId target) { max_key = std::max(max_key, by_source ? source : target); });
    if (max_key <= dense_limit && edge_count <= UINT32_MAX) {
      // The edges are in record order already (ascending page, then slot), and node ids are
      // dense: each list is sized from a count per id, then filled in one pass over the edges.
      neighbors.set_dense_limit(max_key + 1);
      HugeVector<std::uint32_t> counts(std::size_t(max_key) + 1, 0);
      for_each_edge([&](NodeId source, NodeId target) { ++counts[std::size_t(by_source ? source : target)]; });
      fill_counted(neighbors, counts, wide, [&](auto* ids, HugeVector<std::uint32_t>& next) {
        using Id = std::remove_pointer_t<decltype(ids)>;
        for_each_edge([&](NodeId source, NodeId target) {
          if (by_source) ids[next[std::size_t(source)]++] = Id(target);
          else ids[next[std::size_t(target)]++] = Id(source);
        });
      });
      return;
    }
    // Within one node, record order: a stable sort keeps it.
    std::vector<std::pair<NodeId, NodeId>> sorted;
    sorted.reserve(edge_count);
    for_each_edge([&](NodeId source, NodeId target) {
      sorted.emplace_back(by_source ? source : target, by_source ? target : source);
    });
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<NodeId> others;
    for (std::size_t begin = 0; begin < sorted.size();) {
      std::size_t end = begin;
      others.clear();
      for (; end < sorted.size() && sorted[end].first == sorted[begin].first; ++end) others.push_back(sorted[end].second);
      neighbors.assign(sorted[begin].first, others);
      begin = end;
    }
  };
  {
    // Three tables, each with its own memory: a thread apiece.
    std::atomic<int> next{0};
    run_on_threads(std::min<std::size_t>(threads, 3), [&] {
      for (int task = next++; task < 3; task = next++) {
        if (task == 0) merge_nodes();
        else group(task == 1);
      }
    });
  }
  if (duplicate_node) return redo_serially();
  sync_node_table_limits(nodes->dense_limit());

  node_index_ = std::move(nodes);
  if (header_.next_edge_id <= max_edge) header_.next_edge_id = max_edge + 1;
  if (header_.next_node_id <= max_node) header_.next_node_id = max_node + 1;
  header_.last_record_page = last_live;
  return ok_status();
}

// The one-thread rebuild that fills every derived structure, the edge-id lists included; the
// rebuild above must leave the same state (tests compare the two).
Status GraphDB::rebuild_indexes_serial(IndexPairs pairs) {
  TRY_ASSIGN(std::set<PageId> skip, non_record_pages());
  clear_derived_structures(pairs);

  // The node index is rebuilt from the records in every mode: a persisted copy is only as
  // current as its checkpoint, and the records are the one authority.
  auto nodes = std::make_shared<index::BTreeIndex>();
  // Edges are gathered in record order and sorted into the per-node lists afterwards: far
  // cheaper than growing four hash maps of lists one random insert at a time.
  struct StoredEdge {
    EdgeId id;
    NodeId source;
    NodeId target;
    RecordPointer pointer;
  };
  std::vector<StoredEdge> edges;
  NodeId max_node = 0;
  EdgeId max_edge = 0;
  std::optional<PageId> last_live;
  const std::uint64_t count = pager_->page_count();
  if (count > std::uint64_t(UINT32_MAX) + 1) return GraphError::corruption("page index exceeds u32::MAX");

  // One of each, decoded into again and again: the scan allocates nothing per record.
  Edge edge;
  Node node;
  auto visit = [&](RecordKind kind, ByteSpan payload, const RecordPointer& pointer) -> Status {
    if (kind == RecordKind::Edge) {
      TRY_STATUS(storage::decode_edge_links(payload, edge));
      edges.push_back(StoredEdge{edge.id, edge.source_node_id, edge.target_node_id, pointer});
      max_edge = std::max(max_edge, edge.id);
      return ok_status();
    }
    TRY_STATUS(storage::decode_node_into(payload, node));
    if (nodes->contains(node.id)) {
      return GraphError::corruption("node " + std::to_string(node.id) + " is stored twice (page " +
                                    std::to_string(pointer.page_id) + " slot " +
                                    std::to_string(pointer.slot_index) + ")");
    }
    nodes->insert(node.id, pointer);
    for (const std::string& label : node.labels) insert_ascending(label_index_[label], node.id);
    update_property_indexes_on_node_add(node.id, node);
    max_node = std::max(max_node, node.id);
    return ok_status();
  };
  for (std::uint64_t p = 1; p < count; ++p) {
    const PageId page_id = PageId(p);
    if (skip.count(page_id)) continue;
    TRY_ASSIGN(pager::Page* page, pager_->fetch_page(page_id));
    TRY_ASSIGN(PageSlots seen, for_each_record(page_id, page->data, visit));
    if (seen.live) {
      last_live = page_id;
      if (seen.has_free) pages_with_free_slots_.insert(page_id);
    }
  }

  for (const StoredEdge& edge : edges) {
    if (!edge_index_.insert(edge.id, edge.pointer)) {
      return GraphError::corruption("edge " + std::to_string(edge.id) + " is stored twice (page " +
                                    std::to_string(edge.pointer.page_id) + " slot " +
                                    std::to_string(edge.pointer.slot_index) + ")");
    }
  }
  sync_node_table_limits(nodes->dense_limit());
  // Per node, in record order. The neighbour lists follow the edge-id lists entry by entry, so
  // they are filled here instead of loading every edge a second time.
  auto group = [&](bool by_source) {
    auto& ids = by_source ? outgoing_edge_ids_ : incoming_edge_ids_;
    auto& neighbors = by_source ? outgoing_neighbors_ : incoming_neighbors_;
    auto key = [by_source](const StoredEdge& e) { return by_source ? e.source : e.target; };
    auto other = [by_source](const StoredEdge& e) { return by_source ? e.target : e.source; };
    NodeId max_key = 0;
    for (const StoredEdge& edge : edges) max_key = std::max(max_key, key(edge));
    // A stable sort by node keeps record order (ascending page, then slot) within each node.
    std::vector<StoredEdge> sorted = edges;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const StoredEdge& a, const StoredEdge& b) { return key(a) < key(b); });
    std::vector<std::uint64_t> list;
    std::vector<std::uint64_t> others;
    for (std::size_t begin = 0; begin < sorted.size();) {
      list.clear();
      others.clear();
      std::size_t end = begin;
      for (; end < sorted.size() && key(sorted[end]) == key(sorted[begin]); ++end) {
        list.push_back(sorted[end].id);
        others.push_back(other(sorted[end]));
      }
      ids.assign(key(sorted[begin]), list);
      neighbors.assign(key(sorted[begin]), others);
      begin = end;
    }
  };
  group(true);
  group(false);

  node_index_ = std::move(nodes);
  if (header_.next_edge_id <= max_edge) header_.next_edge_id = max_edge + 1;
  if (header_.next_node_id <= max_node) header_.next_node_id = max_node + 1;
  header_.last_record_page = last_live;
  return ok_status();
}

Status GraphDB::populate_neighbors_cache() {
  // Nodes without an edge-id list keep their neighbour list: only the rebuild leaves one so, in
  // the record order a refill would give it.
  auto fill = [this](const IdLists& lists, IdLists& neighbors, bool outgoing) -> Status {
    std::vector<NodeId> nodes;
    nodes.reserve(lists.size());
    lists.for_each([&](NodeId node, IdListView) { nodes.push_back(node); });
    std::vector<NodeId> others;
    for (NodeId node : nodes) {
      // Loading edges changes neither table, so the list is read in place.
      const IdListView edges = *lists.find(node);
      others.clear();
      for (EdgeId id : edges) {
        TRY_ASSIGN(Edge edge, load_edge(id));
        others.push_back(outgoing ? edge.target_node_id : edge.source_node_id);
      }
      neighbors.assign(node, others);
    }
    return ok_status();
  };
  TRY_STATUS(fill(outgoing_edge_ids_, outgoing_neighbors_, true));
  return fill(incoming_edge_ids_, incoming_neighbors_, false);
}

}  // namespace tandrel::db
