/*
 * Turns nodes, edges and property values into payload bytes and back. A payload has a fixed part
 * of ids and links, then length-prefixed texts and a counted list of properties. Writers append to
 * the caller's buffer, and full decoding walks the payload with a Cursor. The _into decoders
 * refill an existing object to reuse its storage and may leave it half changed on an error, so its
 * content counts only after an ok status. check_node_payload and the short path of
 * decode_edge_links read the same layout by hand, so a format change has to be made there as well.
 */
#include "storage/ser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <limits>
#include <optional>
#include <tuple>

namespace tandrel::storage {

namespace {

// Counts and lengths are stored in 32 bits, so the writers compare sizes with this before their
// narrowing casts.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Fixed parts: node id and two chain links, then the label count; edge id, endpoints and links.
constexpr std::size_t kNodeFixedSize = 28;
// Five 8-byte numbers; the length of the type name follows at byte 40.
constexpr std::size_t kEdgeFixedSize = 40;

// These numbers are stored ahead of each value, so changing one changes the meaning of existing
// data. 0 is no tag and is refused on reading.
enum Tag : std::uint8_t { kTagBool = 1, kTagInt = 2, kTagFloat = 3, kTagString = 4, kTagBytes = 5 };

GraphError end_of_payload() { return GraphError::corruption("unexpected end of payload"); }

std::string hex_byte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

// Makes room for `n` bytes at the end of `out`; returns where they start.
std::size_t grow(Bytes& out, std::size_t n) {
  // An index stays usable when resize moves the buffer, where an iterator would not.
  const std::size_t at = out.size();
  out.resize(at + n);
  return at;
}

// Stores a 4-byte length and then the bytes without a terminator, so a three-letter text takes 7
// bytes. The caller must have checked that the length fits 32 bits.
void append_text(Bytes& out, std::string_view text) {
  const std::size_t at = grow(out, 4 + text.size());
  put_u32(out, at, std::uint32_t(text.size()));
  std::copy(text.begin(), text.end(), out.begin() + std::ptrdiff_t(at + 4));
}

Status write_properties(Bytes& out, const Properties& properties) {
  if (properties.size() > kMaxU32) {
    return GraphError::invalid_argument("too many properties to serialize");
  }
  // The entries follow in the container's own order, which is what lets read_properties_into
  // insert at the end. They are checked while being written, so an error leaves a partial list in
  // the buffer.
  append_u32(out, std::uint32_t(properties.size()));
  for (const auto& [key, value] : properties) {
    if (key.empty()) return GraphError::invalid_argument("property keys must be non-empty");
    if (key.size() > kMaxU32) {
      return GraphError::invalid_argument("property key length exceeds u32::MAX");
    }
    append_text(out, key);
    TRY_STATUS(write_property_value(out, value));
  }
  return ok_status();
}

// Refills `properties` from the stored map. A recycled entry usually held a record of the same
// shape, so while the stored keys match the held keys in order only the values are read over
// (a key equal to one already held needs no UTF-8 check either). From the first difference on,
// the remaining held map nodes are reused for the keys that follow, so a decode over a recycled
// entry allocates nothing when the shapes agree. The checks on each key (length, UTF-8, empty,
// duplicate) come before its value is read, as they always have.
Status read_properties_into(Cursor& cursor, Properties& properties) {
  TRY_ASSIGN(const std::uint32_t count, cursor.read_u32());
  auto held = properties.begin();
  // Shared by both loops. The first stops at a differing key whose value is still unread, and the
  // second resumes at the same index, with that key carried over in differing because the cursor
  // has already passed it.
  std::uint32_t i = 0;
  std::optional<std::string_view> differing;
  for (; i < count; ++i) {
    TRY_ASSIGN(const std::string_view key, cursor.read_unchecked_text());
    // With a, b and d held and a, b and c stored, the values of a and b are refilled in place, c
    // differs from d, and the node of d becomes a spare that will hold c.
    if (held == properties.end() || held->first != key) {
      differing = key;
      break;
    }
    TRY_STATUS(cursor.read_property_value_into(held->second));
    ++held;
  }
  if (!differing) {
    // Every stored key matched, so the held entries that remain belong to the previous record and
    // must go. With a stored count of 0 this empties the map.
    properties.erase(held, properties.end());
    return ok_status();
  }

  constexpr std::size_t kSpares = 8;
  std::array<Properties::node_type, kSpares> spares;
  std::size_t spare_count = 0;
  while (held != properties.end()) {
    // The successor is taken first, because held can no longer be advanced through the map once
    // its node is extracted or erased.
    auto next = std::next(held);
    // Up to eight leftover nodes are kept and the rest are freed. When the spares run out, the
    // remaining keys get new nodes through try_emplace.
    if (spare_count < kSpares) spares[spare_count++] = properties.extract(held);
    else properties.erase(held);
    held = next;
  }
  for (; i < count; ++i) {
    std::string_view key;
    if (differing) {
      key = *differing;
      differing.reset();
    } else {
      TRY_ASSIGN(key, cursor.read_unchecked_text());
    }
    if (!is_valid_utf8(as_bytes(key))) return GraphError::corruption("invalid UTF-8 string");
    if (key.empty()) return GraphError::corruption("empty property key encountered");
    Properties::iterator at;
    if (spare_count > 0) {
      Properties::node_type& spare = spares[--spare_count];
      // Assigning into the old key lets its string storage be used again.
      spare.key().assign(key);
      // Stored keys are in order, so the end is the right place and insertion costs no search.
      at = properties.insert(properties.end(), std::move(spare));
      // Insertion leaves the node in its handle when the key is already present, so a handle that
      // is still full marks a duplicate.
      if (!spare.empty()) return GraphError::corruption("duplicate property key encountered");
    } else {
      bool inserted = false;
      std::tie(at, inserted) = properties.try_emplace(std::string(key));
      if (!inserted) return GraphError::corruption("duplicate property key encountered");
    }
    // The entry is in the map before its value is read, so a bad value leaves the map partly
    // filled.
    TRY_STATUS(cursor.read_property_value_into(at->second));
  }
  return ok_status();
}

}  // namespace

GraphError Cursor::end_of_payload() { return storage::end_of_payload(); }

// Returns a view into the payload, not a copy, so it is usable only while those bytes exist and
// stay unchanged.
Result<ByteSpan> Cursor::read_byte_span() {
  TRY_ASSIGN(const std::uint32_t length, read_u32());
  // The stored length is believed only as far as the payload reaches.
  if (remaining() < length) return end_of_payload();
  const ByteSpan bytes = data_.subspan(pos_, length);
  pos_ += length;
  return bytes;
}

Result<Bytes> Cursor::read_bytes() {
  TRY_ASSIGN(const ByteSpan bytes, read_byte_span());
  return Bytes(bytes.begin(), bytes.end());
}

// Leaves the UTF-8 check to the caller, so that read_properties_into can skip it for a key equal
// to one it already holds.
Result<std::string_view> Cursor::read_unchecked_text() {
  TRY_ASSIGN(const std::uint32_t length, read_u32());
  if (remaining() < length) return end_of_payload();
  const ByteSpan bytes = data_.subspan(pos_, length);
  pos_ += length;
  return as_text(bytes);
}

Result<std::string_view> Cursor::read_text() {
  TRY_ASSIGN(const std::string_view text, read_unchecked_text());
  if (!is_valid_utf8(as_bytes(text))) return GraphError::corruption("invalid UTF-8 string");
  return text;
}

Result<std::string> Cursor::read_string() {
  TRY_ASSIGN(const std::string_view text, read_text());
  // Copies the text, so unlike the view from read_text the result can outlive the payload.
  return std::string(text);
}

Result<PropertyValue> Cursor::read_property_value() {
  PropertyValue value;
  TRY_STATUS(read_property_value_into(value));
  return value;
}

// In each case the stored value is read and checked before out is assigned, so on an error out
// keeps its previous value.
Status Cursor::read_property_value_into(PropertyValue& out) {
  TRY_ASSIGN(const std::uint8_t tag, read_u8());
  switch (tag) {
    case kTagBool: {
      TRY_ASSIGN(const std::uint8_t b, read_u8());
      // Only 0 and 1 are accepted, which leaves one stored form for each truth value.
      if (b > 1) return GraphError::corruption("invalid boolean encoding: " + std::to_string(b));
      out = PropertyValue::Bool(b == 1);
      return ok_status();
    }
    case kTagInt: {
      TRY_ASSIGN(const std::uint64_t v, read_u64());
      out = PropertyValue::Int(std::int64_t(v));
      return ok_status();
    }
    case kTagFloat: {
      TRY_ASSIGN(const std::uint64_t v, read_u64());
      // Carries the 64 bits over instead of converting a number, so negative zero and NaN come
      // back as they were stored.
      out = PropertyValue::Float(std::bit_cast<double>(v));
      return ok_status();
    }
    case kTagString: {
      TRY_ASSIGN(const std::string_view text, read_text());
      out.assign_string(text);
      return ok_status();
    }
    case kTagBytes: {
      TRY_ASSIGN(const ByteSpan bytes, read_byte_span());
      out.assign_bytes(bytes);
      return ok_status();
    }
    default: return GraphError::corruption("unknown property value tag: 0x" + hex_byte(tag));
  }
}

// Called last by the full decoders. It catches a payload that holds more than its counts announce,
// such as a property count of 1 followed by two properties.
Status Cursor::ensure_consumed() const {
  if (remaining() != 0) return GraphError::corruption("unexpected trailing bytes in payload");
  return ok_status();
}

// Mirrors read_property_value_into: the tag, then 1 byte for a boolean, 8 for a number, or a
// 4-byte length and the data. The size tests come before the tag, so a refused value adds nothing
// to the buffer.
Status write_property_value(Bytes& buffer, const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyKind::Bool:
      append_u8(buffer, kTagBool);
      append_u8(buffer, value.as_bool() ? 1 : 0);
      break;
    case PropertyKind::Int:
      append_u8(buffer, kTagInt);
      // The cast keeps the bits: -1 is stored as 64 set bits, and the cast on reading turns it
      // back into -1.
      append_u64(buffer, std::uint64_t(value.as_int()));
      break;
    case PropertyKind::Float:
      append_u8(buffer, kTagFloat);
      append_u64(buffer, std::bit_cast<std::uint64_t>(value.as_float()));
      break;
    case PropertyKind::String:
      if (value.as_string().size() > kMaxU32) {
        return GraphError::invalid_argument("string length exceeds u32::MAX");
      }
      append_u8(buffer, kTagString);
      append_text(buffer, value.as_string());
      break;
    case PropertyKind::Bytes: {
      const Bytes& bytes = value.as_bytes();
      if (bytes.size() > kMaxU32) {
        return GraphError::invalid_argument("byte array length exceeds u32::MAX");
      }
      append_u8(buffer, kTagBytes);
      append_u32(buffer, std::uint32_t(bytes.size()));
      append_bytes(buffer, bytes);
      break;
    }
  }
  return ok_status();
}

Status append_node_payload(Bytes& out, const Node& node) {
  // Refused here because the decoder treats a stored id of 0 as corruption.
  if (node.id == 0) return GraphError::invalid_argument("node id 0 is reserved");
  if (node.labels.size() > kMaxU32) return GraphError::invalid_argument("too many labels to serialize");
  // The fixed part is filled at offsets from where it starts, since the buffer may already hold
  // other bytes. A node without labels or properties takes 32 bytes: these 28 and a property count
  // of 4.
  const std::size_t at = grow(out, kNodeFixedSize);
  put_u64(out, at, node.id);
  put_u64(out, at + 8, node.first_outgoing_edge_id);
  put_u64(out, at + 16, node.first_incoming_edge_id);
  put_u32(out, at + 24, std::uint32_t(node.labels.size()));
  for (const std::string& label : node.labels) {
    // From here on an error leaves part of the node at the end of the buffer, which the caller has
    // to discard.
    if (label.empty()) return GraphError::invalid_argument("labels must be non-empty");
    if (label.size() > kMaxU32) return GraphError::invalid_argument("label length exceeds u32::MAX");
    append_text(out, label);
  }
  return write_properties(out, node.properties);
}

Status append_edge_payload(Bytes& out, const Edge& edge) {
  // The edge's own fields are all checked before the buffer grows, so only a failure in the
  // properties can leave a partial payload behind.
  if (edge.id == 0) return GraphError::invalid_argument("edge id 0 is reserved");
  if (edge.source_node_id == 0) return GraphError::invalid_argument("edge source node id 0 is invalid");
  if (edge.target_node_id == 0) return GraphError::invalid_argument("edge target node id 0 is invalid");
  if (edge.type_name.empty()) return GraphError::invalid_argument("edge type must be non-empty");
  if (edge.type_name.size() > kMaxU32) {
    return GraphError::invalid_argument("string length exceeds u32::MAX");
  }
  const std::size_t at = grow(out, kEdgeFixedSize);
  put_u64(out, at, edge.id);
  put_u64(out, at + 8, edge.source_node_id);
  put_u64(out, at + 16, edge.target_node_id);
  put_u64(out, at + 24, edge.next_outgoing_edge_id);
  put_u64(out, at + 32, edge.next_incoming_edge_id);
  append_text(out, edge.type_name);
  return write_properties(out, edge.properties);
}

Result<Bytes> serialize_node(const Node& node) {
  Bytes out;
  TRY_STATUS(append_node_payload(out, node));
  return out;
}

Result<Bytes> serialize_edge(const Edge& edge) {
  Bytes out;
  TRY_STATUS(append_edge_payload(out, edge));
  return out;
}

Result<Node> deserialize_node(ByteSpan payload) {
  Node node;
  TRY_STATUS(decode_node_into(payload, node));
  return node;
}

Status decode_node_into(ByteSpan payload, Node& node) {
  Cursor cursor(payload);
  // The size is tested in two steps, so a payload of 8 to 27 bytes reports an id of 0 if it has
  // one, and only otherwise that it is too short.
  if (payload.size() < 8) return end_of_payload();
  TRY_ASSIGN(node.id, cursor.read_u64());
  if (node.id == 0) return GraphError::corruption("node id 0 encountered");
  if (payload.size() < kNodeFixedSize) return end_of_payload();
  TRY_ASSIGN(node.first_outgoing_edge_id, cursor.read_u64());
  TRY_ASSIGN(node.first_incoming_edge_id, cursor.read_u64());
  TRY_ASSIGN(const std::uint32_t label_count, cursor.read_u32());
  // Every label takes at least its 4-byte length, which bounds what a stored count can ask for.
  node.labels.reserve(std::min<std::size_t>(label_count, cursor.remaining() / 4));
  // Counts the labels that are current. Held strings are overwritten first and new ones added when
  // they run out: with three held and two stored, it ends at 2 and the resize below drops the
  // third.
  std::size_t kept = 0;
  for (std::uint32_t i = 0; i < label_count; ++i) {
    TRY_ASSIGN(const std::string_view label, cursor.read_text());
    if (label.empty()) return GraphError::corruption("empty label encountered in serialization");
    if (kept < node.labels.size()) node.labels[kept].assign(label);
    else node.labels.emplace_back(label);
    ++kept;
  }
  node.labels.resize(kept);
  TRY_STATUS(read_properties_into(cursor, node.properties));
  return cursor.ensure_consumed();
}

namespace {

// UTF-8 check with a fast path for the short ASCII texts labels and keys mostly are.
bool valid_text(std::string_view text) {
  // The OR of the bytes stays below 0x80 just when none has its top bit set, and pure ASCII is
  // valid UTF-8. The bytes 0xC3 0xA9 combine to 0xEB and go to the full check.
  unsigned char high = 0;
  for (char c : text) high |= static_cast<unsigned char>(c);
  return high < 0x80 || is_valid_utf8(as_bytes(text));
}

// a < b as std::string_view orders them, without a library call for texts this short.
bool text_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, because a signed char would put bytes from 0x80 up before ASCII and
    // disagree with the order of string_view.
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // When one text is a prefix of the other, the shorter comes first; equal texts give false, which
  // is how a repeated key is noticed.
  return a.size() < b.size();
}

// One stored text: its length and bytes, in bounds. Only the bounds are checked.
bool skip_text(ByteSpan payload, std::size_t& pos, std::string_view& text) {
  // pos must not exceed the payload size on entry, or this unsigned subtraction wraps. It advances
  // only after a bounds test, which keeps that true for the next call.
  if (payload.size() - pos < 4) return false;
  const std::uint32_t length = get_u32(payload, pos);
  pos += 4;
  if (payload.size() - pos < length) return false;
  text = as_text(payload.subspan(pos, length));
  pos += length;
  return true;
}

// One stored property value, as read_property_value_into would accept it.
bool skip_property_value(ByteSpan payload, std::size_t& pos) {
  if (payload.size() - pos < 1) return false;
  const std::uint8_t tag = payload[pos++];
  switch (tag) {
    case kTagBool:
      // The size test comes first so that the byte is read only when it exists.
      if (payload.size() - pos < 1 || payload[pos] > 1) return false;
      pos += 1;
      return true;
    case kTagInt:
    case kTagFloat:
      if (payload.size() - pos < 8) return false;
      pos += 8;
      return true;
    case kTagString: {
      std::string_view text;
      return skip_text(payload, pos, text) && valid_text(text);
    }
    case kTagBytes: {
      std::string_view bytes;
      // Byte arrays may hold anything, so only their bounds matter.
      return skip_text(payload, pos, bytes);
    }
    default: return false;
  }
}

}  // namespace

// Checks a node payload in one walk without building a Node, and gives its id. An empty result
// does not prove the payload bad: keys out of ascending order also end here, and decode_node_into
// has the final word.
std::optional<NodeId> check_node_payload(ByteSpan payload) {
  if (payload.size() < kNodeFixedSize) return std::nullopt;
  const NodeId id = get_u64(payload, 0);
  if (id == 0) return std::nullopt;
  std::size_t pos = kNodeFixedSize;
  const std::uint32_t label_count = get_u32(payload, 24);
  // A huge stored count cannot keep this loop running, because a label needs at least 5 bytes and
  // the walk fails at the end of the payload.
  for (std::uint32_t i = 0; i < label_count; ++i) {
    std::string_view label;
    if (!skip_text(payload, pos, label) || label.empty() || !valid_text(label)) return std::nullopt;
  }
  if (payload.size() - pos < 4) return std::nullopt;
  const std::uint32_t property_count = get_u32(payload, pos);
  pos += 4;
  std::string_view previous;
  for (std::uint32_t i = 0; i < property_count; ++i) {
    std::string_view key;
    if (!skip_text(payload, pos, key) || key.empty() || !valid_text(key)) return std::nullopt;
    // Strictly ascending keys cannot repeat; any other order is for the decode to judge.
    if (i > 0 && !text_less(previous, key)) return std::nullopt;
    // A view into the payload, so remembering the last key copies nothing.
    previous = key;
    if (!skip_property_value(payload, pos)) return std::nullopt;
  }
  // Trailing bytes are refused, as ensure_consumed does in the full decode.
  if (pos != payload.size()) return std::nullopt;
  return id;
}

Result<Edge> deserialize_edge(ByteSpan payload) {
  Edge edge;
  TRY_STATUS(decode_edge_into(payload, edge));
  return edge;
}

namespace {

Status decode_edge(ByteSpan payload, Edge& edge, bool keep_type) {
  Cursor cursor(payload);
  if (payload.size() < 8) return end_of_payload();
  TRY_ASSIGN(edge.id, cursor.read_u64());
  if (edge.id == 0) return GraphError::corruption("edge id 0 encountered");
  // Sizes are tested at 8, 24 and 40 bytes, so an id of 0 is reported before a payload that ends
  // in a later field.
  if (payload.size() < 24) return end_of_payload();
  TRY_ASSIGN(edge.source_node_id, cursor.read_u64());
  TRY_ASSIGN(edge.target_node_id, cursor.read_u64());
  if (edge.source_node_id == 0 || edge.target_node_id == 0) {
    return GraphError::corruption("edge references node id 0");
  }
  // Both chain links belong to the fixed part: check all 40 bytes before reading them.
  if (payload.size() < kEdgeFixedSize) return end_of_payload();
  TRY_ASSIGN(edge.next_outgoing_edge_id, cursor.read_u64());
  TRY_ASSIGN(edge.next_incoming_edge_id, cursor.read_u64());
  TRY_ASSIGN(const std::string_view type_name, cursor.read_text());
  if (type_name.empty()) return GraphError::corruption("edge type must be non-empty");
  // Without keep_type the name is still checked, but edge.type_name keeps what it held before and
  // must not be taken for this edge's type.
  if (keep_type) edge.type_name.assign(type_name);
  TRY_STATUS(read_properties_into(cursor, edge.properties));
  return cursor.ensure_consumed();
}

}  // namespace

Status decode_edge_into(ByteSpan payload, Edge& edge) { return decode_edge(payload, edge, true); }

Status decode_edge_links(ByteSpan payload, Edge& edge) {
  // The shape nearly every edge has, a type name in ASCII and no properties, is checked in one
  // pass over its bytes; any other shape, and every fault, goes through the general decoder,
  // which accepts the same and reports the rest.
  constexpr std::size_t kTypeAt = kEdgeFixedSize + 4;
  // The smallest payload for this path has 49 bytes: 40 fixed, 4 of length, 1 of type name and 4
  // of property count.
  if (payload.size() > kTypeAt + 4) {
    const std::size_t length = get_u32(payload, kEdgeFixedSize);
    // Takes everything between the length field and the last four bytes as the type name, before
    // the stored length is known to agree. A 57-byte payload gives 9 bytes here, and the path is
    // taken only if the stored length is 9 too.
    const ByteSpan type = payload.subspan(kTypeAt, payload.size() - kTypeAt - 4);
    std::uint8_t high = 0;
    for (std::uint8_t b : type) high |= b;
    const EdgeId id = get_u64(payload, 0);
    const NodeId source = get_u64(payload, 8);
    const NodeId target = get_u64(payload, 16);
    // The length comparison has to stay first: it keeps the read of the property count at kTypeAt
    // + length inside the payload.
    if (length == type.size() && length != 0 && (high & 0x80) == 0 && get_u32(payload, kTypeAt + length) == 0 &&
        id != 0 && source != 0 && target != 0) {
      edge.id = id;
      edge.source_node_id = source;
      edge.target_node_id = target;
      edge.next_outgoing_edge_id = get_u64(payload, 24);
      edge.next_incoming_edge_id = get_u64(payload, 32);
      // The property count is 0, so what a recycled edge held is dropped. Its type_name is left
      // alone, as in the general decoder without keep_type.
      edge.properties.clear();
      return ok_status();
    }
  }
  return decode_edge(payload, edge, false);
}

// Stops after the type name, so properties and trailing bytes go unchecked, and success does not
// mean that the whole edge would decode. The name is read as a view into the payload, which must
// outlive its use.
Result<EdgeTypeView> read_edge_type(ByteSpan payload) {
  Cursor cursor(payload);
  if (payload.size() < kEdgeFixedSize) return end_of_payload();
  TRY_ASSIGN(const EdgeId id, cursor.read_u64());
  if (id == 0) return GraphError::corruption("edge id 0 encountered");
  TRY_ASSIGN(const NodeId source, cursor.read_u64());
  TRY_ASSIGN(const NodeId target, cursor.read_u64());
  if (source == 0 || target == 0) return GraphError::corruption("edge references node id 0");
  // The two chain links are read only to move the cursor on to the type name at byte 40.
  TRY_STATUS(cursor.read_u64());
  TRY_STATUS(cursor.read_u64());
  TRY_ASSIGN(const std::string_view type_name, cursor.read_text());
  if (type_name.empty()) return GraphError::corruption("edge type must be non-empty");
  return EdgeTypeView{id, type_name};
}

}  // namespace tandrel::storage
