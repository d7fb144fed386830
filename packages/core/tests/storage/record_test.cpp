/*
 * Pins the byte layout of a record: one kind byte, three reserved bytes, the payload length as a
 * little-endian u32, then the payload. Encoding is compared with literal bytes and its output
 * decoded again, so the two directions must agree. The decoder is also fed hand-built headers,
 * which reach filled reserved bytes, unknown kinds and lengths past the limit.
 */
#include "storage/record.h"

#include <gtest/gtest.h>

namespace tandrel::storage {
namespace {

TEST(EncodeRecord, PutsKindReservedZerosAndLengthBeforeThePayload) {
  const Bytes payload = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  auto record = encode_record(RecordKind::Node, payload);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Bytes{0x01, 0, 0, 0, 0x05, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));

  auto header = RecordHeader::from_bytes(*record);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind, RecordKind::Node);
  EXPECT_EQ(header->payload_length, 5u);

  // An empty payload is legal and leaves the bare 8-byte header with length 0.
  EXPECT_EQ(*encode_record(RecordKind::Edge, {}), (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(EncodeRecord, AcceptsTheMaximumPayloadAndRefusesOneByteMore) {
  Bytes payload(kMaxPayloadLength, 0x5A);
  auto record = encode_record(RecordKind::Edge, payload);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), kMaxPayloadLength + kRecordHeaderSize);
  EXPECT_EQ(get_u32(*record, 4), kMaxPayloadLength);

  payload.push_back(0);
  auto refused = encode_record(RecordKind::Edge, payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            GraphError::invalid_argument("record payload exceeds maximum size of 16777216 bytes"));
}

TEST(RecordHeaderFromBytes, DecodesKindsAndIgnoresReservedBytes) {
  // Lengths read least significant byte first: 10 20 00 00 is 0x2010, and 00 00 00 01 is
  // 0x01000000 = 16777216, the maximum itself. The Free case announces 24 bytes with none behind
  // the header, so from_bytes must not compare the length with the bytes it was given.
  const struct {
    Bytes bytes;
    RecordKind kind;
    std::uint32_t length;
  } cases[] = {
      {{0, 0, 0, 0, 24, 0, 0, 0}, RecordKind::Free, 24},
      {{1, 0xFF, 0xFF, 0xFF, 0x10, 0x20, 0, 0}, RecordKind::Node, 0x2010},
      {{2, 0, 0, 0, 0x00, 0x00, 0x00, 0x01, 0xEE}, RecordKind::Edge, kMaxPayloadLength},
  };
  for (const auto& c : cases) {
    auto header = RecordHeader::from_bytes(c.bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->kind, c.kind);
    EXPECT_EQ(header->payload_length, c.length);
  }
}

TEST(RecordHeaderFromBytes, RefusesDamagedHeaders) {
  // 01 00 00 01 is 0x01000001 = 16777217, the first length refused.
  const struct {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"empty", {}, "record header truncated"},
      {"seven bytes", {1, 0, 0, 0, 5, 0, 0}, "record header truncated"},
      {"kind 3", {3, 0, 0, 0, 5, 0, 0, 0}, "unknown record kind: 0x03"},
      {"kind 0xAB", {0xAB, 0, 0, 0, 5, 0, 0, 0}, "unknown record kind: 0xAB"},
      {"length one past maximum",
       {1, 0, 0, 0, 0x01, 0x00, 0x00, 0x01},
       "record payload length 16777217 exceeds maximum 16777216"},
      {"length u32 max",
       {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       "record payload length 4294967295 exceeds maximum 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = RecordHeader::from_bytes(c.bytes);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), GraphError::corruption(c.message));
  }
}

}  // namespace
}  // namespace tandrel::storage
