#pragma once
// Least-recently-used map whose insertion hands back the entry it evicted, so the owner decides
// what becomes of it (the page cache writes dirty pages back).
//
// Entries live in slots that are reused once freed, linked in recency order by slot number,
// and found through an open-addressing table of (key, slot) pairs: a cache that is full and
// turning over (every insert evicting one entry) allocates nothing per insert and touches a
// few contiguous cells per lookup instead of chasing list and hash nodes. The recency links
// are kept apart from the entries in one dense array, so reordering reads no entry. Entries
// sit in fixed-capacity chunks, which never move an element when more are added, so a pointer
// to a value stays valid until that entry is erased or evicted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "util/huge_pages.h"
#include "util/prefetch.h"

namespace tandrel {

template <class K, class V, class Hash = std::hash<K>>
class LruMap {
 public:
  using Entry = std::pair<K, V>;

  // Cells for a filled map are made up front so filling it never rehashes; a very large
  // capacity is left to grow on demand rather than claim its memory at once.
  explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    rehash(cells_for(capacity_ < kMaxReserve ? capacity_ : kMaxReserve));
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  bool contains(const K& key) const { return find_cell(key) != kNone; }
  bool full() const { return size_ >= capacity_; }
  // Entries erased, evicted or replaced so far: a value pointer taken at one count stays valid,
  // and names the same key's entry, while the count holds.
  std::uint64_t drops() const { return drops_; }

  // Lookup that makes the entry the most recently used.
  V* get(const K& key) {
    const std::size_t cell = find_cell(key);
    if (cell == kNone) return nullptr;
    const std::uint32_t s = cells_[cell].slot;
    move_to_front(s);
    return &entries_[s].second;
  }
  // Lookup that leaves recency unchanged.
  V* peek(const K& key) {
    const std::size_t cell = find_cell(key);
    return cell == kNone ? nullptr : &entries_[cells_[cell].slot].second;
  }
  const V* peek(const K& key) const {
    const std::size_t cell = find_cell(key);
    return cell == kNone ? nullptr : &entries_[cells_[cell].slot].second;
  }

  // Inserts or replaces as most recently used; returns the entry evicted to make room, if any.
  std::optional<Entry> insert(K key, V value) {
    if (const std::size_t cell = find_cell(key); cell != kNone) {
      const std::uint32_t s = cells_[cell].slot;
      entries_[s].second = std::move(value);
      ++drops_;
      move_to_front(s);
      return std::nullopt;
    }
    std::optional<Entry> evicted;
    if (size_ >= capacity_) evicted = pop_lru();
    if ((size_ + 1) * 2 > cells_.size()) rehash(cells_.size() * 2);
    std::uint32_t s;
    if (free_ != kNil) {
      s = free_;
      free_ = links_[s].next;
      entries_[s].first = std::move(key);
      entries_[s].second = std::move(value);
    } else {
      s = std::uint32_t(entries_.size());
      entries_.emplace_back(std::move(key), std::move(value));
      links_.push_back(Link{kNil, kNil});
    }
    link_front(s);
    place(hash_of(entries_[s].first), s);
    ++size_;
    return evicted;
  }

  // Makes `key` the most recently used entry and returns its value for the caller to
  // overwrite: the present one, or for a new key in a full map the value of the least recently
  // used entry, which is dropped unseen. A cache turning over thus reuses a value's storage (its
  // strings and containers) instead of freeing one value and building another.
  V& insert_recycled(const K& key) {
    std::uint32_t s;
    if (const std::size_t cell = find_cell(key); cell != kNone) {
      s = cells_[cell].slot;
      move_to_front(s);
      ++drops_;  // the caller writes over the value
      return entries_[s].second;
    }
    if (size_ >= capacity_ && tail_ != kNil) {
      s = tail_;
      remove_cell(find_cell(entries_[s].first));
      unlink(s);
      ++drops_;
      entries_[s].first = key;
    } else {
      if ((size_ + 1) * 2 > cells_.size()) rehash(cells_.size() * 2);
      if (free_ != kNil) {
        s = free_;
        free_ = links_[s].next;
        entries_[s].first = key;
      } else {
        s = std::uint32_t(entries_.size());
        entries_.emplace_back(key, V{});
        links_.push_back(Link{kNil, kNil});
      }
      ++size_;
    }
    link_front(s);
    place(hash_of(key), s);
    return entries_[s].second;
  }

  // Starts loading what a lookup of `key` reads first.
  void prefetch_key(const K& key) const {
    if (size_ != 0) prefetch(&cells_[home(hash_of(key))]);
  }
  // Starts loading what inserting `key` into a full map reads: its cell and the entry to evict,
  // whose value is then written over (its start and end, for an entry that spans two lines).
  void prefetch_insert(const K& key) const {
    prefetch(&cells_[home(hash_of(key))]);
    if (tail_ != kNil) {
      const Entry* entry = &entries_[tail_];
      prefetch(entry);
      prefetch(reinterpret_cast<const char*>(entry + 1) - 1);
    }
  }
  // The next step, once that entry has arrived: the cell its eviction empties.
  void prefetch_eviction() const {
    if (size_ >= capacity_ && tail_ != kNil) prefetch(&cells_[home(hash_of(entries_[tail_].first))]);
  }

  // The entry that the next insertion into a full map would evict.
  Entry* lru() { return tail_ == kNil ? nullptr : &entries_[tail_]; }

  std::optional<Entry> pop_lru() {
    if (tail_ == kNil) return std::nullopt;
    const std::uint32_t s = tail_;
    remove_cell(find_cell(entries_[s].first));
    Entry e = std::move(entries_[s]);
    release(s);
    ++drops_;
    return e;
  }

  std::optional<V> erase(const K& key) {
    const std::size_t cell = find_cell(key);
    if (cell == kNone) return std::nullopt;
    const std::uint32_t s = cells_[cell].slot;
    remove_cell(cell);
    V v = std::move(entries_[s].second);
    release(s);
    ++drops_;
    return v;
  }

  void clear() {
    entries_.clear();
    links_.clear();
    for (Cell& c : cells_) c.slot = kNil;
    head_ = tail_ = free_ = kNil;
    size_ = 0;
    ++drops_;
  }

  // Visits entries from most to least recently used.
  template <class F>
  void for_each(F&& f) {
    for (std::uint32_t s = head_; s != kNil; s = links_[s].next) f(entries_[s].first, entries_[s].second);
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::uint32_t s = head_; s != kNil; s = links_[s].next) f(entries_[s].first, entries_[s].second);
  }

 private:
  static constexpr std::size_t kMaxReserve = std::size_t(1) << 18;
  static constexpr std::uint32_t kNil = UINT32_MAX;
  static constexpr std::size_t kNone = SIZE_MAX;

  // Entries by slot number in chunks of an arena: neighbouring slots share memory (a deque of
  // large elements scatters them a few to a block), adding one moves none, and a large cache
  // sits on huge pages.
  class Slots {
   public:
    Slots() = default;
    ~Slots() { clear(); }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    Entry& operator[](std::uint32_t s) { return chunks_[s / kChunk][s % kChunk]; }
    const Entry& operator[](std::uint32_t s) const { return chunks_[s / kChunk][s % kChunk]; }
    std::size_t size() const { return size_; }
    void emplace_back(K key, V value) {
      if (size_ / kChunk == chunks_.size()) {  // not on size_ alone: a throwing move leaves a chunk
        chunks_.reserve(chunks_.size() + 1);
        chunks_.push_back(static_cast<Entry*>(arena_.take(kChunk * sizeof(Entry), alignof(Entry))));
      }
      new (&chunks_.back()[size_ % kChunk]) Entry(std::move(key), std::move(value));
      ++size_;
    }
    void clear() {
      for (std::size_t s = 0; s < size_; ++s) chunks_[s / kChunk][s % kChunk].~Entry();
      chunks_.clear();
      arena_.release();
      size_ = 0;
    }

   private:
    static constexpr std::size_t kChunk = 64;
    HugeArena arena_;
    std::vector<Entry*> chunks_;
    std::size_t size_ = 0;
  };
  struct Link {
    std::uint32_t prev;
    std::uint32_t next;  // also the free-list link of a released slot
  };
  // A cell holds the low 32 bits of its key's mixed hash, which give its home and spare most
  // lookups a visit to an entry whose key differs; the key itself is only in the entry.
  struct Cell {
    std::uint32_t hash = 0;
    std::uint32_t slot = kNil;  // kNil: empty cell
  };

  // A power of two at least twice `entries`, so probes stay short.
  static std::size_t cells_for(std::size_t entries) {
    std::size_t n = 16;
    while (n < entries * 2) n *= 2;
    return n;
  }
  // The key's hash, mixed so that runs of consecutive keys (the ids and page numbers this map
  // caches) scatter: laid side by side they would form one long probe run, and every removal
  // would scan it to its end.
  static std::uint32_t hash_of(const K& key) {
    std::uint64_t h = std::uint64_t(Hash()(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return std::uint32_t(h);
  }
  std::size_t home(std::uint32_t hash) const { return std::size_t(hash) & (cells_.size() - 1); }
  std::size_t find_cell(const K& key) const {
    if (size_ == 0) return kNone;
    const std::uint32_t hash = hash_of(key);
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
      const Cell& c = cells_[i];
      if (c.slot == kNil) return kNone;
      if (c.hash == hash && entries_[c.slot].first == key) return i;
    }
  }
  void place(std::uint32_t hash, std::uint32_t s) {
    const std::size_t mask = cells_.size() - 1;
    std::size_t i = home(hash);
    while (cells_[i].slot != kNil) i = (i + 1) & mask;
    cells_[i] = Cell{hash, s};
  }
  // Empties a cell and shifts later members of its probe run back, so that no lookup stops
  // early at the hole (no tombstones needed).
  void remove_cell(std::size_t hole) {
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t i = (hole + 1) & mask; cells_[i].slot != kNil; i = (i + 1) & mask) {
      const std::size_t h = home(cells_[i].hash);
      // The entry at i may fill the hole when its home does not lie in (hole, i].
      const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
      if (stays) continue;
      cells_[hole] = cells_[i];
      hole = i;
    }
    cells_[hole].slot = kNil;
  }
  void rehash(std::size_t count) {
    HugeVector<Cell> old = std::move(cells_);
    cells_.assign(count, Cell{});
    for (const Cell& c : old) {
      if (c.slot != kNil) place(c.hash, c.slot);
    }
  }

  void unlink(std::uint32_t s) {
    const Link link = links_[s];
    if (link.prev != kNil) links_[link.prev].next = link.next;
    else head_ = link.next;
    if (link.next != kNil) links_[link.next].prev = link.prev;
    else tail_ = link.prev;
  }
  void link_front(std::uint32_t s) {
    links_[s].prev = kNil;
    links_[s].next = head_;
    if (head_ != kNil) links_[head_].prev = s;
    head_ = s;
    if (tail_ == kNil) tail_ = s;
  }
  void move_to_front(std::uint32_t s) {
    if (head_ == s) return;
    unlink(s);
    link_front(s);
  }
  // Unlinks a slot whose cell is gone and puts it on the free list.
  void release(std::uint32_t s) {
    unlink(s);
    links_[s].next = free_;
    free_ = s;
    --size_;
  }

  std::size_t capacity_;
  Slots entries_;
  HugeVector<Link> links_;
  HugeVector<Cell> cells_;
  std::uint32_t head_ = kNil;  // most recently used
  std::uint32_t tail_ = kNil;  // least recently used
  std::uint32_t free_ = kNil;
  std::size_t size_ = 0;
  std::uint64_t drops_ = 0;
};

}  // namespace tandrel
