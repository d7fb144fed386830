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
  run.labels.emplace_back(label);
  return std::uint32_t(run.labels.size() - 1);
}

Status scan_page(PageId page_id, MutableByteSpan bytes, PropertyIndexes& indexes, ScanRun& run, Edge& edge,
                 Node& node) {
  auto visit = [&](RecordKind kind, ByteSpan payload, const RecordPointer& pointer) -> Status {
    if (kind == RecordKind::Edge) {
      TRY_STATUS(storage::decode_edge_links(payload, edge));
      run.edges.push_back(ScannedEdge{edge.id, edge.source_node_id, edge.target_node_id, pointer});
      run.max_edge = std::max(run.max_edge, edge.id);
      return ok_status();
    }
    TRY_STATUS(storage::decode_node_into(payload, node));
    run.nodes.push_back(ScannedNode{node.id, pointer, std::uint32_t(run.node_labels.size()),
                                    std::uint32_t(node.labels.size())});
    for (const std::string& label : node.labels) run.node_labels.push_back(label_position(run, label));
    if (!indexes.empty()) {
      for (const std::string& label : node.labels) {
        for (const auto& [key, value] : node.properties) {
          auto it = indexes.find(PropertyIndexKeyView(label, key));
          if (it == indexes.end()) continue;
          if (auto indexable = IndexableValue::from_property(value)) {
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
    run.last_live = page_id;
    if (seen.has_free) run.pages_with_free_slots.push_back(page_id);
  }
  return ok_status();
}

}  // namespace

void scan_run(const pager::Pager& pager, const std::set<PageId>& skip, const ScanPageReader& read,
              PropertyIndexes& indexes, ScanRun& run) {
  Bytes buffer(pager.page_size(), 0);
  // One of each, decoded into again and again: the scan allocates nothing per record.
  Edge edge;
  Node node;
  for (PageId p = run.first_page; p < run.end_page; ++p) {
    if (skip.count(p)) continue;
    Result<MutableByteSpan> bytes = read(p, buffer);
    Status status = bytes ? scan_page(p, *bytes, indexes, run, edge, node) : Status(std::move(bytes).error());
    if (!status) {
      run.failure = std::move(status).error();
      return;
    }
  }
}

ScanPageReader concurrent_reader(pager::Pager& pager, const std::unordered_map<PageId, Bytes>& cached) {
  const std::uint64_t last_page = pager.page_count() == 0 ? 0 : pager.page_count() - 1;
  return [&pager, &cached, last_page](PageId p, MutableByteSpan buffer) -> Result<MutableByteSpan> {
    if (auto it = cached.find(p); it != cached.end()) {
      std::memcpy(buffer.data(), it->second.data(), buffer.size());
      return buffer;
    }
    // Only the file's last page can be short: the rest of it reads as zeros, as in the cache.
    if (p == last_page) std::fill(buffer.begin(), buffer.end(), 0);
    TRY_STATUS(pager.load_page_into(p, buffer));
    return buffer;
  };
}

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return std::size_t(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tandrel::db
