/*
 * Makes a uniquely named directory through POSIX mkdtemp and deletes its whole tree on
 * destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace tandrel::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::is_directory(parent, ec) ? parent : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "tandrel-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code, a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tandrel::testing
