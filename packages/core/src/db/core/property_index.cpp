// Property indexes: lookup, maintenance hooks, their persistence step and the calls that create
// and drop them.
//
// The set of indexed (label, key) pairs is durable state: every change to it is written into the
// page chain at once (inside the running transaction, or committed on its own outside one), so the
// chain named by the header always holds the current set. The contents of an index are never
// trusted from the chain: every rebuild and every load refills them from the node records.

#include <algorithm>
#include <string>
#include <vector>

#include "db/core/graphdb.h"
#include "db/core/property_index_persistence.h"
#include "util/log.h"

namespace tandrel::db {

namespace {

PropertyIndexKey make_key(std::string_view label, std::string_view key) {
  return {std::string(label), std::string(key)};
}

// Refills every index of `indexes` from the stored nodes of its label, read straight from their
// records (neither the node cache nor the lookup counters are touched).
Status fill_from_records(GraphDB& db, PropertyIndexes& indexes) {
  std::map<std::string, std::vector<std::pair<const std::string*, PropertyIndex*>>> by_label;
  for (auto& [pair, index] : indexes) {
    index.clear();
    by_label[pair.first].emplace_back(&pair.second, &index);
  }
  for (const auto& [label, keyed] : by_label) {
    auto ids = db.label_index().find(label);
    if (ids == db.label_index().end()) continue;
    for (NodeId id : ids->second) {
      auto pointer = db.node_index().get(id);
      if (!pointer) continue;
      TRY_ASSIGN(Node node, db.read_node_at(*pointer));
      for (const auto& [key, index] : keyed) {
        auto property = node.properties.find(*key);
        if (property == node.properties.end()) continue;
        if (auto value = IndexableValue::from_property(property->second)) insert_ascending((*index)[*value], id);
      }
    }
  }
  return ok_status();
}

// The pairs of the chain the header names, or nothing when there is no chain or it cannot be
// read (the caller then keeps the pairs it has).
std::optional<std::vector<PropertyIndexKey>> durable_pairs(GraphDB& db) {
  const auto root = db.header().property_index_root;
  if (!root || *root == 0) return std::vector<PropertyIndexKey>{};
  pager::Pager& pager = db.pager();
  ChainContents chain;
  if (!PropertyIndexSerializer::read_chain(*root, pager.page_count(), pager.page_size(), cache_reader(pager), true,
                                           chain)) {
    return std::nullopt;
  }
  auto decoded = PropertyIndexSerializer::decode_pairs(chain.data);
  if (!decoded) return std::nullopt;
  std::vector<PropertyIndexKey> pairs;
  for (auto& entry : *decoded) pairs.push_back(entry.first);
  return pairs;
}

// A page of the free-page list: all zero but for its link at offset 4 (and the trailer).
bool is_free_page(ByteSpan page) {
  if (page.size() < 8 + pager::kChecksumSize) return false;
  const ByteSpan usable = page.first(page.size() - pager::kChecksumSize);
  auto zero = [](std::uint8_t b) { return b == 0; };
  return std::all_of(usable.begin(), usable.begin() + 4, zero) && std::all_of(usable.begin() + 8, usable.end(), zero);
}

// The pages of the chain the header names, to be freed once a new chain replaces it. Left in
// place, they would be read as record pages by the next rebuild, so even a damaged chain is
// freed, but only up to the first page that is plainly not a chain page (a damaged link must not
// free the header, node-index pages, live records or pages already on the free-page list).
std::set<PageId> old_chain_pages_to_free(GraphDB& db) {
  std::set<PageId> pages;
  const auto root = db.header().property_index_root;
  if (!root || *root == 0) return pages;
  pager::Pager& pager = db.pager();
  // A walk that fails still yields the pages it visited before the fault.
  const std::vector<PageId> chain = PropertyIndexSerializer::walkable_pages(pager, *root);
  // Pages holding a stored record, one bit per page: a checkpoint marks every record's page.
  std::vector<bool> live(std::size_t(pager.page_count()), false);
  auto mark = [&](PageId page) {
    if (page < live.size()) live[page] = true;
  };
  for (const auto& [id, pointer] : db.node_index().iter()) mark(pointer.page_id);
  db.edge_index().for_each([&](EdgeId, const RecordPointer& pointer) { mark(pointer.page_id); });
  const auto& header = db.header();
  const std::uint64_t chunk = pager.page_size() - pager::kChecksumSize;
  const std::uint64_t run_start = header.btree_index_page.value_or(0);
  const std::uint64_t run_end = run_start + (header.btree_index_size + chunk - 1) / chunk;
  for (PageId page : chain) {
    if (page == 0 || (page >= run_start && page < run_end) || (page < live.size() && live[page])) break;
    auto fetched = pager.fetch_page(page);
    if (!fetched || is_free_page((*fetched)->data)) break;
    pages.insert(page);
  }
  return pages;
}

}  // namespace

Result<std::vector<NodeId>> GraphDB::find_nodes_by_property(std::string_view label, std::string_view key,
                                                            const PropertyValue& value) {
  const auto indexable = IndexableValue::from_property(value);
  if (indexable) {
    auto index = property_indexes_.find(PropertyIndexKeyView(label, key));
    if (index != property_indexes_.end()) {
      metrics_.property_index_hits += 1;
      auto entry = index->second.find(*indexable);
      if (entry == index->second.end()) return std::vector<NodeId>{};
      return entry->second.to_vector();
    }
  }
  metrics_.property_index_misses += 1;
  auto labelled = label_index_.find(std::string(label));
  if (labelled == label_index_.end()) return std::vector<NodeId>{};
  const std::vector<NodeId> candidates = labelled->second.to_vector();
  std::vector<NodeId> found;
  for (NodeId id : candidates) {
    TRY_ASSIGN(auto node, get_node(id));
    if (!node) continue;
    auto property = node->properties.find(std::string(key));
    if (property != node->properties.end() && property->second == value) found.push_back(id);
  }
  return found;
}

void GraphDB::update_property_index_on_add(NodeId node, std::string_view label, std::string_view key,
                                           const PropertyValue& value) {
  if (property_indexes_.empty()) return;
  auto index = property_indexes_.find(PropertyIndexKeyView(label, key));
  if (index == property_indexes_.end()) return;
  if (auto indexable = IndexableValue::from_property(value)) insert_ascending(index->second[*indexable], node);
}

void GraphDB::update_property_index_on_remove(NodeId node, std::string_view label, std::string_view key,
                                              const PropertyValue& value) {
  if (property_indexes_.empty()) return;
  auto index = property_indexes_.find(PropertyIndexKeyView(label, key));
  if (index == property_indexes_.end()) return;
  auto indexable = IndexableValue::from_property(value);
  if (!indexable) return;
  auto entry = index->second.find(*indexable);
  if (entry == index->second.end()) return;
  entry->second.erase(node);
  if (entry->second.empty()) index->second.erase(entry);
}

void GraphDB::update_property_indexes_on_node_add(NodeId node, const Node& stored) {
  if (property_indexes_.empty()) return;
  for (const auto& label : stored.labels) {
    for (const auto& [key, value] : stored.properties) update_property_index_on_add(node, label, key, value);
  }
}

void GraphDB::reset_property_index_pairs() {
  // After a rollback the header names the chain of the restored state, which brings back the
  // pairs that the rolled-back transaction created or dropped.
  if (auto pairs = durable_pairs(*this)) {
    PropertyIndexes fresh;
    for (auto& pair : *pairs) fresh[std::move(pair)];
    property_indexes_ = std::move(fresh);
    return;
  }
  for (auto& entry : property_indexes_) entry.second.clear();
}

const std::vector<PageId>* GraphDB::chain_to_rewrite() {
  const auto root = header_.property_index_root;
  if (own_chain_.empty() || !root || *root != own_chain_.front()) return nullptr;
  // The links are followed again (a page fetch each, no decoding): only a chain that is still
  // exactly the one written last may be written over.
  if (PropertyIndexSerializer::walkable_pages(*pager_, *root) != own_chain_) return nullptr;
  return &own_chain_;
}

Status GraphDB::persist_property_indexes() {
  // The new chain takes pages from the free-page list first (which the previous chain's pages
  // join below), so repeated checkpoints do not grow the file. A list page that is not all zero
  // but for its link is never taken: a damaged link must not hand out a live page.
  auto take_page = [this]() -> Result<PageId> {
    const auto head = header_.free_page_head;
    if (head && *head != 0 && *head < pager_->page_count()) {
      TRY_ASSIGN(pager::Page * page, pager_->fetch_page(*head));
      if (is_free_page(page->data)) {
        const PageId next = get_u32(page->data, 4);
        header_.free_page_head = next == 0 ? std::nullopt : std::optional<PageId>(next);
        return *head;
      }
    }
    return pager_->allocate_page();
  };
  SerializedIndexes written;
  const std::vector<PageId>* own = property_indexes_.empty() ? nullptr : chain_to_rewrite();
  if (own) {
    // Rewritten in place: the log makes the checkpoint's pages one unit, so the chain is never
    // seen half old, half new, and pages that kept their bytes are neither logged nor written.
    TRY_ASSIGN(written, PropertyIndexSerializer::serialize_indexes(*pager_, property_indexes_, take_page, *own));
    for (PageId page : written.written) record_page_write(page);
    for (PageId page : written.unused) TRY_STATUS(push_free_page(page));
  } else {
    const std::set<PageId> old_chain = old_chain_pages_to_free(*this);
    TRY_ASSIGN(written, PropertyIndexSerializer::serialize_indexes(*pager_, property_indexes_, take_page));
    for (PageId page : written.pages) record_page_write(page);
    for (PageId page : old_chain) {
      if (std::find(written.pages.begin(), written.pages.end(), page) != written.pages.end()) continue;
      TRY_STATUS(push_free_page(page));
    }
  }
  own_chain_ = written.pages;
  if (written.first_page != 0) {
    header_.property_index_root = written.first_page;
    header_.property_index_count = written.count;
    header_.property_index_version = 1;
    log::emit(log::Level::Info, log::kTargetIndex, "Persisted property indexes",
              {{"root_page", written.first_page}, {"count", written.count}});
  } else {
    header_.property_index_root.reset();
    header_.property_index_count = 0;
  }
  return ok_status();
}

bool GraphDB::load_property_indexes() {
  const auto root = header_.property_index_root;
  if (!root || *root == 0) return false;
  // The stored contents are as of the last checkpoint; only the pairs are taken from them.
  auto loaded = PropertyIndexSerializer::deserialize_indexes(*pager_, *root, false);
  if (loaded) {
    Status filled = fill_from_records(*this, *loaded);
    if (!filled) loaded = std::move(filled).error();
  }
  if (!loaded) {
    log::emit(log::Level::Warn, log::kTargetIndex, "Failed to load property indexes, will rebuild",
              {{"error", loaded.error().display()}});
    return false;
  }
  property_indexes_ = std::move(*loaded);
  log::emit(log::Level::Info, log::kTargetIndex, "Loaded property indexes from disk",
            {{"count", property_indexes_.size()}});
  return true;
}

namespace {

Status check_index_names(std::string_view label, std::string_view key) {
  auto bytes = [](std::string_view text) {
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // The chain stores both as UTF-8 and refuses anything else when read back.
  if (!is_valid_utf8(bytes(label))) return GraphError::invalid_argument("property index label is not valid UTF-8");
  if (!is_valid_utf8(bytes(key))) return GraphError::invalid_argument("property index key is not valid UTF-8");
  return ok_status();
}

}  // namespace

// Inside a transaction the new set travels with it (committed or rolled back together); outside
// one it commits on its own, through the log like any other write: a checkpoint would also copy
// every page the log holds into the file, which after a large load is most of the database.
Status GraphDB::persist_index_set() {
  if (active_transaction_) return persist_property_indexes();
  return run_self_commit([this]() -> Result<bool> {
    TRY_STATUS(persist_property_indexes());
    return true;
  });
}

Status GraphDB::create_property_index(std::string_view label, std::string_view key) {
  TRY_STATUS(check_index_names(label, key));
  TRY_STATUS(check_writable());
  PropertyIndexKey pair = make_key(label, key);
  if (property_indexes_.count(pair) != 0) return ok_status();

  PropertyIndexes single;
  single[pair];
  TRY_STATUS(fill_from_records(*this, single));
  property_indexes_.insert(std::move(*single.begin()));
  Status durable = persist_index_set();
  if (!durable) property_indexes_.erase(pair);
  return durable;
}

Status GraphDB::drop_property_index(std::string_view label, std::string_view key) {
  TRY_STATUS(check_writable());
  auto found = property_indexes_.find(PropertyIndexKeyView(label, key));
  if (found == property_indexes_.end()) return GraphError::not_found("property index");
  auto removed = std::move(*found);
  property_indexes_.erase(found);
  Status durable = persist_index_set();
  if (!durable) property_indexes_.insert(std::move(removed));
  return durable;
}

std::vector<PropertyIndexKey> GraphDB::list_property_indexes() const {
  std::vector<PropertyIndexKey> pairs;
  pairs.reserve(property_indexes_.size());
  for (const auto& entry : property_indexes_) pairs.push_back(entry.first);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace tandrel::db
