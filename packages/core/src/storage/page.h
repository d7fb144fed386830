#pragma once
// A slotted record page viewed over one cached page buffer: a 16-byte header, a directory of
// 16-bit record offsets, records packed downward from the end of the usable region. Records
// never move once placed.

#include <cstdint>
#include <limits>
#include <utility>

#include "storage/record.h"
#include "util/bytes.h"
#include "util/result.h"

namespace tandrel::storage {

inline constexpr std::size_t kRecordPageHeaderSize = 16;

class RecordPage {
 public:
  // `bytes` is the whole page, checksum trailer included; the usable region is all but its last
  // 4 bytes.
  static Result<RecordPage> from_bytes(MutableByteSpan bytes);

  void initialize();
  // The header fields are read inline: placing one record reads them a dozen times.
  Result<std::uint16_t> page_size() const {  // usable size
    TRY_ASSIGN(const std::size_t usable, usable_size());
    if (usable > std::numeric_limits<std::uint16_t>::max()) return oversized_page();
    return std::uint16_t(usable);
  }
  Result<std::uint16_t> record_count() const { return read_u16(kOffRecordCount); }
  Result<std::uint16_t> free_space_offset() const { return read_u16(kOffFreeSpace); }
  Status set_free_space_offset(std::uint16_t offset);
  Result<std::uint32_t> free_list_next() const;
  Result<std::size_t> available_space() const;
  Result<bool> can_fit(std::size_t length) const;
  Result<std::uint16_t> record_offset(std::uint16_t slot) const;
  // slot == record count appends an entry (the count grows by one) when two bytes of free space
  // remain below the record data.
  Status set_record_offset(std::uint16_t slot, std::uint16_t offset);
  // [start, end) of the slot area at `offset`. Here and in record_header_at an offset below the
  // free space offset or inside the header and directory is Corruption.
  Result<std::pair<std::size_t, std::size_t>> record_bounds(std::uint16_t offset) const;
  Result<RecordHeader> record_header_at(std::uint16_t slot) const;
  Result<MutableByteSpan> record_slice_mut(std::uint16_t slot);
  Result<std::uint16_t> append_record(ByteSpan bytes);
  Result<bool> try_reuse_slot(std::uint16_t slot, ByteSpan bytes);
  Result<bool> try_update_slot(std::uint16_t slot, ByteSpan bytes);
  Status mark_slot_free(std::uint16_t slot);
  Result<std::size_t> live_record_count() const;
  // Whether any slot holds a live record; stops at the first one, so that freeing the records of
  // a page one by one does not read every slot each time.
  Result<bool> has_live_record() const;
  Result<bool> has_free_slots() const;

  MutableByteSpan bytes() const { return bytes_; }

 private:
  static constexpr std::size_t kTrailerSize = 4;
  static constexpr std::size_t kOffRecordCount = 0;
  static constexpr std::size_t kOffFreeSpace = 2;

  explicit RecordPage(MutableByteSpan bytes) : bytes_(bytes) {}
  Result<std::size_t> usable_size() const {
    if (bytes_.size() < kTrailerSize) return smaller_than_trailer();
    return bytes_.size() - kTrailerSize;
  }
  // Field reads that stay inside the usable region.
  Result<std::uint16_t> read_u16(std::size_t offset) const {
    TRY_ASSIGN(const std::size_t usable, usable_size());
    if (offset > usable || usable - offset < 2) return short_read_u16();
    return get_u16(bytes_, offset);
  }
  Result<std::uint32_t> read_u32(std::size_t offset) const;
  // The errors of the inline reads, made out of line.
  static GraphError smaller_than_trailer();
  static GraphError short_read_u16();
  static GraphError oversized_page();
  // Records live in [free space offset, usable end). An offset inside the page header or the
  // directory (a damaged entry) would let slot writes overwrite the count, the free space offset
  // or the entries, and header reads there would take those bytes for a record.
  Status check_record_area(std::uint16_t offset) const;
  // A placed record must be non-empty and carry a header that states its own length.
  static Status check_record(ByteSpan bytes);
  // Writes `bytes` over the slot area when it is large enough; false leaves the page unchanged.
  Result<bool> place_in_slot(std::uint16_t slot, ByteSpan bytes);

  MutableByteSpan bytes_;
};

}  // namespace tandrel::storage
