#pragma once
// Page 0: magic, version, page size, id counters and the roots from which the database is found.

#include <cstdint>
#include <optional>

#include "model.h"
#include "util/bytes.h"
#include "util/result.h"

namespace tandrel::storage {

inline constexpr std::size_t kHeaderMinSize = 96;

struct Header {
  std::uint32_t page_size = 0;
  std::uint64_t next_node_id = 1;
  std::uint64_t next_edge_id = 1;
  std::uint64_t last_committed_tx_id = 0;
  std::optional<PageId> free_page_head;
  std::optional<PageId> last_record_page;
  std::optional<PageId> btree_index_page;
  std::optional<PageId> property_index_root;
  std::uint32_t btree_index_size = 0;
  std::uint32_t property_index_count = 0;
  std::uint16_t property_index_version = 1;

  // A fresh header for a new file; fails when the page size does not fit 32 bits.
  static Result<Header> create(std::uint64_t page_size);
  // No header yet (zero magic) gives an empty optional.
  static Result<std::optional<Header>> read(ByteSpan page);
  static Status write(const Header& header, MutableByteSpan page);

  friend bool operator==(const Header&, const Header&) = default;
};

}  // namespace tandrel::storage
