#pragma once
// The log as a reader sees it: the file grows in zeroed frames ahead of its frames, so tests
// that compare the log's bytes or length look at what lies before the first zeroed frame header.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "pager/pager.h"
#include "util/file.h"

namespace tandrel::testing {

inline Bytes read_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  constexpr std::size_t frame = pager::kWalFrameHeaderSize + pager::kPageSize;
  std::size_t end = std::min(bytes.size(), pager::kWalHeaderSize);
  while (end < bytes.size()) {
    auto header = bytes.begin() + std::ptrdiff_t(end);
    auto header_end = bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), end + pager::kWalFrameHeaderSize));
    if (std::all_of(header, header_end, [](std::uint8_t b) { return b == 0; })) break;
    end = std::min(bytes.size(), end + frame);
  }
  bytes.resize(end);
  return bytes;
}

inline std::uint64_t log_size(const std::string& path) { return read_log(path).size(); }

// A fault hook that fails a checkpoint's emptying of the log of the database at `db_path`: the
// truncation, or (where the log keeps its space) the first write to the log after the database
// file was synced.
inline FaultHook fail_log_emptying(const std::string& db_path) {
  auto file_synced = std::make_shared<bool>(false);
  const std::string log = pager::Wal::path_for(db_path);
  return [=](FileOp op, const std::string& p) {
    if (p == db_path && op == FileOp::Sync) *file_synced = true;
    const bool emptying = p == log && (op == FileOp::Truncate || (op == FileOp::Write && *file_synced));
    return emptying ? FaultAction{FaultAction::Kind::Fail, 5} : FaultAction{};
  };
}

}  // namespace tandrel::testing
