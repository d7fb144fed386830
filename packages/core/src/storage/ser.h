#pragma once
// Node and edge payloads: the only copy of the graph on disk. Writing refuses values that
// cannot be stored; reading refuses anything malformed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model.h"
#include "util/bytes.h"
#include "util/result.h"

namespace tandrel::storage {

Result<Bytes> serialize_node(const Node& node);
Result<Bytes> serialize_edge(const Edge& edge);
// The same bytes appended to `out`, so that a caller can build records in one reused buffer.
// On failure `out` may hold a partial payload.
Status append_node_payload(Bytes& out, const Node& node);
Status append_edge_payload(Bytes& out, const Edge& edge);
Result<Node> deserialize_node(ByteSpan payload);
// The same decode over an existing node, reusing its strings and containers (a recycled cache
// entry). On failure `node` holds a partial decode and must be discarded.
Status decode_node_into(ByteSpan payload, Node& node);
// Walks a node payload making every check decode_node_into makes, without building anything:
// the stored node id when the decode would succeed, nothing when it might not (a caller then
// runs the decode, which names the fault). Properties whose keys are not stored in ascending
// order are left to the decode as well.
std::optional<NodeId> check_node_payload(ByteSpan payload);
Result<Edge> deserialize_edge(ByteSpan payload);
// The same into `edge`, reusing its strings and containers (a scan decodes every edge into
// one). On failure `edge` holds a partial decode and must be discarded.
Status decode_edge_into(ByteSpan payload, Edge& edge);
// The same checks without copying the type text, which is left as it was: for scans that
// need an edge's ids and links only.
Status decode_edge_links(ByteSpan payload, Edge& edge);
// The edge's id and type name, checked as a decode checks them, as a view into the payload; the
// properties after them are not read. For scans that count edges by type.
struct EdgeTypeView {
  EdgeId id;
  std::string_view type_name;
};
Result<EdgeTypeView> read_edge_type(ByteSpan payload);
Status write_property_value(Bytes& buffer, const PropertyValue& value);

// Reader over a payload; every shortfall is Corruption("unexpected end of payload").
class Cursor {
 public:
  explicit Cursor(ByteSpan data) : data_(data) {}
  // The fixed-size reads are inline: a record decode makes dozens of them.
  Result<std::uint8_t> read_u8() {
    if (remaining() < 1) return end_of_payload();
    return data_[pos_++];
  }
  Result<std::uint32_t> read_u32() {
    if (remaining() < 4) return end_of_payload();
    const std::uint32_t v = get_u32(data_, pos_);
    pos_ += 4;
    return v;
  }
  Result<std::uint64_t> read_u64() {
    if (remaining() < 8) return end_of_payload();
    const std::uint64_t v = get_u64(data_, pos_);
    pos_ += 8;
    return v;
  }
  // A stored text, checked to be UTF-8, as a view into the payload.
  Result<std::string_view> read_text();
  // The same without the UTF-8 check, for a caller that checks or compares the bytes itself.
  Result<std::string_view> read_unchecked_text();
  Result<std::string> read_string();
  Result<ByteSpan> read_byte_span();
  Result<Bytes> read_bytes();
  Result<PropertyValue> read_property_value();
  Status read_property_value_into(PropertyValue& out);
  Status ensure_consumed() const;
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  static GraphError end_of_payload();

  ByteSpan data_;
  std::size_t pos_ = 0;
};

}  // namespace tandrel::storage
