/*
 * Implements a slotted page over a borrowed byte span: directory entries grow upward after the
 * header, record data grows downward from the usable end, and the gap between them is the free
 * space. A record enters through append_record, which adds a slot, or place_in_slot, which
 * overwrites an existing one. Freeing rewrites the slot's header and keeps its area and directory
 * entry for reuse. Stored offsets are checked against the header fields before the bytes behind
 * them are used. A fresh page needs initialize before its first append, because a free space
 * offset of 0 lies before the directory and is refused.
 */
#include "storage/page.h"

#include <algorithm>
#include <limits>

namespace tandrel::storage {

namespace {

constexpr std::size_t kOffFreeListNext = 4;

// Rounds up to a multiple of 8: 13 gives 20 with the low three bits cleared, which is 16, and 16
// stays 16.
constexpr std::size_t round_up8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }
// Slot 3 has its entry at 16 + 6 = 22. Called with the record count, this gives the end of the
// directory.
constexpr std::size_t directory_entry(std::size_t slot) { return kRecordPageHeaderSize + 2 * slot; }

void zero(MutableByteSpan bytes, std::size_t from, std::size_t to) {
  std::fill(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to), std::uint8_t{0});
}

}  // namespace

// The trailer is tested first because the second test subtracts it from an unsigned size. The
// smallest page accepted has 20 bytes, 16 of header and 4 of trailer.
Result<RecordPage> RecordPage::from_bytes(MutableByteSpan bytes) {
  if (bytes.size() < kTrailerSize) {
    return GraphError::corruption("page smaller than checksum metadata region");
  }
  if (bytes.size() - kTrailerSize < kRecordPageHeaderSize) {
    return GraphError::corruption("page smaller than header size");
  }
  return RecordPage(bytes);
}

GraphError RecordPage::smaller_than_trailer() { return GraphError::corruption("page smaller than checksum metadata"); }

GraphError RecordPage::short_read_u16() { return GraphError::corruption("record page short read for u16"); }

GraphError RecordPage::oversized_page() { return GraphError::invalid_argument("page size exceeds u16::MAX"); }

Result<std::uint32_t> RecordPage::read_u32(std::size_t offset) const {
  TRY_ASSIGN(const std::size_t usable, usable_size());
  // Subtracting after the range test keeps a large offset from wrapping, as offset + 4 could.
  if (offset > usable || usable - offset < 4) {
    return GraphError::corruption("record page short read for u32");
  }
  return get_u32(bytes_, offset);
}

void RecordPage::initialize() {
  auto size = page_size();
  auto count = record_count();
  auto free_space = free_space_offset();
  // A page too large for 16-bit offsets stays fresh; every later operation reports its size.
  if (!size || !count || !free_space) return;
  // Only a page with both fields zero counts as fresh, so calling this on a page in use changes
  // nothing. A 4096-byte page starts with its free space offset at 4092.
  if (*count == 0 && *free_space == 0) put_u16(bytes_, kOffFreeSpace, *size);
}

Status RecordPage::set_free_space_offset(std::uint16_t offset) {
  TRY_ASSIGN(const std::uint16_t size, page_size());
  // An offset equal to the size is allowed: it means that no record data has been placed.
  if (offset > size) return GraphError::invalid_argument("free space offset beyond page size");
  put_u16(bytes_, kOffFreeSpace, offset);
  return ok_status();
}

Result<std::uint32_t> RecordPage::free_list_next() const { return read_u32(kOffFreeListNext); }

Result<std::size_t> RecordPage::available_space() const {
  TRY_ASSIGN(const std::uint16_t size, page_size());
  TRY_ASSIGN(const std::uint16_t count, record_count());
  TRY_ASSIGN(const std::uint16_t free_space, free_space_offset());
  // With 3 records the directory ends at 22, so a free space offset of 4000 leaves 3978 bytes.
  const std::size_t directory_end = directory_entry(count);
  if (free_space < directory_end) return GraphError::corruption("free space offset precedes directory");
  if (free_space > size) return GraphError::corruption("free space offset beyond payload region");
  return std::size_t(free_space) - directory_end;
}

Result<bool> RecordPage::can_fit(std::size_t length) const {
  TRY_ASSIGN(const std::size_t available, available_space());
  // Checked first so that rounding a huge length cannot wrap.
  if (length > available) return false;
  // The 2 pays for the new directory entry: a 20-byte record rounds to 24 and needs 26 bytes.
  return round_up8(length) + 2 <= available;
}

Result<std::uint16_t> RecordPage::record_offset(std::uint16_t slot) const {
  TRY_ASSIGN(const std::uint16_t count, record_count());
  if (slot >= count) return GraphError::invalid_argument("record index out of bounds");
  return read_u16(directory_entry(slot));
}

Status RecordPage::set_record_offset(std::uint16_t slot, std::uint16_t offset) {
  TRY_ASSIGN(const std::uint16_t count, record_count());
  // A slot equal to the count appends; a higher one would leave unwritten entries in between.
  if (slot > count) return GraphError::invalid_argument("record index beyond current count");
  TRY_ASSIGN(const std::uint16_t size, page_size());
  const std::size_t position = directory_entry(slot);
  if (position + 2 > size) return GraphError::invalid_argument("directory position outside page");
  if (slot == count) {
    // A new entry takes two bytes of free space; it must not land on record data.
    TRY_ASSIGN(const std::uint16_t free_space, free_space_offset());
    if (position + 2 > free_space) {
      return GraphError::invalid_argument("directory would overlap record data");
    }
    put_u16(bytes_, kOffRecordCount, std::uint16_t(count + 1));
  }
  put_u16(bytes_, position, offset);
  return ok_status();
}

Status RecordPage::check_record_area(std::uint16_t offset) const {
  TRY_ASSIGN(const std::uint16_t count, record_count());
  if (offset < directory_entry(count)) {
    return GraphError::corruption("record offset overlaps page directory");
  }
  TRY_ASSIGN(const std::uint16_t free_space, free_space_offset());
  // Together with the test above this confines records to the area at or after both the directory
  // end and the free space offset.
  if (offset < free_space) return GraphError::corruption("record offset precedes free space offset");
  return ok_status();
}

Result<std::pair<std::size_t, std::size_t>> RecordPage::record_bounds(std::uint16_t offset) const {
  TRY_ASSIGN(const std::uint16_t size, page_size());
  if (offset >= size) return GraphError::corruption("record offset outside page");
  // The header must lie wholly inside the usable region before it is read for the length.
  if (std::size_t(offset) + kRecordHeaderSize > size) {
    return GraphError::corruption("record header truncated");
  }
  TRY_STATUS(check_record_area(offset));
  TRY_ASSIGN(const RecordHeader header,
             RecordHeader::from_bytes(ByteSpan(bytes_).subspan(offset, kRecordHeaderSize)));
  // The end comes from the length in the record's own header: a payload of 13 at offset 4000 ends
  // at 4000 + 8 + 16 = 4024. As the header is 8 bytes itself, this equals the whole record rounded
  // up, which is the room append_record took.
  const std::size_t end = std::size_t(offset) + kRecordHeaderSize + round_up8(header.payload_length);
  if (end > size) return GraphError::corruption("record extends past end of page");
  return std::pair<std::size_t, std::size_t>{offset, end};
}

// Checks that the header lies in the record area, but not that the payload ends inside the page.
// Code that touches the payload goes through record_bounds instead.
Result<RecordHeader> RecordPage::record_header_at(std::uint16_t slot) const {
  TRY_ASSIGN(const std::uint16_t offset, record_offset(slot));
  TRY_ASSIGN(const std::uint16_t size, page_size());
  if (std::size_t(offset) + kRecordHeaderSize > size) {
    return GraphError::corruption("record header extends beyond page");
  }
  TRY_STATUS(check_record_area(offset));
  return RecordHeader::from_bytes(ByteSpan(bytes_).subspan(offset, kRecordHeaderSize));
}

Result<MutableByteSpan> RecordPage::record_slice_mut(std::uint16_t slot) {
  TRY_ASSIGN(const std::uint16_t offset, record_offset(slot));
  TRY_ASSIGN(const auto bounds, record_bounds(offset));
  // The slice covers the record header and the padding as well as the payload.
  return bytes_.subspan(bounds.first, bounds.second - bounds.first);
}

Status RecordPage::check_record(ByteSpan bytes) {
  if (bytes.empty()) return GraphError::invalid_argument("record payload cannot be empty");
  // The slot area is sized from the stored header, so a record whose header disagrees with its
  // length would make later bounds cover bytes it never wrote.
  auto header = RecordHeader::from_bytes(bytes);
  // The header parse fails for fewer than 8 bytes, and testing it first keeps the subtraction from
  // wrapping.
  if (!header || bytes.size() - kRecordHeaderSize != header->payload_length) {
    return GraphError::invalid_argument("record bytes do not match their header");
  }
  return ok_status();
}

Result<std::uint16_t> RecordPage::append_record(ByteSpan bytes) {
  TRY_STATUS(check_record(bytes));
  const std::size_t n = bytes.size();
  TRY_ASSIGN(const std::size_t available, available_space());
  // The same test as can_fit, made again because a caller may append without asking first. The
  // plain comparison comes first so that rounding cannot wrap.
  if (n > available || round_up8(n) + 2 > available) {
    return GraphError::invalid_argument("insufficient space for record");
  }
  const std::size_t p = round_up8(n);
  TRY_ASSIGN(const std::uint16_t free_space, free_space_offset());
  if (free_space < p) return GraphError::corruption("free space calculation underflowed");
  // The length is rounded, not the position: with free space at 4092, a 20-byte record starts at
  // 4068, and the 4 bytes from 4088 on are zeroed as padding.
  const std::size_t start = free_space - p;
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + std::ptrdiff_t(start));
  zero(bytes_, start + n, free_space);
  TRY_ASSIGN(const std::uint16_t count, record_count());
  if (count == std::numeric_limits<std::uint16_t>::max()) {
    return GraphError::invalid_argument("record count would overflow u16");
  }
  // The errors above leave the directory, the count and the free space offset as they were; at
  // most, free space has been written. These three writes make the record visible and belong
  // together.
  put_u16(bytes_, directory_entry(count), std::uint16_t(start));
  put_u16(bytes_, kOffRecordCount, std::uint16_t(count + 1));
  put_u16(bytes_, kOffFreeSpace, std::uint16_t(start));
  return count;
}

Result<bool> RecordPage::place_in_slot(std::uint16_t slot, ByteSpan bytes) {
  TRY_ASSIGN(const std::uint16_t offset, record_offset(slot));
  TRY_ASSIGN(const auto bounds, record_bounds(offset));
  const auto [start, end] = bounds;
  // The room is what the slot's current header states. The new header then defines the area, so 20
  // bytes written over a 40-byte area give later bounds of 24.
  if (end - start < round_up8(bytes.size())) return false;
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + std::ptrdiff_t(start));
  zero(bytes_, start + bytes.size(), end);
  return true;
}

Result<bool> RecordPage::try_reuse_slot(std::uint16_t slot, ByteSpan bytes) {
  TRY_STATUS(check_record(bytes));
  TRY_ASSIGN(const RecordHeader header, record_header_at(slot));
  // A live slot gives false before anything is written, and so does a free slot that is too small,
  // which lets a caller simply move on to the next one.
  if (header.kind != RecordKind::Free) return false;
  return place_in_slot(slot, bytes);
}

Result<bool> RecordPage::try_update_slot(std::uint16_t slot, ByteSpan bytes) {
  TRY_STATUS(check_record(bytes));
  // The current kind is not looked at here, unlike in try_reuse_slot, so the caller must name the
  // slot of the record it means to replace.
  return place_in_slot(slot, bytes);
}

Status RecordPage::mark_slot_free(std::uint16_t slot) {
  TRY_ASSIGN(const std::uint16_t offset, record_offset(slot));
  TRY_ASSIGN(const auto bounds, record_bounds(offset));
  const auto [start, end] = bounds;
  TRY_ASSIGN(const RecordHeader header,
             RecordHeader::from_bytes(ByteSpan(bytes_).subspan(start, kRecordHeaderSize)));
  // Freeing a slot twice is harmless: the second call changes nothing and reports success.
  if (header.kind == RecordKind::Free) return ok_status();
  if (end - start < kRecordHeaderSize) return GraphError::corruption("record slot smaller than header");
  // The free header claims the whole area less its own 8 bytes, padding included. A 24-byte area
  // stores 16, so record_bounds finds the same 24 bytes when the slot is reused.
  RecordHeader{RecordKind::Free, std::uint32_t(end - start - kRecordHeaderSize)}.write_to(
      bytes_.subspan(start, kRecordHeaderSize));
  zero(bytes_, start + kRecordHeaderSize, end);
  return ok_status();
}

Result<std::size_t> RecordPage::live_record_count() const {
  TRY_ASSIGN(const std::uint16_t count, record_count());
  std::size_t live = 0;
  for (std::uint16_t slot = 0; slot < count; ++slot) {
    // A single damaged entry fails the whole count instead of being skipped.
    TRY_ASSIGN(const RecordHeader header, record_header_at(slot));
    if (header.kind != RecordKind::Free) ++live;
  }
  return live;
}

Result<bool> RecordPage::has_live_record() const {
  TRY_ASSIGN(const std::uint16_t count, record_count());
  for (std::uint16_t slot = 0; slot < count; ++slot) {
    TRY_ASSIGN(const RecordHeader header, record_header_at(slot));
    // Entries after the first live one are not read, so damage in them goes unreported here. A
    // page without records gives false.
    if (header.kind != RecordKind::Free) return true;
  }
  return false;
}

Result<bool> RecordPage::has_free_slots() const {
  TRY_ASSIGN(const std::uint16_t count, record_count());
  for (std::uint16_t slot = 0; slot < count; ++slot) {
    TRY_ASSIGN(const RecordHeader header, record_header_at(slot));
    // Says nothing about size: the free slot found may still be too small for a given record.
    if (header.kind == RecordKind::Free) return true;
  }
  return false;
}

}  // namespace tandrel::storage
