#pragma once
// Shared helpers of the pager and log tests: opening with small settings, page patterns, raw
// file access and a scoped fault hook.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pager/pager.h"
#include "support/log_file.h"
#include "util/file.h"

namespace tandrel::pager::testing {

using tandrel::testing::log_size;
using tandrel::testing::read_log;

struct Options {
  bool wal_sync = true;
  bool use_mmap = false;
  std::uint64_t cache_size = 64;
  bool checksums = true;
  std::optional<std::uint64_t> max_size;
};

inline std::unique_ptr<Pager> open_pager(const std::string& path, Options o = {}) {
  auto pager = Pager::open_with_all_config(path, o.wal_sync, o.use_mmap, o.cache_size, o.checksums,
                                           o.max_size);
  EXPECT_TRUE(pager.ok()) << (pager.ok() ? "" : pager.error().debug());
  return pager.ok() ? std::move(pager).value() : nullptr;
}

// A page image whose body is `fill` throughout, with a valid trailer.
inline Bytes pattern(std::uint8_t fill, PageId id = 0) {
  Bytes page(kPageSize, fill);
  EXPECT_TRUE(Pager::apply_page_checksum(true, kPageSize, id, page).ok());
  return page;
}

// Sets the body of a cached page to `fill` and marks it dirty.
inline void set_page(Pager& pager, PageId id, std::uint8_t fill) {
  auto page = pager.fetch_page(id);
  ASSERT_TRUE(page.ok()) << page.error().debug();
  std::fill((*page)->data.begin(), (*page)->data.end() - kChecksumSize, fill);
  (*page)->dirty = true;
}

// The byte every body position of a page holds, or -1 when they differ.
inline int body_fill(ByteSpan page) {
  for (std::size_t i = 1; i + kChecksumSize < page.size(); ++i)
    if (page[i] != page[0]) return -1;
  return page[0];
}

inline int cached_fill(Pager& pager, PageId id) {
  auto page = pager.fetch_page(id);
  EXPECT_TRUE(page.ok()) << page.error().debug();
  return page.ok() ? body_fill((*page)->data) : -2;
}

// Logs the given pages as one committed transaction.
inline void commit(Pager& pager, TxId tx, const std::vector<PageId>& pages) {
  for (PageId id : pages) ASSERT_TRUE(pager.append_page_to_wal(id, tx).ok());
  ASSERT_TRUE(pager.settle_spilled_frames().ok());
  ASSERT_TRUE(pager.wal().append_commit_frame(tx).ok());
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, ByteSpan bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

inline constexpr std::uint64_t kFrameSize = kWalFrameHeaderSize + kPageSize;
// Byte offset of frame `n` (numbered from 1) in the log.
inline constexpr std::uint64_t frame_offset(std::uint32_t n) {
  return kWalHeaderSize + (n - 1) * kFrameSize;
}

// Installs a fault hook for the scope; the hook sees every file call.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook) { set_fault_hook(std::move(hook)); }
  ~ScopedFaultHook() { set_fault_hook(nullptr); }
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

// A hook that fails the `nth` (1-based) call of `op` on `path`.
inline FaultHook fail_nth(FileOp op, std::string path, int nth) {
  auto seen = std::make_shared<int>(0);
  return [=](FileOp o, const std::string& p) {
    if (o == op && p == path && ++*seen == nth) return FaultAction{FaultAction::Kind::Fail, 5};
    return FaultAction{};
  };
}

}  // namespace tandrel::pager::testing
