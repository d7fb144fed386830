// Integrity verification: every page of the committed database, its records, the indexes held in
// memory and the adjacency between edges and nodes. Nothing is written and nothing is repaired;
// every problem found becomes a counted line of the report.
//
// The committed state is the file overlaid with the committed images still in the log and, while
// no transaction runs, with the dirty pages of the cache (they are committed too, only not yet
// checkpointed). Judging the file alone would report every recent commit as damage.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "db/core/graphdb.h"
#include "db/core/property_index_persistence.h"
#include "storage/page.h"
#include "storage/ser.h"
#include "util/crc32.h"

namespace tandrel::db {

void IntegrityReport::push_error(std::string text) {
  if (max_errors == 0 || errors.size() < max_errors) errors.push_back(std::move(text));
}

namespace {

using SlotKey = std::pair<PageId, std::uint16_t>;

std::string hex8(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

std::string page_text(PageId p) { return std::to_string(p); }

// Page images of the committed state, read without touching the file, the log or the cache in
// any way that changes them.
class CommittedPages {
 public:
  CommittedPages(GraphDB& db, IntegrityReport& report) : pager_(db.pager()) {
    page_count_ = pager_.page_count();
    // Where each page's last committed image lies in the log; the images are read on demand.
    auto logged = pager_.wal().last_committed_frames();
    if (logged) {
      for (const auto& frame : *logged) logged_[frame.page_id] = frame;
    } else {
      report.record_errors += 1;
      report.push_error("failed to read write-ahead log: " + logged.error().debug());
    }
    const bool in_transaction = db.active_transaction().has_value() || pager_.in_shadow_transaction();
    if (!in_transaction) {
      for (PageId id : pager_.dirty_page_ids()) {
        auto page = pager_.fetch_page(id);  // cached and dirty: no read, no eviction
        if (!page) continue;
        Bytes image((*page)->data.begin(), (*page)->data.end());
        if (!pager::Pager::apply_page_checksum(pager_.checksum_enabled(), pager_.page_size(), id, image)) continue;
        overlay_[id] = std::move(image);
      }
    } else {
      // Pages allocated by the running transaction are not committed: the committed file ends
      // where the file on disk or the log's highest page does.
      std::error_code ec;
      const auto on_disk = std::filesystem::file_size(db.path(), ec);
      std::uint64_t committed = ec ? page_count_ : (on_disk + pager_.page_size() - 1) / pager_.page_size();
      for (const auto& entry : logged_) committed = std::max<std::uint64_t>(committed, std::uint64_t(entry.first) + 1);
      page_count_ = std::min(page_count_, committed);
    }
  }

  std::uint64_t page_count() const { return page_count_; }

  Result<Bytes> read(PageId id) {
    if (auto found = overlay_.find(id); found != overlay_.end()) return found->second;
    if (auto found = logged_.find(id); found != logged_.end()) {
      Bytes image;
      TRY_STATUS(pager_.wal().read_frame_image(found->second, image));
      return image;
    }
    return pager_.load_page_bytes(id);
  }

 private:
  pager::Pager& pager_;
  std::uint64_t page_count_ = 0;
  // Committed images: cached dirty pages (outside a transaction) before the log's.
  std::unordered_map<PageId, Bytes> overlay_;
  std::unordered_map<PageId, pager::CommittedFrame> logged_;
};

// Pages that hold index data rather than records, as named by the committed header.
struct IndexPages {
  std::set<PageId> skip;
  bool chain_read_failed = false;  // a chain page itself could not be read (the scan reports it)
  std::optional<GraphError> chain_fault;
  std::optional<GraphError> chain_content_fault;
};

IndexPages find_index_pages(const storage::Header& header, CommittedPages& pages, std::size_t page_size) {
  IndexPages found;
  if (header.btree_index_page && header.btree_index_size > 0) {
    const std::uint64_t chunk = page_size - 4;
    const std::uint64_t run = (header.btree_index_size + chunk - 1) / chunk;
    for (std::uint64_t i = 0; i < run && *header.btree_index_page + i < pages.page_count(); ++i) {
      found.skip.insert(PageId(*header.btree_index_page + i));
    }
  }
  const auto root = header.property_index_root;
  if (!root || *root == 0) return found;
  Bytes current;
  PageReader read = [&](PageId id) -> Result<ByteSpan> {
    auto image = pages.read(id);
    if (!image) {
      found.chain_read_failed = true;
      return std::move(image).error();
    }
    current = std::move(*image);
    return ByteSpan(current);
  };
  ChainContents links;
  Status walked = PropertyIndexSerializer::read_chain(*root, pages.page_count(), page_size, read, false, links);
  found.skip.insert(links.pages.begin(), links.pages.end());
  if (!walked) {
    if (!found.chain_read_failed) found.chain_fault = walked.error();
    return found;
  }
  ChainContents contents;
  Status gathered = PropertyIndexSerializer::read_chain(*root, pages.page_count(), page_size, read, true, contents);
  if (!gathered) {
    found.chain_content_fault = gathered.error();
  } else if (auto decoded = PropertyIndexSerializer::decode(contents.data); !decoded) {
    found.chain_content_fault = decoded.error();
  }
  return found;
}

bool is_free_shaped(ByteSpan usable) {
  auto zero = [](std::uint8_t b) { return b == 0; };
  return usable.size() >= 8 && std::all_of(usable.begin(), usable.begin() + 4, zero) &&
         std::all_of(usable.begin() + 8, usable.end(), zero);
}

}  // namespace

Result<IntegrityReport> GraphDB::verify_integrity(const IntegrityOptions& options) {
  // The index check compares the indexes in memory with the committed records. While a
  // transaction is open those indexes hold its uncommitted changes, each of which would read
  // as damage; the page, record and adjacency checks judge committed pages alone and still run.
  if (active_transaction_ && !options.checksum_only && options.verify_indexes) {
    return GraphError::invalid_argument(
        "the indexes cannot be compared with the committed records while a transaction is open");
  }
  IntegrityReport report;
  report.max_errors = options.max_errors == 0 ? std::numeric_limits<std::uint64_t>::max() : options.max_errors;
  const bool structure = !options.checksum_only;
  const bool check_indexes = structure && options.verify_indexes;
  const std::size_t page_size = pager_->page_size();

  // Each problem is counted; its line is only built while the report still keeps lines, so a
  // page of garbage with thousands of bad slots costs no more than counting them.
  auto note = [&](std::uint64_t& counter, const auto& text) {
    counter += 1;
    if (report.errors.size() < report.max_errors) report.push_error(text());
  };
  auto record_error = [&](const auto& text) { note(report.record_errors, text); };
  auto index_error = [&](const auto& text) { note(report.index_errors, text); };

  CommittedPages pages(*this, report);
  const std::uint64_t page_count = pages.page_count();

  // Filled once page 0 has been judged: its header if it reads, else the one in memory.
  std::optional<storage::Header> committed_header;
  IndexPages index_pages;
  bool index_pages_known = false;
  auto learn_index_pages = [&] {
    if (index_pages_known || !structure) return;
    index_pages_known = true;
    index_pages = find_index_pages(committed_header ? *committed_header : header_, pages, page_size);
  };

  std::unordered_set<PageId> unreadable;
  std::unordered_map<PageId, PageId> free_shaped;  // page -> its free-list link
  std::unordered_set<NodeId> nodes_seen;
  struct EdgeLinks {
    NodeId source, target;
    EdgeId next_outgoing, next_incoming;
  };
  std::unordered_map<EdgeId, EdgeLinks> edges_seen;
  std::map<NodeId, std::pair<EdgeId, EdgeId>> chain_heads;  // first outgoing, first incoming
  std::map<SlotKey, std::uint64_t> node_at;                 // node id of each node record, when indexes are checked
  std::map<SlotKey, std::uint64_t> edge_at;

  // What each property index should hold according to the records.
  std::unordered_map<std::string, std::vector<std::pair<std::string, PropertyIndex*>>> indexed_keys;
  PropertyIndexes expected;
  if (check_indexes) {
    for (const auto& [pair, index] : property_indexes_) {
      indexed_keys[pair.first].emplace_back(pair.second, &expected[pair]);
    }
  }

  for (std::uint64_t p64 = 0; p64 < page_count; ++p64) {
    const PageId p = PageId(p64);
    if (p != 0) learn_index_pages();
    auto loaded = pages.read(p);
    if (!loaded) {
      const GraphError& error = loaded.error();
      unreadable.insert(p);
      if (error.is(ErrorKind::Corruption)) {
        if (error.detail().find("checksum") != std::string::npos) {
          report.checksum_failures += 1;
        } else {
          report.record_errors += 1;
        }
        report.push_error("failed to read page " + page_text(p) + ": " + error.detail());
      } else {
        record_error([&] { return std::string("failed to read page " + page_text(p) + ": " + error.debug()); });
      }
      continue;
    }
    Bytes& page = *loaded;
    report.checked_pages += 1;
    if (page.size() < pager::kChecksumSize) {
      unreadable.insert(p);
      report.checksum_failures += 1;
      report.push_error("page " + page_text(p) + " shorter than checksum trailer (" + std::to_string(page.size()) +
                        " bytes)");
      continue;
    }
    const ByteSpan usable = ByteSpan(page).first(page.size() - pager::kChecksumSize);
    const std::uint32_t stored = get_u32(page, page.size() - pager::kChecksumSize);
    const std::uint32_t computed = crc32(usable);
    // With checksums switched off the writer stores a zero trailer, which is "no checksum", not
    // damage; any other trailer was written by a checksumming writer and must match.
    const bool unchecked = !config_.checksum_enabled && stored == 0;
    if (stored != computed && !unchecked) {
      unreadable.insert(p);
      report.checksum_failures += 1;
      report.push_error("page " + page_text(p) + " checksum mismatch (stored=0x" + hex8(stored) + ", computed=0x" +
                        hex8(computed) + ")");
      continue;
    }
    if (!structure) continue;

    if (p == 0) {
      auto header = storage::Header::read(usable);
      if (!header) {
        record_error([&] { return std::string("header page corrupt: " + header.error().debug()); });
      } else if (!*header) {
        record_error([&] { return std::string("header page missing magic"); });
      } else {
        committed_header = **header;
      }
      continue;
    }
    if (index_pages.skip.count(p) != 0) continue;
    if (usable.size() < storage::kRecordPageHeaderSize) {
      record_error([&] {
        return std::string("page " + page_text(p) +
                           " malformed: " + GraphError::corruption("page smaller than header size").debug());
      });
      continue;
    }
    if (is_free_shaped(usable)) free_shaped.emplace(p, get_u32(usable, 4));

    auto view = storage::RecordPage::from_bytes(page);
    if (!view) {
      record_error([&] { return std::string("page " + page_text(p) + " malformed: " + view.error().debug()); });
      continue;
    }
    const std::uint16_t count = get_u16(usable, 0);
    for (std::uint32_t s32 = 0; s32 < count; ++s32) {
      const std::uint16_t s = std::uint16_t(s32);
      auto where = [&] { return "page " + page_text(p) + " slot " + std::to_string(s); };
      auto offset = view->record_offset(s);
      if (!offset) {
        record_error([&] { return std::string(where() + " unreadable: " + offset.error().debug()); });
        continue;
      }
      auto bounds = view->record_bounds(*offset);
      if (!bounds) {
        record_error([&] { return std::string(where() + " unreadable: " + bounds.error().debug()); });
        continue;
      }
      const auto [start, end] = *bounds;
      if (end - start < storage::kRecordHeaderSize) {
        record_error([&] { return std::string(where() + " shorter than record header"); });
        continue;
      }
      const ByteSpan area = usable.subspan(start, end - start);
      auto header = storage::RecordHeader::from_bytes(area.first(storage::kRecordHeaderSize));
      if (!header) {
        record_error([&] { return std::string(where() + " header corrupt: " + header.error().debug()); });
        continue;
      }
      if (header->kind == storage::RecordKind::Free) continue;
      if (header->payload_length > area.size() - storage::kRecordHeaderSize) {
        record_error([&] { return std::string(where() + " payload exceeds slot bounds"); });
        continue;
      }
      const ByteSpan payload = area.subspan(storage::kRecordHeaderSize, header->payload_length);
      if (header->kind == storage::RecordKind::Edge) {
        auto edge = storage::deserialize_edge(payload);
        if (!edge) {
          record_error([&] { return std::string(where() + " edge payload corrupt: " + edge.error().debug()); });
          continue;
        }
        const EdgeLinks links{edge->source_node_id, edge->target_node_id, edge->next_outgoing_edge_id,
                              edge->next_incoming_edge_id};
        if (!edges_seen.emplace(edge->id, links).second) {
          record_error(
              [&] { return std::string("duplicate edge id " + std::to_string(edge->id) + " detected on " + where()); });
        }
        if (check_indexes) edge_at[{p, s}] = edge->id;
      } else {
        auto node = storage::deserialize_node(payload);
        if (!node) {
          record_error([&] { return std::string(where() + " node payload corrupt: " + node.error().debug()); });
          continue;
        }
        const bool first_sight = nodes_seen.insert(node->id).second;
        if (first_sight) {
          chain_heads[node->id] = {node->first_outgoing_edge_id, node->first_incoming_edge_id};
        } else {
          record_error(
              [&] { return std::string("duplicate node id " + std::to_string(node->id) + " detected on " + where()); });
        }
        if (check_indexes) {
          node_at[{p, s}] = node->id;
          if (first_sight && !indexed_keys.empty()) {
            for (const auto& label : node->labels) {
              auto keyed = indexed_keys.find(label);
              if (keyed == indexed_keys.end()) continue;
              for (const auto& [key, index] : keyed->second) {
                auto property = node->properties.find(key);
                if (property == node->properties.end()) continue;
                if (auto value = IndexableValue::from_property(property->second)) {
                  insert_ascending((*index)[*value], node->id);
                }
              }
            }
          }
        }
      }
    }
  }

  if (structure) {
    learn_index_pages();
    const storage::Header& header = committed_header ? *committed_header : header_;
    if (index_pages.chain_fault)
      record_error([&] { return std::string("property index chain unreadable: " + index_pages.chain_fault->debug()); });
    if (index_pages.chain_content_fault) {
      record_error(
          [&] { return std::string("property index chain corrupt: " + index_pages.chain_content_fault->debug()); });
    }
    if (header.last_record_page && *header.last_record_page >= page_count) {
      record_error([&] {
        return std::string("header last record page " + page_text(*header.last_record_page) +
                           " lies past the end of the file");
      });
    }
    if (header.btree_index_page && header.btree_index_size > 0) {
      const std::uint64_t chunk = page_size - 4;
      const std::uint64_t end = *header.btree_index_page + (header.btree_index_size + chunk - 1) / chunk;
      if (end > page_count) {
        record_error([&] {
          return std::string("header node index pages " + page_text(*header.btree_index_page) + " to " +
                             std::to_string(end - 1) + " run past the end of the file");
        });
      }
    }
    // The free-page list: every link must name an existing free page, each page once.
    std::unordered_set<PageId> on_list;
    for (std::optional<PageId> next = header.free_page_head; next && *next != 0;) {
      const PageId p = *next;
      if (p >= page_count) {
        record_error(
            [&] { return std::string("free-page list links to page " + page_text(p) + " past the end of the file"); });
        break;
      }
      if (!on_list.insert(p).second) {
        record_error([&] { return std::string("free-page list repeats page " + page_text(p)); });
        break;
      }
      if (unreadable.count(p) != 0) break;  // already reported by the page scan
      auto link = free_shaped.find(p);
      if (link == free_shaped.end()) {
        record_error(
            [&] { return std::string("free-page list links to page " + page_text(p) + " which is not a free page"); });
        break;
      }
      next = link->second;
    }
  }

  if (check_indexes) {
    auto slot_text = [](PageId page, std::uint16_t slot) {
      return "page " + page_text(page) + " slot " + std::to_string(slot);
    };
    // An index entry must point to a record of its own kind that holds its id.
    auto check_entries = [&](const char* kind, const auto& entries, const std::map<SlotKey, std::uint64_t>& at) {
      for (const auto& entry : entries) {
        const auto& id = entry.first;
        const auto& pointer = entry.second;
        auto found = at.find({pointer.page_id, pointer.slot_index});
        if (found == at.end()) {
          index_error([&] {
            return std::string(kind) + " index entry " + std::to_string(id) + " points to missing " +
                   slot_text(pointer.page_id, pointer.slot_index);
          });
        } else if (found->second != id) {
          index_error([&] {
            return std::string(kind) + " index entry " + std::to_string(id) + " points to " +
                   slot_text(pointer.page_id, pointer.slot_index) + " which holds " + kind + " " +
                   std::to_string(found->second);
          });
        }
      }
    };
    check_entries("node", node_index_->iter(), node_at);
    for (const auto& entry : node_at) {
      const auto& slot = entry.first;
      const auto& id = entry.second;
      if (!node_index_->contains(id)) {
        index_error([&] {
          return "node " + std::to_string(id) + " stored at " + slot_text(slot.first, slot.second) +
                 " missing from node index";
        });
      }
    }
    std::map<EdgeId, RecordPointer> edges;
    edge_index_.for_each([&](EdgeId id, const RecordPointer& pointer) { edges.emplace(id, pointer); });
    check_entries("edge", edges, edge_at);
    for (const auto& entry : edge_at) {
      const auto& slot = entry.first;
      const auto& id = entry.second;
      if (!edge_index_.contains(id)) {
        index_error([&] {
          return "edge " + std::to_string(id) + " stored at " + slot_text(slot.first, slot.second) +
                 " missing from edge index";
        });
      }
    }

    // Every property index against what the records say it should hold, in a fixed order.
    std::map<PropertyIndexKey, const PropertyIndex*> actual;
    for (const auto& [pair, index] : property_indexes_) actual.emplace(pair, &index);
    for (const auto& entry : actual) {
      const auto& pair = entry.first;
      const auto& index = entry.second;
      const PropertyIndex& want = expected[pair];
      auto name = [&] { return "property index (" + pair.first + ", " + pair.second + ")"; };
      for (const auto& [value, ids] : want) {
        auto held = index->find(value);
        for (NodeId id : ids) {
          if (held == index->end() || held->second.count(id) == 0) {
            index_error([&] { return name() + " lacks node " + std::to_string(id); });
          }
        }
      }
      for (const auto& [value, ids] : *index) {
        auto should = want.find(value);
        for (NodeId id : ids) {
          if (should == want.end() || should->second.count(id) == 0) {
            index_error(
                [&] { return name() + " holds node " + std::to_string(id) + " under a value it does not have"; });
          }
        }
      }
    }
  }

  if (structure && options.verify_adjacency) {
    auto adjacency_error = [&](const auto& text) { note(report.adjacency_errors, text); };
    // A chain link must name a stored edge of the same chain: one that leaves the same source
    // (outgoing) or enters the same target (incoming).
    auto check_link = [&](const char* from, std::uint64_t from_id, EdgeId link, NodeId owner, bool outgoing) {
      if (link == 0) return;
      auto head = [&] {
        return std::string(from) + " " + std::to_string(from_id) + (outgoing ? " outgoing" : " incoming") +
               " link names ";
      };
      auto target = edges_seen.find(link);
      if (target == edges_seen.end()) {
        adjacency_error([&] { return head() + "missing edge " + std::to_string(link); });
        return;
      }
      const NodeId end = outgoing ? target->second.source : target->second.target;
      if (end != owner) {
        adjacency_error([&] {
          return head() + "edge " + std::to_string(link) + (outgoing ? " which leaves node " : " which enters node ") +
                 std::to_string(end) + " instead of node " + std::to_string(owner);
        });
      }
    };
    const std::map<EdgeId, EdgeLinks> ordered(edges_seen.begin(), edges_seen.end());
    for (const auto& entry : ordered) {
      const auto& id = entry.first;
      const auto& links = entry.second;
      if (nodes_seen.count(links.source) == 0) {
        adjacency_error([&] {
          return "edge " + std::to_string(id) + " references missing source node " + std::to_string(links.source);
        });
      }
      if (nodes_seen.count(links.target) == 0) {
        adjacency_error([&] {
          return "edge " + std::to_string(id) + " references missing target node " + std::to_string(links.target);
        });
      }
    }
    for (const auto& [id, links] : ordered) {
      check_link("edge", id, links.next_outgoing, links.source, true);
      check_link("edge", id, links.next_incoming, links.target, false);
    }
    for (const auto& [id, heads] : chain_heads) {
      check_link("node", id, heads.first, id, true);
      check_link("node", id, heads.second, id, false);
    }
  }
  return report;
}

}  // namespace tandrel::db
