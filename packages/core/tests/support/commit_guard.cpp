// Every engine test runs with the commit guard on, whatever the build type.

#include "db/core/graphdb.h"

namespace {

[[maybe_unused]] const bool kCommitGuardOn = [] {
  tandrel::db::GraphDB::set_commit_guard_for_testing(true);
  return true;
}();

}  // namespace
