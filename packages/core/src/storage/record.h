#pragma once
// The 8-byte record envelope and the location of a stored record.

#include <cstdint>
#include <span>

#include "model.h"
#include "util/bytes.h"
#include "util/result.h"

namespace tandrel::storage {

enum class RecordKind : std::uint8_t { Free = 0, Node = 1, Edge = 2 };

inline constexpr std::size_t kRecordHeaderSize = 8;
inline constexpr std::uint32_t kMaxPayloadLength = 16'777'216;

struct RecordHeader {
  RecordKind kind = RecordKind::Free;
  std::uint32_t payload_length = 0;

  static Result<RecordHeader> from_bytes(ByteSpan bytes);
  void write_to(MutableByteSpan out) const;  // out has at least 8 bytes
};

// Header followed by the payload.
Result<Bytes> encode_record(RecordKind kind, ByteSpan payload);

}  // namespace tandrel::storage

namespace tandrel {

// Where a record lives. Lookups use page and slot; the offset is carried for the node index.
struct RecordPointer {
  PageId page_id = 0;
  std::uint16_t slot_index = 0;
  std::uint16_t byte_offset = 0;

  friend bool operator==(const RecordPointer&, const RecordPointer&) = default;
};
static_assert(sizeof(RecordPointer) == 8);

}  // namespace tandrel
