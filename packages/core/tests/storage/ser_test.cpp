/*
 * Pins the payload encoding of nodes and edges against hand-written hex. The samples and their
 * expected bytes are kept as pairs, so writer and reader are each held to the literal form and
 * cannot drift together. Malformed payloads are built by joining hex fragments and must give an
 * exact corruption error, while values that may not be stored must give invalid_argument from the
 * serializers. The decoders that fill an existing object, decode_edge_links and decode_node_into,
 * are checked against the full decoders, errors included.
 */
#include "storage/ser.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <sstream>
#include <tuple>

namespace tandrel::storage {
namespace {

// "4B 45 ..." -> bytes.
Bytes hex(const std::string& text) {
  // Extraction skips any run of whitespace, so the double spaces that group fields in the literals
  // have no effect. Reading stops at the end of the text, and an empty text gives an empty
  // payload, which the "empty" case relies on.
  std::istringstream in(text);
  Bytes out;
  unsigned v;
  while (in >> std::hex >> v) out.push_back(std::uint8_t(v));
  return out;
}

// One zero u64 field. The trailing space lets fragments be joined without their digits running
// together. Strings at namespace scope are initialised in order of definition, so this must stay
// above the constants built from it.
const std::string kZero8 = "00 00 00 00 00 00 00 00 ";

// Holds one property under each of the tags 1 to 5, and a label with a two-byte character, so a
// length counted in characters instead of bytes would show. The id 0x0102 has two different bytes,
// which exposes a wrong byte order.
Node sample_node() {
  Node n;
  n.id = 0x0102;
  n.first_outgoing_edge_id = 3;
  n.first_incoming_edge_id = 4;
  n.labels = {"P", "Q\xC3\xA9"};
  n.properties = {
      {"b", PropertyValue::Bool(true)},
      {"f", PropertyValue::Float(-0.0)},
      {"i", PropertyValue::Int(-2)},
      {"s", PropertyValue::String("h\xC3\xA9")},
      {"y", PropertyValue::Bytes({0xFF, 0x00})},
  };
  return n;
}

// Counts and lengths are u32, ids and links u64, all little-endian, so id 0x0102 starts 02 01. A
// property is key length, key, tag, value: 01 00 00 00 62 01 01 is key "b", tag 1, true. Int -2 is
// FE followed by seven FF, and Float -0.0 has only its top bit set, the 80 in the last byte.
const Bytes kSampleNodePayload =
    hex("02 01 00 00 00 00 00 00  03 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00 "  // id, links
        "02 00 00 00  01 00 00 00 50  03 00 00 00 51 C3 A9 "                          // labels
        "05 00 00 00 "                                                                // 5 properties
        "01 00 00 00 62  01 01 "
        "01 00 00 00 66  03 00 00 00 00 00 00 00 80 "
        "01 00 00 00 69  02 FE FF FF FF FF FF FF FF "
        "01 00 00 00 73  04 03 00 00 00 68 C3 A9 "
        "01 00 00 00 79  05 02 00 00 00 FF 00");

// The two links differ, 0 and 7, as do the two endpoints, so fields swapped in the encoding cannot
// go unnoticed.
Edge sample_edge() {
  Edge e;
  e.id = 9;
  e.source_node_id = 1;
  e.target_node_id = 2;
  e.type_name = "KNOWS";
  e.properties = {{"w", PropertyValue::Int(1)}};
  e.next_outgoing_edge_id = 0;
  e.next_incoming_edge_id = 7;
  return e;
}

// The 40 bytes that come before the type name: id 9, source 1, target 2, next outgoing 0, next
// incoming 7. The type's length prefix starts at offset 40.
const std::string kEdgeFixed =
    "09 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00 " + kZero8 +
    "07 00 00 00 00 00 00 00 ";
const Bytes kSampleEdgePayload = hex(
    kEdgeFixed + "05 00 00 00 4B 4E 4F 57 53  01 00 00 00  01 00 00 00 77  02 01 00 00 00 00 00 00 00");
// The shape most edges have: no properties.
const Bytes kPlainEdgePayload = hex(kEdgeFixed + "05 00 00 00 4B 4E 4F 57 53  00 00 00 00");

TEST(SerializeNode, ProducesTheSpecifiedBytesAndDecodesBack) {
  auto payload = serialize_node(sample_node());
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, kSampleNodePayload);
  auto node = deserialize_node(kSampleNodePayload);
  ASSERT_TRUE(node);
  EXPECT_EQ(*node, sample_node());
  // As doubles -0.0 and 0.0 compare equal, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(node->properties.at("f").as_float()));

  // The smallest node takes 32 bytes: three u64 fields, then a label count and a property count of
  // four zero bytes each. Both counts are written even when there is nothing to count.
  Node bare;
  bare.id = 5;
  const Bytes bare_payload =
      hex("05 00 00 00 00 00 00 00 " + kZero8 + kZero8 + "00 00 00 00 00 00 00 00");
  EXPECT_EQ(*serialize_node(bare), bare_payload);
  EXPECT_EQ(*deserialize_node(bare_payload), bare);
}

TEST(SerializeEdge, ProducesTheSpecifiedBytesAndDecodesBack) {
  auto payload = serialize_edge(sample_edge());
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, kSampleEdgePayload);
  auto edge = deserialize_edge(kSampleEdgePayload);
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, sample_edge());
}

TEST(PropertyValueEncoding, EachVariantHasItsTagAndData) {
  // 1.5 is 0x3FF8000000000000 as an IEEE double, so its bytes end in F8 3F. Empty strings and byte
  // arrays still carry their four-byte length, and the length of "\xC3\xA9" is 2, its size in
  // bytes.
  const struct {
    PropertyValue value;
    std::string bytes;
  } cases[] = {
      {PropertyValue::Bool(false), "01 00"},
      {PropertyValue::Bool(true), "01 01"},
      {PropertyValue::Int(-1), "02 FF FF FF FF FF FF FF FF"},
      {PropertyValue::Int(0x0102030405060708), "02 08 07 06 05 04 03 02 01"},
      {PropertyValue::Float(1.5), "03 00 00 00 00 00 00 F8 3F"},
      {PropertyValue::Float(-0.0), "03 00 00 00 00 00 00 00 80"},
      {PropertyValue::String(""), "04 00 00 00 00"},
      {PropertyValue::String("\xC3\xA9"), "04 02 00 00 00 C3 A9"},
      {PropertyValue::Bytes({}), "05 00 00 00 00"},
      {PropertyValue::Bytes({0x00, 0xFF}), "05 02 00 00 00 00 FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Bytes out = {0xAA};  // appends after what is already there
    ASSERT_TRUE(write_property_value(out, c.value));
    EXPECT_EQ(out, hex("AA " + c.bytes));
    // Starts past the 0xAA so that the cursor stands on the tag.
    Cursor cursor(ByteSpan(out).subspan(1));
    auto read = cursor.read_property_value();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.value);
    // Shows that the reader takes exactly the bytes the writer appended. Without it, a value that
    // left a byte behind would still compare equal.
    EXPECT_TRUE(cursor.ensure_consumed());
  }
  // Float bits travel unchanged, NaN payload and sign included.
  const std::uint64_t nan_bits = 0xFFF8000000000123;
  Bytes out;
  ASSERT_TRUE(write_property_value(out, PropertyValue::Float(std::bit_cast<double>(nan_bits))));
  Cursor cursor(out);
  // Compared as integers, because a NaN is not equal even to itself.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(cursor.read_property_value()->as_float()), nan_bits);
}

// Any cut of a valid payload is reported as a short payload, never read past its end; any extra
// byte is reported as trailing. This covers the edge's two chain links between bytes 32 and 40.
TEST(Deserialize, EveryTruncationIsShortAndEveryExtensionIsTrailing) {
  for (const Bytes* full : {&kSampleNodePayload, &kSampleEdgePayload, &kPlainEdgePayload}) {
    // Told apart by address: the loop walks pointers to the constants themselves, not copies.
    const bool is_node = full == &kSampleNodePayload;
    // The rebuild's edge decoder reports the same as the full one.
    auto links_error = [](const Bytes& payload) {
      Edge edge;
      return decode_edge_links(payload, edge).error();
    };
    // n stops one short of the full size, since the whole payload is valid. It starts at 0, the
    // empty payload.
    for (std::size_t n = 0; n < full->size(); ++n) {
      SCOPED_TRACE(n);
      const Bytes cut(full->begin(), full->begin() + std::ptrdiff_t(n));
      // Some cuts fall inside a character, such as between C3 and A9. Those must be reported as
      // short and not as invalid UTF-8, so a length has to be checked against the remaining bytes
      // before the text is validated.
      const GraphError error = is_node ? deserialize_node(cut).error() : deserialize_edge(cut).error();
      EXPECT_EQ(error, GraphError::corruption("unexpected end of payload"));
      if (!is_node) {
        EXPECT_EQ(links_error(cut), error);
      }
    }
    Bytes longer = *full;
    longer.push_back(0);
    const GraphError error =
        is_node ? deserialize_node(longer).error() : deserialize_edge(longer).error();
    EXPECT_EQ(error, GraphError::corruption("unexpected trailing bytes in payload"));
    if (!is_node) {
      EXPECT_EQ(links_error(longer), error);
    }
  }
}

// The rebuild's edge decoder reads the ids and links of every well-formed edge as the full one
// does, whatever its type name and properties.
TEST(DecodeEdgeLinks, ReadsWhatTheFullDecoderReads) {
  const Bytes payloads[] = {
      kPlainEdgePayload,
      kSampleEdgePayload,
      hex(kEdgeFixed + "02 00 00 00 C3 A9  00 00 00 00"),  // a type name beyond ASCII
      hex(kEdgeFixed + "01 00 00 00 00  00 00 00 00"),     // a NUL type name
  };
  for (const Bytes& payload : payloads) {
    Edge full;
    ASSERT_TRUE(decode_edge_into(payload, full).ok());
    Edge links;
    // A leftover property shows whether the decoder replaces the map or adds to it. The plain edge
    // must end with no properties, the sample edge with just w = 1.
    links.properties["stale"] = PropertyValue::Int(1);
    ASSERT_TRUE(decode_edge_links(payload, links).ok());
    // The type name is left out of the comparison on purpose of scope: only ids, links and
    // properties have to match the full decoder.
    EXPECT_EQ(std::tuple(links.id, links.source_node_id, links.target_node_id, links.next_outgoing_edge_id,
                         links.next_incoming_edge_id, links.properties),
              std::tuple(full.id, full.source_node_id, full.target_node_id, full.next_outgoing_edge_id,
                         full.next_incoming_edge_id, full.properties));
  }
}

// One row of the refusal tables for both record types. The bytes are hex text for hex(), and the
// message is the full text expected in the corruption error.
struct BadPayloadCase {
  const char* name;
  std::string bytes;
  std::string message;
};

// id 5, no links, then the label count given.
std::string node_head(const std::string& label_count) {
  return "05 00 00 00 00 00 00 00 " + kZero8 + kZero8 + label_count + " ";
}
// 28 bytes, three u64 fields and a label count of 0, ending where the property count belongs. On
// its own it is a truncated payload.
const std::string kNoLabels = node_head("00 00 00 00");
// Announces one property and stops before its key, so a case supplies just the part it damages.
const std::string kOneProperty = kNoLabels + "01 00 00 00 ";
// The key "a" with its length prefix; a value tag must come next.
const std::string kKeyA = "01 00 00 00 61 ";

// Several rows fix the order of checks as well as the message. "id 0 alone" has only 8 bytes yet
// must report the id, so the id is judged before the next field is read. "empty label" is followed
// by a valid property count and must still be refused. The duplicate key is refused although its
// two values differ in type.
TEST(DeserializeNode, RefusesMalformedPayloads) {
  // A count of FF FF FF FF announces 4294967295 entries with nothing behind them and must end in
  // the ordinary short error, so memory must not be sized from the count alone. C0 AF is an
  // overlong two-byte form of "/", and ED A0 80 encodes the surrogate U+D800; UTF-8 forbids both.
  // "short float" supplies 7 of its 8 bytes.
  const BadPayloadCase cases[] = {
      {"empty", "", "unexpected end of payload"},
      {"short id", "05 00 00 00 00 00 00", "unexpected end of payload"},
      {"id 0 alone", kZero8, "node id 0 encountered"},
      {"id 0", kZero8 + kZero8 + kZero8 + "00 00 00 00 00 00 00 00", "node id 0 encountered"},
      {"27 bytes", "05 00 00 00 00 00 00 00 " + kZero8 + kZero8 + "00 00 00",
       "unexpected end of payload"},
      {"huge label count", node_head("FF FF FF FF"), "unexpected end of payload"},
      {"label longer than what remains", node_head("01 00 00 00") + "0A 00 00 00 41 42 43 44",
       "unexpected end of payload"},
      {"label length near u32 max", node_head("01 00 00 00") + "FF FF FF FF 41",
       "unexpected end of payload"},
      {"empty label", node_head("01 00 00 00") + "00 00 00 00 00 00 00 00",
       "empty label encountered in serialization"},
      {"label not UTF-8", node_head("01 00 00 00") + "01 00 00 00 FF 00 00 00 00",
       "invalid UTF-8 string"},
      {"no property count", kNoLabels, "unexpected end of payload"},
      {"huge property count", kNoLabels + "FF FF FF FF", "unexpected end of payload"},
      {"empty key", kOneProperty + "00 00 00 00 01 01", "empty property key encountered"},
      {"key not UTF-8", kOneProperty + "01 00 00 00 80 01 01", "invalid UTF-8 string"},
      {"duplicate key", kNoLabels + "02 00 00 00 " + kKeyA + "01 01 " + kKeyA + "02 " + kZero8,
       "duplicate property key encountered"},
      {"boolean byte 2", kOneProperty + kKeyA + "01 02", "invalid boolean encoding: 2"},
      {"boolean byte 255", kOneProperty + kKeyA + "01 FF", "invalid boolean encoding: 255"},
      {"tag 0x0A", kOneProperty + kKeyA + "0A", "unknown property value tag: 0x0A"},
      {"tag 0", kOneProperty + kKeyA + "00 00", "unknown property value tag: 0x00"},
      {"missing tag", kOneProperty + kKeyA, "unexpected end of payload"},
      {"short int", kOneProperty + kKeyA + "02 01 02 03", "unexpected end of payload"},
      {"short float", kOneProperty + kKeyA + "03 01 02 03 04 05 06 07", "unexpected end of payload"},
      {"string value not UTF-8 (overlong)", kOneProperty + kKeyA + "04 02 00 00 00 C0 AF",
       "invalid UTF-8 string"},
      {"string value not UTF-8 (surrogate)", kOneProperty + kKeyA + "04 03 00 00 00 ED A0 80",
       "invalid UTF-8 string"},
      {"bytes longer than what remains", kOneProperty + kKeyA + "05 FF FF FF 7F 00",
       "unexpected end of payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = deserialize_node(hex(c.bytes));
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error(), GraphError::corruption(c.message));
  }
}

// "source 0" stops after 24 bytes, before the links, and must still name the bad reference, so
// both endpoints are checked before the links are read. "32 bytes" and "39 bytes" end just before
// and inside the second link.
TEST(DeserializeEdge, RefusesMalformedPayloads) {
  // Eight-byte fragments for the fixed fields; type_k is the one-letter type "K" with its length
  // prefix.
  const std::string id9 = "09 00 00 00 00 00 00 00 ";
  const std::string one = "01 00 00 00 00 00 00 00 ";
  const std::string two = "02 00 00 00 00 00 00 00 ";
  const std::string type_k = "01 00 00 00 4B ";
  const BadPayloadCase cases[] = {
      {"short id", "09 00 00 00 00 00 00", "unexpected end of payload"},
      {"id 0", kZero8 + one + two + kZero8 + kZero8 + type_k + "00 00 00 00", "edge id 0 encountered"},
      {"23 bytes", id9 + one + "02 00 00 00 00 00 00", "unexpected end of payload"},
      {"source 0", id9 + kZero8 + two, "edge references node id 0"},
      {"target 0", id9 + one + kZero8 + kZero8 + kZero8, "edge references node id 0"},
      {"32 bytes", id9 + one + two + kZero8, "unexpected end of payload"},
      {"39 bytes", id9 + one + two + kZero8 + "07 00 00 00 00 00 00", "unexpected end of payload"},
      {"no type", kEdgeFixed, "unexpected end of payload"},
      {"type longer than what remains", kEdgeFixed + "09 00 00 00 4B 4E", "unexpected end of payload"},
      {"empty type", kEdgeFixed + "00 00 00 00 00 00 00 00", "edge type must be non-empty"},
      {"type not UTF-8", kEdgeFixed + "01 00 00 00 FE 00 00 00 00", "invalid UTF-8 string"},
      {"no property count", kEdgeFixed + type_k, "unexpected end of payload"},
      {"huge property count", kEdgeFixed + type_k + "FF FF FF FF 01", "unexpected end of payload"},
      {"empty key", kEdgeFixed + type_k + "01 00 00 00 00 00 00 00 01 00",
       "empty property key encountered"},
      {"duplicate key",
       kEdgeFixed + type_k + "02 00 00 00 " + kKeyA + "01 01 " + kKeyA + "04 00 00 00 00",
       "duplicate property key encountered"},
      {"unknown tag", kEdgeFixed + type_k + "01 00 00 00 " + kKeyA + "FE",
       "unknown property value tag: 0xFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edge = deserialize_edge(hex(c.bytes));
    ASSERT_FALSE(edge);
    EXPECT_EQ(edge.error(), GraphError::corruption(c.message));
    Edge links;
    // The links decoder must refuse the same payloads with the same message, including faults in
    // the type name and the properties, so it cannot skip those parts unchecked.
    EXPECT_EQ(decode_edge_links(hex(c.bytes), links).error(), GraphError::corruption(c.message));
  }
}

// Decoding over a node that held another record (a recycled cache entry) gives exactly what a
// fresh decode gives, the same error included, whatever the two shapes share.
TEST(DecodeNodeInto, LeavesNoTraceOfTheNodeItDecodesOver) {
  Node many;
  many.id = 7;
  many.labels = {"A", "B", "C"};
  // Twelve properties, "a" to "l", more than any other node here, so decoding a smaller node over
  // this one has entries to drop.
  for (char k = 'a'; k <= 'l'; ++k) many.properties.emplace(std::string(1, k), PropertyValue::String(std::string(20, k)));
  Node bare;
  bare.id = 8;
  // Same keys as the sample but one label fewer and a string under each key, so decoding between
  // the two has to change the type of a value held under an unchanged key.
  Node retyped = sample_node();
  retyped.labels = {"P"};
  for (auto& [key, value] : retyped.properties) value = PropertyValue::String("long enough to leave the small buffer " + key);
  // Keeps the count at five while "f" gives way to "g". Matching counts must not be taken for
  // matching keys.
  Node renamed = sample_node();
  renamed.properties.erase("f");
  renamed.properties.emplace("g", PropertyValue::Int(5));
  const std::vector<Node> nodes = {sample_node(), many, bare, retyped, renamed};

  std::vector<Bytes> payloads;
  for (const Node& n : nodes) payloads.push_back(*serialize_node(n));
  // These are refused only after the head and the property count have been read, that is, among
  // the properties.
  for (const std::string& bad : {
           kNoLabels + "02 00 00 00 " + kKeyA + "01 01 " + kKeyA + "02 " + kZero8,  // duplicate key
           kOneProperty + "01 00 00 00 80 01 01",                                  // key not UTF-8
           kOneProperty + "00 00 00 00 01 01",                                     // empty key
           kOneProperty + kKeyA + "0A",                                            // unknown tag
       }) {
    payloads.push_back(hex(bad));
  }

  // Five starting nodes against nine payloads, five valid and four refused. The pairs include each
  // node decoded over itself.
  for (std::size_t from = 0; from < nodes.size(); ++from) {
    for (std::size_t to = 0; to < payloads.size(); ++to) {
      SCOPED_TRACE(::testing::Message() << "node " << from << " then payload " << to);
      // A new copy for each pair, since the decode changes it and the next payload must start from
      // the same node.
      Node reused = nodes[from];
      const Status status = decode_node_into(payloads[to], reused);
      const auto fresh = deserialize_node(payloads[to]);
      ASSERT_EQ(status.ok(), fresh.ok());
      if (fresh) {
        EXPECT_EQ(reused, *fresh);
      } else {
        // After a refusal only the error is compared; what the reused node then holds is not
        // pinned.
        EXPECT_EQ(status.error(), fresh.error());
      }
    }
  }
}

TEST(DeserializeNode, AcceptsPropertiesInAnyStoredOrder) {
  // Stored as "z" = false, then "a" = true. Key order is a habit of the writer, not something the
  // reader may demand.
  const Bytes payload = hex(kNoLabels + "02 00 00 00  01 00 00 00 7A 01 00  " + kKeyA + "01 01");
  auto node = deserialize_node(payload);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->properties,
            (Properties{{"a", PropertyValue::Bool(true)}, {"z", PropertyValue::Bool(false)}}));
  // Written back, the keys come out in byte-wise order.
  EXPECT_EQ(*serialize_node(*node),
            hex(kNoLabels + "02 00 00 00 " + kKeyA + "01 01  01 00 00 00 7A 01 00"));
}

TEST(SerializeNode, RefusesRecordsThatCannotBeStored) {
  // Each change spoils a valid sample. "id 0 before an empty label" spoils it twice, to fix that
  // the id is reported first.
  const struct {
    const char* name;
    std::function<void(Node&)> change;
    std::string message;
  } cases[] = {
      {"id 0", [](Node& n) { n.id = 0; }, "node id 0 is reserved"},
      {"id 0 before an empty label",
       [](Node& n) {
         n.id = 0;
         n.labels.push_back("");
       },
       "node id 0 is reserved"},
      {"empty label", [](Node& n) { n.labels.push_back(""); }, "labels must be non-empty"},
      {"empty key", [](Node& n) { n.properties[""] = PropertyValue::Int(1); },
       "property keys must be non-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample per case keeps one change from leaking into the next.
    Node node = sample_node();
    c.change(node);
    auto payload = serialize_node(node);
    ASSERT_FALSE(payload);
    // Refusals on the way in are invalid_argument; the same faults found in stored bytes are
    // corruption.
    EXPECT_EQ(payload.error(), GraphError::invalid_argument(c.message));
  }
}

TEST(SerializeEdge, RefusesRecordsThatCannotBeStored) {
  // The first two rows break two fields each and so fix the order of checks: the edge id, then the
  // source, then the target.
  const struct {
    const char* name;
    std::function<void(Edge&)> change;
    std::string message;
  } cases[] = {
      {"id 0",
       [](Edge& e) {
         e.id = 0;
         e.source_node_id = 0;
       },
       "edge id 0 is reserved"},
      {"source 0",
       [](Edge& e) {
         e.source_node_id = 0;
         e.target_node_id = 0;
       },
       "edge source node id 0 is invalid"},
      {"target 0", [](Edge& e) { e.target_node_id = 0; }, "edge target node id 0 is invalid"},
      {"empty type", [](Edge& e) { e.type_name.clear(); }, "edge type must be non-empty"},
      {"empty key", [](Edge& e) { e.properties[""] = PropertyValue::Int(1); },
       "property keys must be non-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Edge edge = sample_edge();
    c.change(edge);
    auto payload = serialize_edge(edge);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), GraphError::invalid_argument(c.message));
  }
}

}  // namespace
}  // namespace tandrel::storage
