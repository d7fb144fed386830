/*
 * Implements the file handle on positional POSIX calls, so the descriptor's own offset plays no
 * part. Opening, reading, writing, truncating, reserving and syncing first ask the process-wide
 * fault hook, and an injected failure returns before the system call is made; the size, link,
 * identity and file system queries skip the hook. System errors come back as results built from
 * errno, except that the file system type falls back to 0. Opens, transfers, truncation,
 * reservation and syncs are repeated when a signal interrupts them.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace tandrel {

namespace {

// `installed` mirrors whether `hook` holds a callable, which lets consult skip the mutex in the
// usual case of no hook. `hook` itself is touched only under the mutex.
struct HookSlot {
  std::mutex mutex;
  FaultHook hook;
  std::atomic<bool> installed{false};
};

HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

FaultAction consult(FileOp op, const std::string& path) {
  auto& slot = hook_slot();
  if (!slot.installed.load(std::memory_order_acquire)) return {};
  // The hook is copied under the lock and run after its release, so a hook may itself make File
  // calls or replace the hook without deadlocking.
  FaultHook hook;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    hook = slot.hook;
  }
  // The hook may have been removed between the flag check and the copy, and calling an empty
  // std::function would throw.
  return hook ? hook(op, path) : FaultAction{};
}

}  // namespace

void set_fault_hook(FaultHook hook) {
  auto& slot = hook_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.hook = std::move(hook);
  slot.installed.store(static_cast<bool>(slot.hook), std::memory_order_release);
}

namespace {

Result<int> open_descriptor(const std::string& path, int flags) {
  // Any action but None fails the open, ShortWrite included, since an open has nothing to shorten.
  if (auto f = consult(FileOp::Open, path); f.kind != FaultAction::Kind::None)
    return GraphError::io_from_errno(f.os_code);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return GraphError::io_from_errno(errno);
  return fd;
}

}  // namespace

Result<File> File::open_read_only(const std::string& path) {
  TRY_ASSIGN(int fd, open_descriptor(path, O_RDONLY | O_CLOEXEC));
  return File(fd, path);
}

Result<File> File::open(const std::string& path, bool create, bool* created) {
  if (auto f = consult(FileOp::Open, path); f.kind != FaultAction::Kind::None)
    return GraphError::io_from_errno(f.os_code);
  if (created) *created = false;
  auto attempt = [&](int flags) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = -1;
  if (create) {
    // Exclusive first, so the caller learns whether the directory gained an entry.
    fd = attempt(O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL);
    if (fd >= 0 && created) *created = true;
    // EEXIST alone goes on to the plain open below, with `fd` still negative; an existing file
    // thus leaves `created` false.
    if (fd < 0 && errno != EEXIST) return GraphError::io_from_errno(errno);
  }
  // Existing file (or a dangling symbolic link, whose target the plain create still makes).
  if (fd < 0) fd = attempt(O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0));
  if (fd < 0) return GraphError::io_from_errno(errno);
  return File(fd, path);
}

Status sync_parent_directory(const std::string& path) {
  std::string dir = path;
  // "db/graph" gives "db", "/graph" gives "/" and a bare "graph" gives ".".
  auto slash = dir.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else {
    dir.resize(slash == 0 ? 1 : slash);
  }
  // The hook is shown the directory, not `path`, so a test that matches the file's own name does
  // not catch this sync.
  if (auto f = consult(FileOp::Sync, dir); f.kind != FaultAction::Kind::None)
    return GraphError::io_from_errno(f.os_code);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return GraphError::io_from_errno(errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // close may overwrite errno, so the code left by fsync is kept first.
  const int saved = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; there is nothing more to be done there.
  if (rc != 0 && saved != EINVAL && saved != ENOTSUP) return GraphError::io_from_errno(saved);
  return {};
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, otherwise both destructors would close the same number.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return GraphError::io_from_errno(errno);
  return std::uint64_t(st.st_size);
}

Result<bool> File::still_linked() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return GraphError::io_from_errno(errno);
  // An unlinked file stays usable through its descriptor with a link count of 0; a remaining hard
  // link keeps the count above it.
  return st.st_nlink > 0;
}

Result<bool> File::same_file_as(const std::string& path) const {
  struct stat mine;
  if (::fstat(fd_, &mine) != 0) return GraphError::io_from_errno(errno);
  struct stat other;
  if (::stat(path.c_str(), &other) != 0) {
    // A missing file or a path through a non-directory means that nothing has that name, which is
    // an answer and not a failure.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return GraphError::io_from_errno(errno);
  }
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (auto f = consult(FileOp::Read, path_); f.kind != FaultAction::Kind::None)
    return GraphError::io_from_errno(f.os_code);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return GraphError::io_from_errno(errno);
    }
    // End of file. Asking for 4096 bytes at offset 8192 of a 10000-byte file reads 1808, then 0,
    // and returns 1808.
    if (n == 0) break;
    done += std::size_t(n);
  }
  return done;
}

Status File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto f = consult(FileOp::Write, path_);
  if (f.kind == FaultAction::Kind::Fail) return GraphError::io_from_errno(f.os_code);
  std::size_t limit = data.size();
  // Half the data really reaches the file before the error below, so a test gets a torn write:
  // 2048 bytes of 4096.
  if (f.kind == FaultAction::Kind::ShortWrite) limit = data.size() / 2;
  std::size_t done = 0;
  while (done < limit) {
    ssize_t n = ::pwrite(fd_, data.data() + done, limit - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return GraphError::io_from_errno(errno);
    }
    // Without progress the loop would never end, so a zero-byte write counts as a failure.
    if (n == 0) return GraphError::io_other("failed to write whole buffer");
    done += std::size_t(n);
  }
  if (limit < data.size()) return GraphError::io_other("failed to write whole buffer");
  return {};
}

Status File::write_all_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
  auto f = consult(FileOp::Write, path_);
  if (f.kind == FaultAction::Kind::Fail) return GraphError::io_from_errno(f.os_code);
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  std::size_t limit = total;
  if (f.kind == FaultAction::Kind::ShortWrite) limit = total / 2;
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
  std::size_t done = 0;
  while (done < limit) {
    // The parts from `done` on, up to the limit and the system's vector length.
    iov.clear();
    // The vector is rebuilt after each partial write. With parts of 10, 20 and 30 bytes and `done`
    // at 15, the first part uses up 10 of `skip`, the second enters from its byte 5 with 15 bytes,
    // and the third enters whole.
    std::size_t skip = done;
    std::size_t room = limit - done;
    for (auto part : parts) {
      if (iov.size() == IOV_MAX || room == 0) break;
      // The comparison also passes over empty parts, so they take up no vector entry.
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      const std::size_t take = std::min(part.size() - skip, room);
      // iovec has no const form; pwritev only reads from the buffers.
      iov.push_back(iovec{const_cast<std::uint8_t*>(part.data() + skip), take});
      room -= take;
      skip = 0;
    }
    ssize_t n = ::pwritev(fd_, iov.data(), int(iov.size()), off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return GraphError::io_from_errno(errno);
    }
    if (n == 0) return GraphError::io_other("failed to write whole buffer");
    done += std::size_t(n);
  }
  if (limit < total) return GraphError::io_other("failed to write whole buffer");
  return {};
}

Status File::set_len(std::uint64_t length) {
  if (auto f = consult(FileOp::Truncate, path_); f.kind != FaultAction::Kind::None)
    return GraphError::io_from_errno(f.os_code);
  int rc;
  do {
    // Growing the file this way adds bytes that read as zero.
    rc = ::ftruncate(fd_, off_t(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return GraphError::io_from_errno(errno);
  return {};
}

Status File::reserve(std::uint64_t offset, std::uint64_t length) {
  auto f = consult(FileOp::Write, path_);
  if (f.kind == FaultAction::Kind::Fail) return GraphError::io_from_errno(f.os_code);
  // There is no partial reservation to imitate, so a short write becomes a full disk and the
  // action's `os_code` is ignored.
  if (f.kind == FaultAction::Kind::ShortWrite) return GraphError::io_from_errno(ENOSPC);
  // fallocate rejects a zero length with EINVAL, whereas reserving nothing should succeed.
  if (length == 0) return {};
#if defined(__linux__)
  // Mode 0 allocates without changing the contents; unlike posix_fallocate it never falls back
  // to writing zeros over a range that may hold data.
  int rc;
  do {
    // Mode 0 also extends the file's size when the range ends past it.
    rc = ::fallocate(fd_, 0, off_t(offset), off_t(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return GraphError::io_from_errno(errno);
  return {};
#else
  static_cast<void>(offset);
  return GraphError::io_from_errno(ENOTSUP);
#endif
}

std::uint32_t File::file_system_type() const {
#if defined(__linux__)
  struct statfs st;
  if (::fstatfs(fd_, &st) == 0) return std::uint32_t(st.f_type);
#endif
  return 0;
}

Status File::sync_data() {
  if (auto f = consult(FileOp::Sync, path_); f.kind != FaultAction::Kind::None)
    return GraphError::io_from_errno(f.os_code);
  int rc;
#if defined(__APPLE__)
  // macOS has no fdatasync, and its fsync leaves the data in the drive's cache: F_FULLFSYNC is
  // what reaches stable storage. File systems that do not support it get fsync.
  do {
    rc = ::fcntl(fd_, F_FULLFSYNC);
  } while (rc != 0 && errno == EINTR);
  // Only codes that mean the request is unsupported lead to fsync; others, such as EIO, are
  // reported.
  if (rc != 0 && (errno == ENOTSUP || errno == EINVAL || errno == ENOTTY)) {
    do {
      rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
  }
#else
  do {
    // fdatasync still writes the metadata needed to read the data back, such as a changed file
    // size.
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
#endif
  if (rc != 0) return GraphError::io_from_errno(errno);
  return {};
}

}  // namespace tandrel
