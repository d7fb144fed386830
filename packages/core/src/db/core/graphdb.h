#pragma once
// GraphDB: one open database file with its log, caches, in-memory indexes, header copy,
// counters and transaction state. Its operations are implemented by unit:
//   graphdb.cpp             open, flush, checkpoint, integrity verification
//   records.cpp             record placement, free pages, record reads, link patches
//   nodes.cpp / edges.cpp   node and edge operations
//   transaction_support.cpp transaction ids, page recording, header write, commit, rollback
//   index.cpp               node-index load/persist, property-index load, rebuild, neighbour caches
//   property_index.cpp      property-index lookup and maintenance
//   property_index_persistence.cpp  the property-index page chain
//   traversal.cpp           neighbourhood walks, BFS and paths
// The query layer (db/query/*) works on a GraphDB through its public operations.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/core/edge_index.h"
#include "db/core/id_lists.h"
#include "db/core/id_set.h"
#include "db/core/node_table.h"
#include "db/group_commit.h"
#include "db/metrics.h"
#include "index/btree.h"
#include "model.h"
#include "pager/pager.h"
#include "storage/header.h"
#include "storage/record.h"
#include "util/lru_map.h"
#include "util/poison_mutex.h"
#include "util/result.h"

namespace tandrel::db {

// (label, property key) of a property index.
using PropertyIndexKey = std::pair<std::string, std::string>;
// Owned and viewed pairs hash and compare alike, so that a lookup copies no text.
using PropertyIndexKeyView = std::pair<std::string_view, std::string_view>;
struct PropertyIndexKeyHash {
  using is_transparent = void;
  std::size_t operator()(const PropertyIndexKeyView& k) const {
    return std::hash<std::string_view>()(k.first) * 31 ^ std::hash<std::string_view>()(k.second);
  }
  std::size_t operator()(const PropertyIndexKey& k) const { return (*this)(PropertyIndexKeyView(k.first, k.second)); }
};
struct PropertyIndexKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.first == b.first && a.second == b.second;
  }
};
using PropertyIndex = std::map<IndexableValue, IdSet>;

// Adds `id` to a set that mostly grows in ascending order (new nodes, records read in id order):
// such an id appends in constant time; any other still lands in its place.
inline void insert_ascending(IdSet& ids, NodeId id) { ids.insert(id); }
using PropertyIndexes = std::unordered_map<PropertyIndexKey, PropertyIndex, PropertyIndexKeyHash, PropertyIndexKeyEqual>;

struct IntegrityOptions {
  bool checksum_only = false;
  bool verify_indexes = true;
  bool verify_adjacency = true;
  std::uint64_t max_errors = 0;  // 0 = no limit
};

struct IntegrityReport {
  std::vector<std::string> errors;
  std::uint64_t checked_pages = 0;
  std::uint64_t checksum_failures = 0;
  std::uint64_t record_errors = 0;
  std::uint64_t index_errors = 0;
  std::uint64_t adjacency_errors = 0;
  std::uint64_t max_errors = 0;

  void push_error(std::string text);
  std::uint64_t total_errors() const {
    return checksum_failures + record_errors + index_errors + adjacency_errors;
  }
};

// A node-cache entry. A node that was only visited holds no copy yet: its record was checked
// when the entry was made and is decoded into `node` when the node is first asked for. Every
// change to a node's record replaces or drops its entry, so that decode sees the record the
// entry was made from.
struct CachedNode {
  // First, beside the cache's key: a visit writes it into the entry it recycles.
  bool decoded = true;
  Node node;
};

class GraphDB {
 public:
  static Result<std::unique_ptr<GraphDB>> open_with_config(const std::string& path, const Config& config);
  ~GraphDB();
  GraphDB(const GraphDB&) = delete;
  GraphDB& operator=(const GraphDB&) = delete;

  // --- database handle (graphdb.cpp) ---
  Status flush();
  Status checkpoint();
  Result<IntegrityReport> verify_integrity(const IntegrityOptions& options);

  // --- nodes (nodes.cpp) ---
  Result<NodeId> add_node(Node node);
  Result<NodeId> add_node_internal(Node node);
  Status delete_node(NodeId id);
  Status delete_node_internal(NodeId id);
  Result<std::optional<Node>> get_node(NodeId id);
  // get_node without the copy: the node as the node cache holds it (null when there is none),
  // valid until the next call into the database object.
  Result<const Node*> get_node_ref(NodeId id);
  // get_node for a caller that needs only to know whether the node exists: the same counting,
  // caching and checks of the record (a damaged one fails as get_node fails), but a record read
  // here is checked in place and decoded only when the node is next asked for.
  Result<bool> visit_node(NodeId id);
  // Hints for a caller about to read many nodes one after another, holding the database
  // exclusively: the first starts loading what a node's lookup reads first (its index entry and
  // node-cache cell), the second, once those have arrived, the start of its record.
  void prefetch_node_lookup(NodeId id) const;
  void prefetch_node_record(NodeId id) const;
  std::vector<NodeId> get_nodes_by_label(std::string_view label);
  std::vector<NodeId> get_nodes_in_range(NodeId start, NodeId end) const;
  std::vector<NodeId> get_nodes_from(NodeId start) const;
  std::vector<NodeId> get_nodes_to(NodeId end) const;
  std::optional<NodeId> get_first_node() const;
  std::optional<NodeId> get_last_node() const;
  std::vector<NodeId> get_first_n_nodes(std::size_t n) const;
  std::vector<NodeId> get_last_n_nodes(std::size_t n) const;
  std::vector<NodeId> get_all_node_ids_ordered() const;
  Status set_node_property(NodeId id, std::string_view key, PropertyValue value);
  Status set_node_property_internal(NodeId id, std::string_view key, PropertyValue value);
  Status remove_node_property(NodeId id, std::string_view key);
  Status remove_node_property_internal(NodeId id, std::string_view key);

  // --- edges (edges.cpp) ---
  Result<EdgeId> add_edge(Edge edge);
  Result<EdgeId> add_edge_internal(Edge edge);
  Status delete_edge(EdgeId id);
  Status delete_edge_internal(EdgeId id);
  Result<std::uint64_t> count_outgoing_edges(NodeId id);
  Result<std::uint64_t> count_incoming_edges(NodeId id);

  // --- bulk node insertion (bulk_nodes.cpp) ---
  // For a caller inserting many nodes inside its open transaction with nothing else in between.
  // add_node_bulk does what add_node_internal does (id, record, node index, labels, property
  // indexes, counters) but leaves the node cache alone; finish_node_bulk, which must run before
  // the transaction commits and before anything reads nodes, puts there what a call-by-call load
  // would have left.
  Status begin_node_bulk();
  // Sets the node's id and chain heads as add_node_internal does; the caller keeps the node.
  Result<NodeId> add_node_bulk(Node& node);
  Status finish_node_bulk();
  // For a transaction about to be rolled back.
  void abandon_node_bulk() { node_bulk_.reset(); }
  bool node_bulk_open() const { return node_bulk_ != nullptr; }

  // --- bulk edge insertion (bulk_edges.cpp) ---
  // For a caller inserting many edges inside its open transaction with nothing else in between.
  // add_edge_bulk gives each edge the id, record, links and edge-id list entries that
  // add_edge_internal would, but keeps the endpoints' chain heads in memory: each node record is
  // read once and patched once, by finish_edge_bulk, which must run before the transaction
  // commits and before anything reads or writes those nodes. The edge cache is filled there too,
  // with the edges a call-by-call load would have left in it.
  Status begin_edge_bulk();
  // Sets the edge's id and links as add_edge_internal does; the caller keeps it.
  Result<EdgeId> add_edge_bulk(Edge& edge);
  // Starts loading what add_edge_bulk of an edge between these nodes reads first.
  void prefetch_edge_bulk(NodeId source, NodeId target) const;
  // Once the index entries have arrived: the records of the nodes the bulk has not met yet.
  void prefetch_edge_bulk_records(NodeId source, NodeId target) const;
  Status finish_edge_bulk();
  // For a transaction about to be rolled back: forgets the heads without writing them.
  void abandon_edge_bulk() { edge_bulk_.reset(); }
  bool edge_bulk_open() const { return edge_bulk_ != nullptr; }
  // Test-only: edge ids per round of gathered edge-id list entries (0 restores the default).
  static void set_edge_bulk_list_window_for_testing(EdgeId ids);

  // --- records (records.cpp) ---
  Result<Edge> load_edge(EdgeId id);
  // The type name of stored edge `id`, read from its record in place (neither the edge cache nor
  // the edge's properties are touched); valid until the next call into the database object.
  Result<std::string_view> peek_edge_type(EdgeId id);
  Result<Node> read_node_at(const RecordPointer& pointer);
  Result<RecordPointer> insert_record(ByteSpan record, std::optional<PageId> preferred_page);
  Status free_record(const RecordPointer& pointer);
  Status push_free_page(PageId page_id);
  Status update_node_pointer(const RecordPointer& pointer, EdgeDirection direction, EdgeId edge_id);
  Status remove_edge_from_node_chain(const RecordPointer& node_pointer, EdgeDirection direction,
                                     EdgeId edge_id, EdgeId replacement);

  // --- transactions (transaction_support.cpp) ---
  Result<TxId> allocate_tx_id();
  Status enter_transaction(TxId tx);
  void record_page_write(PageId page_id) {
    // Inline: every record write reports its page, nearly always one already reported.
    if (recording_ && (page_id >= recent_marks_.size() || !recent_marks_[page_id])) remember_page(page_id);
  }
  std::vector<PageId> take_recent_dirty_pages();
  Status write_header();
  Status commit_to_wal(TxId tx, std::vector<PageId> pages);
  Status rollback_transaction(std::vector<PageId> pages);
  std::optional<TxId> active_transaction() const { return active_transaction_; }
  void clear_active_transaction() { active_transaction_.reset(); }
  // InvalidArgument unless `tx` is the active explicit transaction; the binding calls it before
  // every `_internal` operation so that a finished transaction object cannot write.
  Status require_transaction(TxId tx) const;
  // After a commit whose frames may have reached the log could not be undone, or a failed sync
  // of the group-commit thread, every write is refused until the database is reopened
  // (recovery then settles the log).
  bool writes_refused() const {
    return writes_refused_ || pending_cut_.has_value() || (group_sync_ && group_sync_->failed());
  }
  // GroupCommit mode only (elsewhere a no-op): while deferral is on, a commit returns as soon as
  // its frames are in the log and its sync is queued, keeping the wait for that sync here. The
  // caller, who holds the lock that serialises the engine, takes it and waits after releasing
  // the lock, so that other commits reach the log meanwhile. Waiting on the last one taken
  // suffices: syncs are answered in log order and a failure answers every later request too.
  void set_defer_commit_waits(bool on) { defer_commit_waits_ = on; }
  std::optional<PendingCommit> take_deferred_commit_wait() { return std::exchange(deferred_wait_, std::nullopt); }
  // Empties the recently-written list and switches recording on or off.
  void start_recording();
  void stop_recording();
  bool recording() const { return recording_; }

  // --- node index and rebuild (index.cpp) ---
  Result<bool> load_btree_index();
  Status persist_btree_index();
  Status rebuild_indexes();
  Status populate_neighbors_cache();
  // Test-only: a copy of every structure the rebuild derives, in ordered containers, so that
  // two rebuilds can be compared whole.
  struct DerivedState {
    std::vector<std::pair<NodeId, RecordPointer>> nodes;
    std::map<EdgeId, RecordPointer> edges;
    std::map<std::string, std::vector<NodeId>> labels;
    std::map<PropertyIndexKey, std::map<IndexableValue, std::vector<NodeId>>> property_indexes;
    std::map<NodeId, std::vector<NodeId>> outgoing_neighbors, incoming_neighbors;
    std::map<NodeId, std::vector<EdgeId>> outgoing_edge_ids, incoming_edge_ids;
    std::vector<PageId> pages_with_free_slots;
    NodeId next_node_id = 0;
    EdgeId next_edge_id = 0;
    std::optional<PageId> last_record_page;
    friend bool operator==(const DerivedState&, const DerivedState&) = default;
  };
  DerivedState derived_state_for_testing() const;
  // Test-only: the rebuild on a chosen path. Serial is the one-thread scan that also fills the
  // edge-id lists; Parallel is the open's own, on `threads` threads however small the file.
  enum class RebuildPath { Serial, Parallel };
  Status rebuild_indexes_for_testing(RebuildPath path, std::size_t threads);
  bool load_property_indexes();
  // Pages that hold index data rather than records (node-index run, property-index chain);
  // the rebuild, last-record-page recomputation and integrity check skip them.
  Result<std::set<PageId>> non_record_pages();

  // --- property indexes (property_index.cpp, property_index_persistence.cpp) ---
  Result<std::vector<NodeId>> find_nodes_by_property(std::string_view label, std::string_view key,
                                                     const PropertyValue& value);
  void update_property_index_on_add(NodeId node, std::string_view label, std::string_view key,
                                    const PropertyValue& value);
  void update_property_index_on_remove(NodeId node, std::string_view label, std::string_view key,
                                       const PropertyValue& value);
  // A new node, given as the record just written holds it.
  void update_property_indexes_on_node_add(NodeId node, const Node& stored);
  Status persist_property_indexes();
  // Empties every property index and sets the indexed (label, key) pairs to those of the chain
  // the header names (keeping the present pairs when there is none that reads). The rebuild
  // calls it first and refills the indexes from the node records it decodes, so indexes never
  // stay as of an older checkpoint.
  void reset_property_index_pairs();
  // Beyond the persisted set: indexes created and dropped by callers.
  Status create_property_index(std::string_view label, std::string_view key);
  Status drop_property_index(std::string_view label, std::string_view key);
  std::vector<PropertyIndexKey> list_property_indexes() const;

  // --- neighbourhood traversal, BFS and paths (traversal.cpp) ---
  Result<std::vector<NodeId>> get_neighbors(NodeId id);
  Result<std::vector<NodeId>> get_neighbors_fast(NodeId id);
  Result<std::vector<NodeId>> get_incoming_neighbors(NodeId id);
  Result<std::vector<NodeId>> get_neighbors_two_hops(NodeId id);
  Result<std::vector<NodeId>> get_neighbors_three_hops(NodeId id);
  Result<std::vector<NodeId>> get_neighbors_by_edge_type(NodeId id, const std::vector<std::string>& types,
                                                         EdgeDirection direction);
  Result<std::vector<std::pair<NodeId, Edge>>> get_neighbors_with_edges_by_type(
      NodeId id, const std::vector<std::string>& types, EdgeDirection direction);
  Result<std::vector<std::pair<NodeId, std::uint64_t>>> bfs_traversal(NodeId start, std::uint64_t max_depth);
  Result<std::optional<std::vector<NodeId>>> shortest_path(NodeId start, NodeId end,
                                                           const std::optional<std::vector<std::string>>& types);
  Result<std::vector<std::vector<NodeId>>> find_paths(NodeId start, NodeId end, std::uint64_t min_depth,
                                                      std::uint64_t max_depth,
                                                      const std::optional<std::vector<std::string>>& types);

  // --- read access for the query layer, integrity and the binding ---
  const Config& config() const { return config_; }
  const std::string& path() const { return path_; }
  const storage::Header& header() const { return header_; }
  storage::Header& header_mut() { return header_; }
  PerformanceMetrics& metrics() { return metrics_; }
  const PerformanceMetrics& metrics() const { return metrics_; }
  // The counters as callers see them: in GroupCommit mode `wal_syncs` counts the syncs of the
  // group-commit thread, which the engine does not see happen.
  PerformanceMetrics metrics_snapshot() const;
  const index::BTreeIndex& node_index() const { return *node_index_; }
  const EdgeIndex& edge_index() const { return edge_index_; }
  const std::unordered_map<std::string, IdSet>& label_index() const { return label_index_; }
  const PropertyIndexes& property_indexes() const { return property_indexes_; }
  const IdLists& outgoing_edge_id_lists() const { return outgoing_edge_ids_; }
  const IdLists& incoming_edge_id_lists() const { return incoming_edge_ids_; }
  pager::Pager& pager() { return *pager_; }

  // --- commit guard (transaction_support.cpp) ---
  // Every commit checks that each page changed since its transaction began is in its page list
  // and fails with Corruption naming the page otherwise. On by default in builds defining
  // TANDREL_COMMIT_GUARD; tests switch it on everywhere.
  static void set_commit_guard_for_testing(bool on);
  static bool commit_guard_enabled();
  // Test-only: flips the low bit of byte `offset` of a cached page and marks it dirty without
  // reporting it, so a test can prove that the guard trips.
  Status dirty_page_unreported_for_testing(PageId id, std::size_t offset);

 private:
  // Where a rebuild takes the indexed (label, key) pairs from: the chain the header names
  // (reset_property_index_pairs), or the pairs held now, whose indexes it only empties. The
  // open takes the latter, having just read them from that chain.
  enum class IndexPairs { FromChain, Held };
  Status rebuild_indexes(IndexPairs pairs);
  Status rebuild_indexes_parallel(IndexPairs pairs, std::size_t threads, std::size_t min_run_pages);
  Status rebuild_indexes_serial(IndexPairs pairs);
  void clear_derived_structures(IndexPairs pairs);

  // Adds a page to the transaction's page list unless it is there; the other empties the list.
  void remember_page(PageId page_id);
  void forget_recent_pages();
  GraphDB(std::unique_ptr<pager::Pager> pager, Config config, std::string path, storage::Header header);

  // --- engine internals ---
  // The operation bodies shared by the self-committing and the `_internal` forms.
  Result<NodeId> add_node_impl(Node node);
  // Gives the node the next id and stores its record and index entry; labels and property
  // indexes are the caller's.
  Result<NodeId> place_new_node(Node& node);
  Status delete_node_impl(NodeId id);
  Status set_node_property_impl(NodeId id, std::string_view key, PropertyValue value);
  // False when the node did not have the key (nothing written).
  Result<bool> remove_node_property_impl(NodeId id, std::string_view key);
  Result<EdgeId> add_edge_impl(Edge edge);
  Status delete_edge_impl(EdgeId id);
  // Writes a re-encoded node record: in place when it fits, else placed anew, repointed in the
  // node index and only then the old slot freed.
  Status store_node_record(NodeId id, const RecordPointer& pointer, const Node& node);

  // Refuses writes while an explicit transaction is open or after an undoable commit failure.
  // Not const: a write first retries the cut a failed commit left pending (see pending_cut_).
  Status check_self_commit_allowed(const char* operation);
  Status check_internal_allowed(const char* operation);
  Status check_writable();
  // The log (and, when asked, the database file) still has a name: a commit into a deleted log
  // would be acknowledged and lost at the next crash.
  Status check_files_present(bool database_file_too);
  // Runs `work` as one self-committing unit inside an internal shadow transaction: committed on
  // success, rolled back (pages, header, derived structures) on any failure.
  // `work` returns false when it changed nothing (then nothing is committed).
  Status run_self_commit(const std::function<Result<bool>()>& work);
  // Makes the current set of property indexes durable: in the running transaction, else on its own.
  Status persist_index_set();
  // Shadow-transaction bracket shared by explicit, internal and checkpoint transactions.
  void begin_tracked_transaction(TxId tx);
  void end_tracked_transaction();
  Status rollback_internal(bool rebuild);
  // Reads page 0 back into the in-memory header, keeping the id counters at least as high as
  // they are now (an id handed out once is never handed out again).
  Status reload_header_from_page();
  Status guard_check(const std::vector<PageId>& pages);
  Status log_pages(TxId tx, const std::vector<PageId>& pages);
  Status sync_committed_log(TxId tx);
  // Waits for every queued group-commit sync (a no-op in other modes); fails when one failed.
  Status settle_group_commits();
  Status checkpoint_impl();
  // Runs `checkpoint` with the log truncated by its reset, even where it keeps its space.
  Status with_log_truncated(const std::function<Status()>& checkpoint);
  void run_thresholds_after_commit();

  // Record access with validation of the pointer against the file.
  Result<Node> read_node_checked(NodeId id, const RecordPointer& pointer);
  // The same into an existing node, reusing its storage; on failure `node` must be discarded.
  Status read_node_checked_into(NodeId id, const RecordPointer& pointer, Node& node);
  // Only the two chain heads of node `id`, read from their fixed places in the payload without
  // decoding labels and properties, and where the record starts in its page.
  struct NodeHeads {
    EdgeId outgoing;
    EdgeId incoming;
    std::size_t start;
    // The page the record was read from, valid while the page cache's drop count is `drops`.
    pager::Page* page;
    std::uint64_t drops;
  };
  Result<NodeHeads> read_node_heads(NodeId id, const RecordPointer& pointer);
  // Starts loading the page bytes read_node_heads will read (a hint; the pointer is unchecked).
  void prefetch_node_heads(const RecordPointer& pointer) const;
  // Rewrites one chain head of the node record found by read_node_heads in this same operation:
  // records never move and placing others leaves it alone, so it is not located again, and
  // its page is fetched again only when the page cache has dropped a page since.
  Status patch_node_head(const RecordPointer& pointer, const NodeHeads& heads, EdgeDirection direction,
                         EdgeId edge_id);
  // Header and payload of a record, built in one reused buffer; valid until the next call.
  Result<ByteSpan> node_record(const Node& node);
  Result<ByteSpan> edge_record(const Edge& edge);
  Result<ByteSpan> finish_record(storage::RecordKind kind);
  // The payload of the node record at `pointer`, read in place: nothing when the page or
  // record looks unsound (locate_record then names the fault). Valid until the next pager call.
  Result<std::optional<ByteSpan>> node_payload_in_place(const RecordPointer& pointer);
  // Fills a node-cache entry for a visit: checked in place, or decoded when that cannot vouch
  // for the record.
  Status visit_record(NodeId id, const RecordPointer& pointer, CachedNode& entry);
  // A located record: valid until the next pager call.
  struct RecordSlot {
    pager::Page* page;
    std::size_t start;           // slot area start (the record header)
    std::uint32_t payload_length;
    ByteSpan payload() const { return ByteSpan(page->data).subspan(start + 8, payload_length); }
  };
  Result<RecordSlot> locate_record(const RecordPointer& pointer, storage::RecordKind kind,
                                   const char* wrong_kind);
  // The edge ids of one adjacency chain of `node`, bounded by the number of stored edges.
  Result<std::vector<EdgeId>> collect_chain(NodeId node, EdgeId head, EdgeDirection direction);
  Status recompute_last_record_page();
  Status take_free_list_head(PageId& page);
  Result<std::pair<PageId, std::uint64_t>> node_index_run() const;
  void drop_node_caches(NodeId id);
  // Lets the per-node tables index every id the node index keeps dense.
  void sync_node_table_limits(NodeId limit);

  // A bulk edge insertion's chain heads of every node it touched, read or written per edge and
  // so kept apart from (and smaller than) what the rest of the bulk needs about the node.
  struct BulkHeads {
    EdgeId outgoing = 0;
    EdgeId incoming = 0;
  };
  struct BulkNode {
    RecordPointer pointer{};
    // Whether the chains were empty when first met: an absent edge-id list is then started.
    bool outgoing_was_empty = false;
    bool incoming_was_empty = false;
  };
  struct EdgeBulk {
    NodeTable<BulkHeads> heads;
    NodeTable<BulkNode> nodes;
    EdgeId first_id = 0;
    // The edge-id list entries not yet made, as (node << 32 | id - window_first_id) in edge
    // order: gathered, sorted by node and appended list by list, they fill each list once
    // rather than growing two random ones per edge.
    std::vector<std::uint64_t> outgoing_entries;
    std::vector<std::uint64_t> incoming_entries;
    std::vector<std::uint64_t> scratch;
    EdgeId window_first_id = 0;
    // One bit per node id below the dense limit: met already. A cache-resident answer to which
    // of the two places (the heads, or the index entry and record) an edge coming up will read.
    std::vector<std::uint64_t> met;
    bool was_met(NodeId id) const { return id / 64 < met.size() && (met[id / 64] >> (id % 64) & 1) != 0; }
  };
  // The heads of `id` in the bulk: read from its record when first met.
  Result<BulkHeads*> bulk_heads(NodeId id, const RecordPointer& pointer);
  // Appends the gathered edge-id list entries to their lists, as extend_edge_id_list edge by
  // edge would have.
  void apply_bulk_list_entries();

  std::unique_ptr<EdgeBulk> edge_bulk_;
  struct NodeBulk {
    NodeId first_id = 0;
    std::string last_label;
    IdSet* last_set = nullptr;
  };
  std::unique_ptr<NodeBulk> node_bulk_;
  std::unique_ptr<pager::Pager> pager_;
  std::optional<TxId> active_transaction_;
  Config config_;
  std::string path_;
  std::vector<PageId> recent_pages_;
  // Which pages recent_pages_ holds, one flag per page id.
  std::vector<bool> recent_marks_;
  PerformanceMetrics metrics_;
  storage::Header header_;  // page_size is not used: the pager's page size is the authority
  std::shared_ptr<index::BTreeIndex> node_index_;
  EdgeIndex edge_index_;
  std::unordered_map<std::string, IdSet> label_index_;
  PropertyIndexes property_indexes_;
  // The pages of the chain the last persisting step wrote, in chain order: while the header
  // still names that chain, the next step rewrites it in place. A rollback forgets it, as it may
  // bring back another chain.
  std::vector<PageId> own_chain_;
  // own_chain_ when it is still the chain the header names, page for page; else null.
  const std::vector<PageId>* chain_to_rewrite();
  LruMap<NodeId, CachedNode> node_cache_;
  LruMap<EdgeId, Edge> edge_cache_;
  // Derived per-node lists. An edge-id list, when present, holds exactly the ids of that chain.
  IdLists outgoing_edge_ids_;
  IdLists incoming_edge_ids_;
  IdLists outgoing_neighbors_;
  IdLists incoming_neighbors_;
  // Adds the new edge `id` to `node`'s list in `lists`, whose chain head was `old_head` before it.
  // A present list holds the whole chain. An absent one is only started when the chain was
  // empty; otherwise it is rebuilt from the chain when next asked for.
  static void extend_edge_id_list(IdLists& lists, NodeId node, EdgeId old_head, EdgeId id) {
    if (!lists.append_if_present(node, id) && old_head == 0) lists.append(node, id);
  }
  TxId next_tx_id_ = 1;
  std::uint64_t commits_since_sync_ = 0;
  std::uint64_t commits_since_checkpoint_ = 0;
  std::shared_ptr<PoisonMutex<std::shared_ptr<GroupCommitState>>> group_commit_;
  // The group-commit thread's sync count and failure, readable without the slot's lock.
  std::shared_ptr<const SyncRecord> group_sync_;
  bool defer_commit_waits_ = false;
  std::optional<PendingCommit> deferred_wait_;
  std::set<PageId> pages_with_free_slots_;
  bool recording_ = false;
  Bytes record_scratch_;

  bool writes_refused_ = false;
  // Where a failed commit's frames must be cut off the log when that cut failed too (a read-only
  // or full file system): every later write retries it first and, while it fails, reports its
  // error, so the cause is seen instead of a corruption that is not there.
  struct PendingCut {
    std::uint64_t length;
    std::uint32_t next_frame;
  };
  std::optional<PendingCut> pending_cut_;
  // Log position when the current commit started appending, for cutting a failed commit back.
  std::uint64_t wal_mark_length_ = 0;
  std::uint32_t wal_mark_frame_ = 1;
  // Commit guard: the image of every page that was already dirty when the transaction began
  // (slot i of `guard_images_` belongs to the page mapped to i), kept in one reused buffer.
  std::unordered_map<PageId, std::size_t> guard_dirty_at_begin_;
  Bytes guard_images_;
  bool guard_armed_ = false;
};

}  // namespace tandrel::db
