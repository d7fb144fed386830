// Replays every kept fuzz input through the body of its target: the inputs that once broke a
// target (fuzz/regressions/<target>/) and the seed corpora (fuzz/corpus/<target>/).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/targets.h"

namespace tandrel::fuzz {
namespace {

namespace fs = std::filesystem;

struct TargetCase {
  const char* name;
  Violation (*run)(ByteSpan);
};

const TargetCase kTargets[] = {
    {"header", run_header},
    {"record_page", run_record_page},
    {"node_payload", run_node_payload},
    {"edge_payload", run_edge_payload},
    {"wal", run_wal},
    {"btree_index", run_btree_index},
    {"property_index", run_property_index},
    {"database", run_database},
    {"database_checked", run_database_checked},
};

std::vector<fs::path> kept_inputs(const std::string& target, const char* kind) {
  std::vector<fs::path> files;
  fs::path dir = fs::path(TANDREL_FUZZ_DIR) / kind / target;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzRegression : public ::testing::TestWithParam<TargetCase> {};

TEST_P(FuzzRegression, KeptInputsHoldEveryInvariant) {
  const TargetCase& target = GetParam();
  // Without seeds the replay would pass without running anything: a moved directory must show.
  ASSERT_FALSE(kept_inputs(target.name, "corpus").empty()) << "no seeds for " << target.name;
  for (const char* kind : {"regressions", "corpus"}) {
    for (const auto& path : kept_inputs(target.name, kind)) {
      SCOPED_TRACE(path.string());
      EXPECT_EQ(target.run(read_all(path)), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tandrel::fuzz
