#pragma once
// The log as a reader sees it: the file grows in zeroed frames ahead of its frames, so tests
// that compare the log's bytes or length look at what lies before the first zeroed frame header.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "pager/pager.h"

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

}  // namespace tandrel::testing
