#pragma once
// Least-recently-used map whose insertion hands back the entry it evicted, so the owner decides
// what becomes of it (the page cache writes dirty pages back). Hash lookup + recency list.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tandrel {

template <class K, class V, class Hash = std::hash<K>>
class LruMap {
 public:
  using Entry = std::pair<K, V>;

  // Buckets for a filled map are made up front so filling it never rehashes; a very large
  // capacity is left to grow on demand rather than claim its memory at once.
  explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    map_.reserve(capacity_ < kMaxReserve ? capacity_ : kMaxReserve);
  }

  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return map_.empty(); }
  bool contains(const K& key) const { return map_.count(key) != 0; }
  bool full() const { return map_.size() >= capacity_; }

  // Lookup that makes the entry the most recently used.
  V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // Lookup that leaves recency unchanged.
  V* peek(const K& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second->second;
  }
  const V* peek(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second->second;
  }

  // Inserts or replaces as most recently used; returns the entry evicted to make room, if any.
  std::optional<Entry> insert(K key, V value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return std::nullopt;
    }
    std::optional<Entry> evicted;
    if (map_.size() >= capacity_) evicted = pop_lru();
    order_.emplace_front(std::move(key), std::move(value));
    map_.emplace(order_.front().first, order_.begin());
    return evicted;
  }

  // The entry that the next insertion into a full map would evict.
  Entry* lru() { return order_.empty() ? nullptr : &order_.back(); }

  std::optional<Entry> pop_lru() {
    if (order_.empty()) return std::nullopt;
    Entry e = std::move(order_.back());
    map_.erase(e.first);
    order_.pop_back();
    return e;
  }

  std::optional<V> erase(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second->second);
    order_.erase(it->second);
    map_.erase(it);
    return v;
  }

  void clear() {
    map_.clear();
    order_.clear();
  }

  // Visits entries from most to least recently used.
  template <class F>
  void for_each(F&& f) {
    for (auto& e : order_) f(e.first, e.second);
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& e : order_) f(e.first, e.second);
  }

 private:
  static constexpr std::size_t kMaxReserve = std::size_t(1) << 18;
  std::size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> map_;
};

}  // namespace tandrel
