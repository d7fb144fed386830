/*
 * Compares property values, converts them to and from their indexable form, and names the sync
 * modes. Comparisons check the kinds first and then read the payload, with strings and byte arrays
 * sharing one byte-wise routine.
 */
#include "model.h"

#include <algorithm>
#include <cstring>

namespace tandrel {

namespace {

// Uses only operator<, so two values that are unordered, such as a NaN and a number, would come
// out Equal; callers must filter those first.
template <class T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

Ordering compare_bytes(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
  std::size_t n = std::min(an, bn);
  // An empty vector may hand over a null pointer, which memcmp must not be given even for zero
  // bytes.
  int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  // With a common prefix the shorter one sorts first: "ab" against "abc" compares lengths 2 and 3
  // and gives Less.
  return order_of(an, bn);
}

}  // namespace

bool operator==(const PropertyValue& a, const PropertyValue& b) {
  // The accessors throw on the wrong kind, so this must come first. It also makes Int 1 and Float
  // 1.0 unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PropertyKind::Bool: return a.as_bool() == b.as_bool();
    case PropertyKind::Int: return a.as_int() == b.as_int();
    case PropertyKind::Float: return a.as_float() == b.as_float();
    case PropertyKind::String: return a.as_string() == b.as_string();
    case PropertyKind::Bytes: return a.as_bytes() == b.as_bytes();
  }
  return false;
}

std::optional<Ordering> partial_cmp_value(const PropertyValue& a, const PropertyValue& b) {
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case PropertyKind::Bool: return order_of(a.as_bool(), b.as_bool());
    case PropertyKind::Int: return order_of(a.as_int(), b.as_int());
    case PropertyKind::Float: {
      double x = a.as_float(), y = b.as_float();
      // Only a NaN differs from itself.
      if (x != x || y != y) return std::nullopt;
      return order_of(x, y);
    }
    case PropertyKind::String: {
      const auto& x = a.as_string();
      const auto& y = b.as_string();
      return compare_bytes(reinterpret_cast<const std::uint8_t*>(x.data()), x.size(),
                           reinterpret_cast<const std::uint8_t*>(y.data()), y.size());
    }
    case PropertyKind::Bytes: {
      const auto& x = a.as_bytes();
      const auto& y = b.as_bytes();
      return compare_bytes(x.data(), x.size(), y.data(), y.size());
    }
  }
  return std::nullopt;
}

std::optional<IndexableValue> IndexableValue::from_property(const PropertyValue& v) {
  switch (v.kind()) {
    case PropertyKind::Bool: return Bool(v.as_bool());
    case PropertyKind::Int: return Int(v.as_int());
    case PropertyKind::String: return String(v.as_string());
    // Float and Bytes end here, so callers must handle an empty result.
    default: return std::nullopt;
  }
}

PropertyValue IndexableValue::to_property() const {
  switch (kind()) {
    case Kind::Bool: return PropertyValue::Bool(as_bool());
    case Kind::Int: return PropertyValue::Int(as_int());
    case Kind::String: return PropertyValue::String(as_string());
  }
  return PropertyValue::Bool(false);
}

std::string_view sync_mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::Full: return "Full";
    case SyncMode::Normal: return "Normal";
    case SyncMode::Checkpoint: return "Checkpoint";
    case SyncMode::GroupCommit: return "GroupCommit";
    case SyncMode::Off: return "Off";
  }
  // Reached only by a value outside the enum, such as one cast from a raw integer.
  return "Unknown";
}

}  // namespace tandrel
