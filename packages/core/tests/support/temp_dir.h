#pragma once
// A fresh directory per test, removed with everything in it when the test ends.

#include <filesystem>
#include <string>

namespace tandrel::testing {

class TempDir {
 public:
  TempDir();
  // Under `parent` when it is a directory (a memory file system for tests whose thousands of
  // syncs model a disk rather than use one), otherwise where the default one goes.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Path of a file inside the directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tandrel::testing
