#include "util/lru_map.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tandrel {
namespace {

// The plainest LRU there is: a list in recency order, searched linearly.
class ReferenceLru {
 public:
  explicit ReferenceLru(std::size_t capacity) : capacity_(capacity) {}
  std::string* find(std::uint64_t key, bool touch) {
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (it->first != key) continue;
      if (touch) order_.splice(order_.begin(), order_, it);
      return &(touch ? order_.front() : *it).second;
    }
    return nullptr;
  }
  std::optional<std::pair<std::uint64_t, std::string>> insert(std::uint64_t key, std::string value) {
    if (std::string* v = find(key, true)) {
      *v = std::move(value);
      return std::nullopt;
    }
    std::optional<std::pair<std::uint64_t, std::string>> evicted;
    if (order_.size() >= capacity_) evicted = pop();
    order_.emplace_front(key, std::move(value));
    return evicted;
  }
  std::optional<std::pair<std::uint64_t, std::string>> pop() {
    if (order_.empty()) return std::nullopt;
    auto e = order_.back();
    order_.pop_back();
    return e;
  }
  std::optional<std::string> erase(std::uint64_t key) {
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (it->first != key) continue;
      std::string v = it->second;
      order_.erase(it);
      return v;
    }
    return std::nullopt;
  }
  const std::list<std::pair<std::uint64_t, std::string>>& order() const { return order_; }

 private:
  std::size_t capacity_;
  std::list<std::pair<std::uint64_t, std::string>> order_;
};

std::vector<std::pair<std::uint64_t, std::string>> contents(const LruMap<std::uint64_t, std::string>& m) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  m.for_each([&](std::uint64_t k, const std::string& v) { out.emplace_back(k, v); });
  return out;
}

// Random operations over a small key space (so hits, replacements, evictions and erasures all
// happen often) with key sets that collide in the probe table: consecutive ids, multiples of a
// large power of two, and keys that differ only in their high bits.
TEST(LruMap, MatchesAPlainRecencyListUnderRandomOperations) {
  struct Case {
    std::size_t capacity;
    std::uint64_t stride;
  };
  for (Case c : {Case{1, 1}, Case{3, 1}, Case{16, 1}, Case{40, 4096}, Case{100, std::uint64_t(1) << 40}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " stride " << c.stride);
    LruMap<std::uint64_t, std::string> m(c.capacity);
    ReferenceLru ref(c.capacity);
    std::mt19937_64 rng(c.capacity * 7919 + c.stride);
    const std::uint64_t keys = c.capacity * 3 + 2;
    for (int step = 0; step < 4000; ++step) {
      const std::uint64_t key = (rng() % keys) * c.stride;
      const std::string value = std::to_string(step);
      switch (rng() % 6) {
        case 0: {
          auto got = m.insert(key, value);
          auto want = ref.insert(key, value);
          ASSERT_EQ(got, want);
          break;
        }
        case 1: {
          // A new key may take over the evicted entry's slot; it must then hold only the value
          // written now.
          m.insert_recycled(key) = value;
          ref.insert(key, value);
          break;
        }
        case 2: {
          std::string* got = m.get(key);
          std::string* want = ref.find(key, true);
          ASSERT_EQ(got == nullptr, want == nullptr);
          if (got) {
            ASSERT_EQ(*got, *want);
          }
          break;
        }
        case 3: {
          const std::string* got = m.peek(key);
          std::string* want = ref.find(key, false);
          ASSERT_EQ(got == nullptr, want == nullptr);
          if (got) {
            ASSERT_EQ(*got, *want);
          }
          break;
        }
        case 4: ASSERT_EQ(m.erase(key), ref.erase(key)); break;
        case 5:
          if (rng() % 8 == 0) {
            ASSERT_EQ(m.pop_lru(), ref.pop());
          }
          break;
      }
      ASSERT_EQ(m.size(), ref.order().size());
      ASSERT_EQ(m.full(), ref.order().size() >= c.capacity);
      ASSERT_EQ(m.lru() == nullptr, ref.order().empty());
      if (m.lru()) {
        ASSERT_EQ(*m.lru(), ref.order().back());
      }
    }
    const std::vector<std::pair<std::uint64_t, std::string>> want(ref.order().begin(), ref.order().end());
    EXPECT_EQ(contents(m), want);
    for (std::uint64_t k = 0; k < keys; ++k) EXPECT_EQ(m.contains(k * c.stride), ref.find(k * c.stride, false) != nullptr);
  }
}

// A pointer into the map is kept only while the drop count holds, so every change that can
// leave a value pointer naming something else must move it, and plain lookups and additions
// into free room must not.
TEST(LruMap, TheDropCountMovesExactlyWhenAValueLeavesOrIsReplaced) {
  using Map = LruMap<int, std::string>;
  const struct {
    const char* name;
    void (*step)(Map&);
    bool drops;
  } cases[] = {
      {"get", [](Map& m) { m.get(1); }, false},
      {"peek of a missing key", [](Map& m) { m.peek(9); }, false},
      {"insert into free room", [](Map& m) { m.insert(3, "c"); }, false},
      {"recycled insert into free room", [](Map& m) { m.insert_recycled(3) = "c"; }, false},
      {"recycled insert of a present key", [](Map& m) { m.insert_recycled(1) = "z"; }, true},
      {"insert over a present key", [](Map& m) { m.insert(1, "z"); }, true},
      {"insert that evicts", [](Map& m) { m.insert(3, "c"), m.insert(4, "d"); }, true},
      {"recycled insert that evicts", [](Map& m) { m.insert_recycled(3), m.insert_recycled(4); }, true},
      {"erase", [](Map& m) { m.erase(2); }, true},
      {"erase of a missing key", [](Map& m) { m.erase(9); }, false},
      {"pop_lru", [](Map& m) { m.pop_lru(); }, true},
      {"clear", [](Map& m) { m.clear(); }, true},
  };
  for (const auto& c : cases) {
    Map m(3);
    m.insert(1, "a");
    m.insert(2, "b");
    const std::uint64_t before = m.drops();
    c.step(m);
    EXPECT_EQ(m.drops() != before, c.drops) << c.name;
  }
}

TEST(LruMap, ValuesStayPutWhileOthersComeAndGoAndClearEmptiesIt) {
  LruMap<std::uint64_t, std::unique_ptr<int>> m(100000);
  m.insert(0, std::make_unique<int>(-1));
  std::unique_ptr<int>* first = m.peek(0);
  for (std::uint64_t k = 1; k < 5000; ++k) m.insert(k, std::make_unique<int>(int(k)));
  for (std::uint64_t k = 1; k < 5000; k += 2) ASSERT_TRUE(m.erase(k));
  ASSERT_EQ(m.peek(0), first);  // neither growth nor erasure moved it
  EXPECT_EQ(**first, -1);
  EXPECT_EQ(**m.get(4998), 4998);

  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.lru(), nullptr);
  EXPECT_FALSE(m.contains(0));
  EXPECT_FALSE(m.insert(7, std::make_unique<int>(7)));
  EXPECT_EQ(m.lru()->first, 7u);
}

}  // namespace
}  // namespace tandrel
