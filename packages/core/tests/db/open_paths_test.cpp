// Paths that would make the database file its own log are refused before anything is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "db/core/graphdb.h"
#include "support/graph_fixture.h"

namespace tandrel::db {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, so two results are equal exactly when the file contents
// are.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(OpenPaths, RefusesPathsThatMakeTheFileItsOwnLog) {
  testing::GraphFixture g;
  g.add_node({"Kept"});
  ASSERT_TRUE(g->checkpoint().ok());
  g.close();
  const std::string path = g.path();
  const std::string log = path + ".wal";
  const std::string stored = file_bytes(path);
  const std::string named_log = "invalid argument: write-ahead log path names the database file itself: " + log;

  struct Case {
    const char* name;
    // For the NUL case, system calls that take C strings stop at the NUL. Both this path and its
    // ".wal" name would then resolve to the database file.
    std::string open;
    std::function<void()> prepare;
    std::string error;
  } const cases[] = {
      {"a NUL character", std::string(path).append(1, '\0').append(".db"), [] {},
       "invalid argument: database path contains a NUL character"},
      {"a hard link", path, [&] { fs::create_hard_link(path, log); }, named_log},
      {"a symbolic link", path, [&] { fs::create_symlink(path, log); }, named_log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating a link fails if the name is taken, so the previous case's link goes first. Removing
    // a link, hard or symbolic, leaves the database file in place.
    fs::remove(log);
    c.prepare();
    for (bool read_only : {false, true}) {
      Config config = testing::small_config();
      config.read_only = read_only;
      auto opened = GraphDB::open_with_config(c.open, config);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().display(), c.error);
      // Compared after each attempt, so a refusal that came after a write would show up here.
      EXPECT_EQ(file_bytes(path), stored);
    }
  }
  // With the link gone the same path must open again and still hold the node, so the refusals did
  // no lasting harm.
  fs::remove(log);
  g.open();
  ASSERT_TRUE(g.is_open());
  EXPECT_EQ(g->get_nodes_by_label("Kept").size(), 1u);
}

}  // namespace
}  // namespace tandrel::db
