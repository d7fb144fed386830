#pragma once
// Shared mapping of a whole file, used by the pager to read pages without a system call each,
// and by the log to write frames in place. It shows the file as of the moment of mapping for
// offsets beyond its length; nothing may touch the mapping past the file's end.

#include <cstdint>
#include <memory>

#include "util/bytes.h"
#include "util/file.h"
#include "util/result.h"

namespace tandrel::pager {

class Mmap {
 public:
  // Maps the first `length` bytes of `file` (length > 0), for writing too when `writable` (the
  // file must be open for writing); failure is Io.
  static Result<std::unique_ptr<Mmap>> map(const File& file, std::uint64_t length, bool writable = false);
  ~Mmap();
  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;

  ByteSpan bytes() const { return {static_cast<const std::uint8_t*>(addr_), length_}; }
  // Lets the process's resident set give up the mapped pages around [offset, offset + size):
  // their contents stay in the file and come back on the next touch.
  void release(std::uint64_t offset, std::size_t size) const;
  // Empty unless mapped writable.
  MutableByteSpan writable_bytes() const {
    if (!writable_) return {};
    return {static_cast<std::uint8_t*>(addr_), length_};
  }

 private:
  Mmap(void* addr, std::size_t length, bool writable) : addr_(addr), length_(length), writable_(writable) {}
  void* addr_;
  std::size_t length_;
  bool writable_;
};

}  // namespace tandrel::pager
