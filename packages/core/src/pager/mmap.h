#pragma once
// Read-only shared mapping of a whole file, used by the pager to read pages without a system
// call each. It shows the file as of the moment of mapping for offsets beyond its length.

#include <cstdint>
#include <memory>

#include "util/bytes.h"
#include "util/file.h"
#include "util/result.h"

namespace tandrel::pager {

class Mmap {
 public:
  // Maps the first `length` bytes of `file` (length > 0); failure is Io.
  static Result<std::unique_ptr<Mmap>> map(const File& file, std::uint64_t length);
  ~Mmap();
  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;

  ByteSpan bytes() const { return {static_cast<const std::uint8_t*>(addr_), length_}; }

 private:
  Mmap(void* addr, std::size_t length) : addr_(addr), length_(length) {}
  void* addr_;
  std::size_t length_;
};

}  // namespace tandrel::pager
