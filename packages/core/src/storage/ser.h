#pragma once
// Node and edge payloads: the only copy of the graph on disk. Writing refuses values that
// cannot be stored; reading refuses anything malformed.

#include <cstdint>
#include <string>

#include "model.h"
#include "util/bytes.h"
#include "util/result.h"

namespace tandrel::storage {

Result<Bytes> serialize_node(const Node& node);
Result<Bytes> serialize_edge(const Edge& edge);
Result<Node> deserialize_node(ByteSpan payload);
Result<Edge> deserialize_edge(ByteSpan payload);
Status write_property_value(Bytes& buffer, const PropertyValue& value);

// Reader over a payload; every shortfall is Corruption("unexpected end of payload").
class Cursor {
 public:
  explicit Cursor(ByteSpan data) : data_(data) {}
  Result<std::uint8_t> read_u8();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<std::string> read_string();
  Result<Bytes> read_bytes();
  Result<PropertyValue> read_property_value();
  Status ensure_consumed() const;
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

}  // namespace tandrel::storage
