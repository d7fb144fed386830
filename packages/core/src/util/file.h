#pragma once
// RAII file handle over the OS file services the pager and the log use, with a test seam that
// can make the Nth call of a kind fail or write short.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace tandrel {

enum class FileOp : std::uint8_t { Open, Read, Write, Sync, Truncate };

// What an installed fault hook asks a file call to do instead of its normal work.
struct FaultAction {
  enum class Kind : std::uint8_t { None, Fail, ShortWrite } kind = Kind::None;
  int os_code = 5;  // EIO
};

// Test-only: every File call consults the hook when one is installed (nullptr removes it).
// The path lets a test aim at the database file or at the log.
using FaultHook = std::function<FaultAction(FileOp op, const std::string& path)>;
void set_fault_hook(FaultHook hook);

// Forces the directory entry of `path` (a file just created or renamed) to stable storage by
// syncing the directory that holds it.
Status sync_parent_directory(const std::string& path);

class File {
 public:
  // Opens read-write, creating with permission bits 0666 when `create` is set; never truncates.
  // `created`, when given, tells whether this call made the file.
  static Result<File> open(const std::string& path, bool create, bool* created = nullptr);
  // Opens for reading alone; never creates.
  static Result<File> open_read_only(const std::string& path);

  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  Result<std::uint64_t> size() const;
  // Whether `path` names this very file (same device and inode: a hard link, a symbolic link
  // or another spelling of its path). False when `path` names nothing.
  Result<bool> same_file_as(const std::string& path) const;
  // Reads up to out.size() bytes at `offset`; returns how many were read (short only at EOF).
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Writes all of `data` at `offset`, retrying partial writes.
  Status write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Writes `parts` back to back from `offset` in as few calls as the system allows: one file
  // call as far as the fault seam is concerned.
  Status write_all_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts);
  Status set_len(std::uint64_t length);
  // Makes the file system allocate the blocks of [offset, offset + length) now, so that a full
  // disk is reported here rather than when the range is written through a memory map (where it
  // would arrive as a signal). Consulted by the fault seam as a write. Unsupported: Io with
  // ENOTSUP (or the file system's own code).
  Status reserve(std::uint64_t offset, std::uint64_t length);
  // The file system's type, as statfs reports it on Linux; 0 where that is not known.
  std::uint32_t file_system_type() const;
  // Forces the file's data (not necessarily its metadata) to stable storage.
  Status sync_data();
  // False once the file has no name left (it was deleted, or its directory was, while open).
  Result<bool> still_linked() const;

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace tandrel
