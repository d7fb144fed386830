#include "pager/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

namespace tandrel::pager {

namespace {

// A new open file description of the file behind `fd`, or -1. A mapping keeps the description
// it was made from alive until the mapping is torn down, and when a process dies that can
// happen after the process has been reported gone. The file's lock lives on the pager's own
// description, so mapping that one would leave the file locked for a moment after a crash, and
// a restart right then would be refused as a second process.
int fresh_description(int fd, bool writable) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

}  // namespace

Result<std::unique_ptr<Mmap>> Mmap::map(const File& file, std::uint64_t length, bool writable) {
  if (length == 0 || length > std::numeric_limits<std::size_t>::max())
    return GraphError::invalid_argument("mapping length out of range");
  // Without /proc the file's own descriptor is mapped.
  const int own = fresh_description(file.fd(), writable);
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* addr = ::mmap(nullptr, std::size_t(length), protection, MAP_SHARED, own >= 0 ? own : file.fd(), 0);
  const int map_errno = errno;
  // The mapping holds what it needs; the descriptor itself is not kept.
  if (own >= 0) ::close(own);
  if (addr == MAP_FAILED) return GraphError::io_from_errno(map_errno);
  return std::unique_ptr<Mmap>(new Mmap(addr, std::size_t(length), writable));
}

Mmap::~Mmap() { ::munmap(addr_, length_); }

void Mmap::release(std::uint64_t offset, std::size_t size) const {
  static const std::uint64_t kPage = std::uint64_t(::sysconf(_SC_PAGESIZE));
  const std::uint64_t begin = offset / kPage * kPage;
  const std::uint64_t end = std::min<std::uint64_t>((offset + size + kPage - 1) / kPage * kPage, length_);
  // Advice only: on a shared mapping nothing is lost, so a refusal changes nothing.
  if (begin < end) ::madvise(static_cast<std::uint8_t*>(addr_) + begin, std::size_t(end - begin), MADV_DONTNEED);
}

}  // namespace tandrel::pager
