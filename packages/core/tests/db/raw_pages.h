#pragma once
// Direct access to the pages of a database file, behind the engine's back: for planting damage
// that only a reader of the file can find.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "pager/pager.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace tandrel::testing {

inline Bytes read_raw_page(const std::string& path, PageId id) {
  Bytes page(pager::kPageSize, 0);
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(id) * std::streamoff(pager::kPageSize));
  in.read(reinterpret_cast<char*>(page.data()), std::streamsize(page.size()));
  EXPECT_TRUE(in.good()) << "page " << id << " is not in " << path;
  return page;
}

inline void write_raw_page(const std::string& path, PageId id, ByteSpan page) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(std::streamoff(id) * std::streamoff(pager::kPageSize));
  out.write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
  ASSERT_TRUE(out.good());
}

inline void seal_page(Bytes& page) {
  put_u32(page, page.size() - pager::kChecksumSize,
          crc32(ByteSpan(page).first(page.size() - pager::kChecksumSize)));
}

// Changes one page of the file; with `reseal` the trailer is recomputed so that only the
// structure is damaged, without it the checksum goes stale too.
inline void patch_raw_page(const std::string& path, PageId id, const std::function<void(Bytes&)>& change,
                           bool reseal = true) {
  Bytes page = read_raw_page(path, id);
  change(page);
  if (reseal) seal_page(page);
  write_raw_page(path, id, page);
}

}  // namespace tandrel::testing
