/*
 * Encodes and decodes the fixed-offset header kept in page 0. Reading and writing share one table
 * of offsets, and a stored page number of 0 stands for an absent page in both directions. Reading
 * tells a page that has no header yet from a damaged one: zeroed magic gives an empty optional,
 * while other magic, a different major version or a short page is an error.
 */
#include "storage/header.h"

#include <algorithm>
#include <limits>
#include <string>

namespace tandrel::storage {

namespace {

constexpr std::uint8_t kMagic[8] = {'K', 'E', 'L', 'V', 'A', 'N', 'E', 0};
constexpr std::uint16_t kMajorVersion = 1;
constexpr std::uint16_t kMinorVersion = 2;

// Field offsets within page 0.
constexpr std::size_t kOffMajor = 8;
// Written but not compared on reading, so a page with another minor version is still accepted.
constexpr std::size_t kOffMinor = 10;
constexpr std::size_t kOffPageSize = 12;
constexpr std::size_t kOffNextNode = 16;
constexpr std::size_t kOffNextEdge = 24;
constexpr std::size_t kOffFreePageHead = 32;
constexpr std::size_t kOffLastRecordPage = 36;
constexpr std::size_t kOffLastTx = 40;
constexpr std::size_t kOffBtreePage = 48;
constexpr std::size_t kOffBtreeSize = 52;
constexpr std::size_t kOffPropRoot = 56;
constexpr std::size_t kOffPropCount = 60;
// This field ends at byte 66, inside the 96 bytes that read and write demand up front. A field
// placed beyond 96 needs a larger kHeaderMinSize too.
constexpr std::size_t kOffPropVersion = 64;

// The inverse of the value_or(0) calls in write. Page 0 holds the header itself, so 0 is free to
// mean no page.
std::optional<PageId> optional_page(std::uint32_t raw) {
  if (raw == 0) return std::nullopt;
  return raw;
}

GraphError short_page() { return GraphError::corruption("header page shorter than expected"); }

}  // namespace

Result<Header> Header::create(std::uint64_t page_size) {
  // The stored field has 32 bits: 4294967295 passes, while 4294967296 would become 0 in the cast
  // below.
  if (page_size > std::numeric_limits<std::uint32_t>::max()) {
    return GraphError::invalid_argument("page size exceeds u32::MAX");
  }
  Header header;
  header.page_size = std::uint32_t(page_size);
  return header;
}

Result<std::optional<Header>> Header::read(ByteSpan page) {
  if (page.size() < kHeaderMinSize) return short_page();
  const ByteSpan magic = page.first(8);
  // Must come before the comparison with kMagic, which would report a zeroed page as corrupt.
  if (std::all_of(magic.begin(), magic.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::optional<Header>();
  }
  if (!std::equal(magic.begin(), magic.end(), std::begin(kMagic))) {
    return GraphError::corruption("invalid kelvane header magic");
  }
  // Checked before the other fields are taken, because the offsets above describe this major
  // version's layout.
  const std::uint16_t major = get_u16(page, kOffMajor);
  if (major != kMajorVersion) {
    return GraphError::corruption("unsupported header major version " + std::to_string(major) +
                                  " (expected " + std::to_string(kMajorVersion) + ")");
  }
  Header h;
  h.page_size = get_u32(page, kOffPageSize);
  h.next_node_id = get_u64(page, kOffNextNode);
  h.next_edge_id = get_u64(page, kOffNextEdge);
  h.free_page_head = optional_page(get_u32(page, kOffFreePageHead));
  h.last_record_page = optional_page(get_u32(page, kOffLastRecordPage));
  h.last_committed_tx_id = get_u64(page, kOffLastTx);
  h.btree_index_page = optional_page(get_u32(page, kOffBtreePage));
  h.btree_index_size = get_u32(page, kOffBtreeSize);
  h.property_index_root = optional_page(get_u32(page, kOffPropRoot));
  h.property_index_count = get_u32(page, kOffPropCount);
  h.property_index_version = get_u16(page, kOffPropVersion);
  return std::optional<Header>(h);
}

Status Header::write(const Header& header, MutableByteSpan page) {
  if (page.size() < kHeaderMinSize) return short_page();
  // Clears the whole page, so nothing of its earlier content survives after the last field. The
  // Header passed in must therefore carry each value that is to be kept.
  std::fill(page.begin(), page.end(), std::uint8_t{0});
  std::copy(std::begin(kMagic), std::end(kMagic), page.begin());
  put_u16(page, kOffMajor, kMajorVersion);
  put_u16(page, kOffMinor, kMinorVersion);
  put_u32(page, kOffPageSize, header.page_size);
  put_u64(page, kOffNextNode, header.next_node_id);
  put_u64(page, kOffNextEdge, header.next_edge_id);
  put_u32(page, kOffFreePageHead, header.free_page_head.value_or(0));
  put_u32(page, kOffLastRecordPage, header.last_record_page.value_or(0));
  put_u64(page, kOffLastTx, header.last_committed_tx_id);
  put_u32(page, kOffBtreePage, header.btree_index_page.value_or(0));
  put_u32(page, kOffBtreeSize, header.btree_index_size);
  put_u32(page, kOffPropRoot, header.property_index_root.value_or(0));
  put_u32(page, kOffPropCount, header.property_index_count);
  put_u16(page, kOffPropVersion, header.property_index_version);
  return ok_status();
}

}  // namespace tandrel::storage
