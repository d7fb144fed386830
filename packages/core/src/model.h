#pragma once
// Graph records, property values and their order, and the open configuration.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/bytes.h"

namespace tandrel {

using NodeId = std::uint64_t;
using EdgeId = std::uint64_t;
using PageId = std::uint32_t;
using TxId = std::uint64_t;

enum class PropertyKind : std::uint8_t { Bool = 0, Int = 1, Float = 2, String = 3, Bytes = 4 };

// Tagged union of the five stored value kinds. Built through the named factories so that a
// string literal can never silently become a Bool.
class PropertyValue {
 public:
  static PropertyValue Bool(bool v) { return PropertyValue(Storage(std::in_place_index<0>, v)); }
  static PropertyValue Int(std::int64_t v) { return PropertyValue(Storage(std::in_place_index<1>, v)); }
  static PropertyValue Float(double v) { return PropertyValue(Storage(std::in_place_index<2>, v)); }
  static PropertyValue String(std::string v) {
    return PropertyValue(Storage(std::in_place_index<3>, std::move(v)));
  }
  static PropertyValue Bytes(tandrel::Bytes v) {
    return PropertyValue(Storage(std::in_place_index<4>, std::move(v)));
  }

  PropertyValue() : PropertyValue(Bool(false)) {}

  // Become a String or Bytes value, reusing the held buffer when the value already is one.
  void assign_string(std::string_view v) {
    if (auto* held = std::get_if<3>(&value_)) held->assign(v);
    else value_.emplace<3>(v);
  }
  void assign_bytes(std::span<const std::uint8_t> v) {
    if (auto* held = std::get_if<4>(&value_)) held->assign(v.begin(), v.end());
    else value_.emplace<4>(v.begin(), v.end());
  }

  PropertyKind kind() const { return PropertyKind(value_.index()); }
  bool as_bool() const { return std::get<0>(value_); }
  std::int64_t as_int() const { return std::get<1>(value_); }
  double as_float() const { return std::get<2>(value_); }
  const std::string& as_string() const { return std::get<3>(value_); }
  const tandrel::Bytes& as_bytes() const { return std::get<4>(value_); }

  // Same variant and equal payload; floats by IEEE equality (NaN equals nothing, 0.0 == -0.0).
  friend bool operator==(const PropertyValue& a, const PropertyValue& b);
  friend bool operator!=(const PropertyValue& a, const PropertyValue& b) { return !(a == b); }

 private:
  using Storage = std::variant<bool, std::int64_t, double, std::string, tandrel::Bytes>;
  explicit PropertyValue(Storage v) : value_(std::move(v)) {}
  Storage value_;
};

enum class Ordering : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

// Order within one variant; nothing across variants or with a NaN.
std::optional<Ordering> partial_cmp_value(const PropertyValue& a, const PropertyValue& b);

// Keys compare byte-wise (std::string's ordering is unsigned byte-wise).
using Properties = std::map<std::string, PropertyValue>;

struct Node {
  NodeId id = 0;
  std::vector<std::string> labels;
  Properties properties;
  EdgeId first_outgoing_edge_id = 0;
  EdgeId first_incoming_edge_id = 0;

  friend bool operator==(const Node&, const Node&) = default;
};

struct Edge {
  EdgeId id = 0;
  NodeId source_node_id = 0;
  NodeId target_node_id = 0;
  std::string type_name;
  Properties properties;
  EdgeId next_outgoing_edge_id = 0;
  EdgeId next_incoming_edge_id = 0;

  friend bool operator==(const Edge&, const Edge&) = default;
};

// The values that can key a property index, totally ordered: Bool < Int < String, then by value.
class IndexableValue {
 public:
  static IndexableValue Bool(bool v) { return IndexableValue(Storage(std::in_place_index<0>, v)); }
  static IndexableValue Int(std::int64_t v) { return IndexableValue(Storage(std::in_place_index<1>, v)); }
  static IndexableValue String(std::string v) {
    return IndexableValue(Storage(std::in_place_index<2>, std::move(v)));
  }
  // Bool, Int and String convert; Float and Bytes have no indexable form.
  static std::optional<IndexableValue> from_property(const PropertyValue& v);

  enum class Kind : std::uint8_t { Bool = 0, Int = 1, String = 2 };
  Kind kind() const { return Kind(value_.index()); }
  bool as_bool() const { return std::get<0>(value_); }
  std::int64_t as_int() const { return std::get<1>(value_); }
  const std::string& as_string() const { return std::get<2>(value_); }
  PropertyValue to_property() const;

  // Kind first, then the value. Spelled out rather than defaulted: the libc++ of clang 14 and
  // of older Xcode has no <=> for std::variant and std::string.
  friend std::strong_ordering operator<=>(const IndexableValue& a, const IndexableValue& b) {
    if (a.value_.index() != b.value_.index()) return a.value_.index() <=> b.value_.index();
    switch (a.kind()) {
      case Kind::Bool: return a.as_bool() <=> b.as_bool();
      case Kind::Int: return a.as_int() <=> b.as_int();
      case Kind::String: break;
    }
    return a.as_string().compare(b.as_string()) <=> 0;
  }
  friend bool operator==(const IndexableValue&, const IndexableValue&) = default;

 private:
  using Storage = std::variant<bool, std::int64_t, std::string>;
  explicit IndexableValue(Storage v) : value_(std::move(v)) {}
  Storage value_;
};

// Which adjacency chain a walk follows; Both walks outgoing first, then incoming.
enum class EdgeDirection : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

enum class SyncMode : std::uint8_t { Full = 0, Normal = 1, Checkpoint = 2, GroupCommit = 3, Off = 4 };

std::string_view sync_mode_name(SyncMode mode);

struct Config {
  std::optional<std::uint64_t> max_database_size_mb;
  std::optional<std::size_t> worker_threads;
  std::uint64_t sync_interval = 1;
  std::uint64_t checkpoint_threshold = 1000;
  std::uint64_t cache_size = 10000;
  std::uint64_t group_commit_timeout_ms = 1;
  std::uint64_t max_wal_size_mb = 100;
  std::uint64_t wal_size_warning_threshold_mb = 80;
  bool use_mmap = true;
  bool checksum_enabled = true;
  SyncMode sync_mode = SyncMode::Full;
  // The most ids one query may gather into its result (db/result_bound.h): about 400 MB of ids.
  std::uint64_t max_result_entries = 50'000'000;
  // Opened without write access: nothing is created, recovered or written, and every write
  // is refused. Committed log frames are read in place of the file's older pages.
  bool read_only = false;
};

}  // namespace tandrel
