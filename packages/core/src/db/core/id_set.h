#pragma once
// IdSet: an ordered set of node ids held as a list of sorted chunks. Iterating it walks a few
// contiguous arrays instead of a tree's scattered nodes, and copying it out is one block copy
// per chunk; ids arriving in ascending order (new nodes, records read in id order) append to the
// last chunk. A chunk never grows past kMaxChunk ids, so an insertion or erasure anywhere moves
// at most that many.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "model.h"

namespace tandrel::db {

class IdSet {
 public:
  static constexpr std::size_t kMaxChunk = 1024;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeId;
    using difference_type = std::ptrdiff_t;
    using pointer = const NodeId*;
    using reference = const NodeId&;

    const_iterator() = default;
    reference operator*() const { return (*chunks_)[chunk_][pos_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++pos_ == (*chunks_)[chunk_].size()) {
        ++chunk_;
        pos_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.chunk_ == b.chunk_ && a.pos_ == b.pos_;
    }

   private:
    friend class IdSet;
    const_iterator(const std::vector<std::vector<NodeId>>* chunks, std::size_t chunk, std::size_t pos)
        : chunks_(chunks), chunk_(chunk), pos_(pos) {}
    const std::vector<std::vector<NodeId>>* chunks_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t pos_ = 0;
  };
  using iterator = const_iterator;
  using value_type = NodeId;
  using size_type = std::size_t;

  IdSet() = default;
  IdSet(std::initializer_list<NodeId> ids) {
    for (NodeId id : ids) insert(id);
  }
  template <class It>
  IdSet(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  const_iterator begin() const { return {&chunks_, 0, 0}; }
  const_iterator end() const { return {&chunks_, chunks_.size(), 0}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  bool contains(NodeId id) const {
    const std::size_t c = chunk_for(id);
    if (c == chunks_.size()) return false;
    const auto& chunk = chunks_[c];
    return std::binary_search(chunk.begin(), chunk.end(), id);
  }
  std::size_t count(NodeId id) const { return contains(id) ? 1 : 0; }

  // True when `id` was not held before.
  bool insert(NodeId id) {
    if (chunks_.empty() || chunks_.back().back() < id) {
      // Chunks grow as vectors do, so that the many small sets of a selective index stay small.
      if (chunks_.empty() || chunks_.back().size() >= kMaxChunk) chunks_.emplace_back();
      chunks_.back().push_back(id);
      ++size_;
      return true;
    }
    const std::size_t c = chunk_for(id);  // not the end: id is at most the last id held
    auto& chunk = chunks_[c];
    auto at = std::lower_bound(chunk.begin(), chunk.end(), id);
    if (at != chunk.end() && *at == id) return false;
    chunk.insert(at, id);
    ++size_;
    if (chunk.size() > kMaxChunk) {
      std::vector<NodeId> upper(chunk.begin() + std::ptrdiff_t(chunk.size() / 2), chunk.end());
      chunk.resize(chunk.size() / 2);
      chunks_.insert(chunks_.begin() + std::ptrdiff_t(c + 1), std::move(upper));
    }
    return true;
  }
  // Count of ids removed (0 or 1).
  std::size_t erase(NodeId id) {
    const std::size_t c = chunk_for(id);
    if (c == chunks_.size()) return 0;
    auto& chunk = chunks_[c];
    auto at = std::lower_bound(chunk.begin(), chunk.end(), id);
    if (at == chunk.end() || *at != id) return 0;
    chunk.erase(at);
    --size_;
    if (chunk.empty()) chunks_.erase(chunks_.begin() + std::ptrdiff_t(c));
    return 1;
  }

  // Appends every id, ascending, to `out`.
  void append_to(std::vector<NodeId>& out) const {
    out.reserve(out.size() + size_);
    for (const auto& chunk : chunks_) out.insert(out.end(), chunk.begin(), chunk.end());
  }
  std::vector<NodeId> to_vector() const {
    std::vector<NodeId> out;
    append_to(out);
    return out;
  }

  friend bool operator==(const IdSet& a, const IdSet& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // The first chunk whose last id is at least `id`, or the chunk count when there is none.
  std::size_t chunk_for(NodeId id) const {
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), id,
                               [](const std::vector<NodeId>& chunk, NodeId v) { return chunk.back() < v; });
    return std::size_t(it - chunks_.begin());
  }

  std::vector<std::vector<NodeId>> chunks_;  // each sorted and non-empty, in ascending order
  std::size_t size_ = 0;
};

}  // namespace tandrel::db
