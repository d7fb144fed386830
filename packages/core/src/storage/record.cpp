/*
 * Converts the record header between its 8 stored bytes and RecordHeader, and builds whole records
 * from a kind and a payload. Decoding checks both the kind and the length, so a header it returns
 * has a known kind and a bounded payload.
 */
#include "storage/record.h"

#include <string>

namespace tandrel::storage {

namespace {

std::string hex_byte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

}  // namespace

Result<RecordHeader> RecordHeader::from_bytes(ByteSpan bytes) {
  if (bytes.size() < kRecordHeaderSize) return GraphError::corruption("record header truncated");
  const std::uint8_t kind = bytes[0];
  // Relies on Edge being the highest kind; a kind added after it is refused until this bound
  // moves.
  if (kind > std::uint8_t(RecordKind::Edge)) {
    return GraphError::corruption("unknown record kind: 0x" + hex_byte(kind));
  }
  const std::uint32_t length = get_u32(bytes, 4);
  if (length > kMaxPayloadLength) {
    return GraphError::corruption("record payload length " + std::to_string(length) +
                                  " exceeds maximum " + std::to_string(kMaxPayloadLength));
  }
  return RecordHeader{RecordKind(kind), length};
}

void RecordHeader::write_to(MutableByteSpan out) const {
  out[0] = std::uint8_t(kind);
  // Set on each call, so a header written over an old record leaves no stale bytes.
  out[1] = out[2] = out[3] = 0;
  put_u32(out, 4, payload_length);
}

Result<Bytes> encode_record(RecordKind kind, ByteSpan payload) {
  // Tested before the narrowing cast below. Exactly 16777216 bytes pass, and an empty payload
  // gives an 8-byte record.
  if (payload.size() > kMaxPayloadLength) {
    return GraphError::invalid_argument("record payload exceeds maximum size of " +
                                        std::to_string(kMaxPayloadLength) + " bytes");
  }
  Bytes out(kRecordHeaderSize);
  RecordHeader{kind, std::uint32_t(payload.size())}.write_to(out);
  append_bytes(out, payload);
  return out;
}

}  // namespace tandrel::storage
