#include "pager/mmap.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>

namespace tandrel::pager {

Result<std::unique_ptr<Mmap>> Mmap::map(const File& file, std::uint64_t length) {
  if (length == 0 || length > std::numeric_limits<std::size_t>::max())
    return GraphError::invalid_argument("mapping length out of range");
  void* addr = ::mmap(nullptr, std::size_t(length), PROT_READ, MAP_SHARED, file.fd(), 0);
  if (addr == MAP_FAILED) return GraphError::io_from_errno(errno);
  return std::unique_ptr<Mmap>(new Mmap(addr, std::size_t(length)));
}

Mmap::~Mmap() { ::munmap(addr_, length_); }

}  // namespace tandrel::pager
