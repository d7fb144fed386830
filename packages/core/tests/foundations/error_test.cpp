/*
 * Pins the exact text GraphError produces and the way acquire_lock treats a PoisonMutex. A table
 * drives the display and debug forms, so any change of wording or quoting fails here. The lock
 * tests poison a mutex by throwing on another thread while its guard is held, then expect a
 * corruption error and a log entry per attempt; a healthy mutex yields a guard to its value.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "util/lock.h"
#include "util/log.h"

namespace tandrel {
namespace {

struct DisplayCase {
  GraphError error;
  std::string display;
  std::string debug;
};

TEST(GraphErrorTest, RendersDisplayAndDiagnosticForms) {
  const DisplayCase cases[] = {
      {GraphError::not_found("edge"), "edge not found", "NotFound(\"edge\")"},
      {GraphError::corruption("x"), "corruption detected: x", "Corruption(\"x\")"},
      {GraphError::unsupported("y"), "unsupported feature: y", "UnsupportedFeature(\"y\")"},
      {GraphError::serialization("s"), "serialization error: s", "Serialization(\"s\")"},
      {GraphError::invalid_argument("a"), "invalid argument: a", "InvalidArgument(\"a\")"},
      {GraphError::corruption("bad \"page\" \\"), "corruption detected: bad \"page\" \\",
       "Corruption(\"bad \\\"page\\\" \\\\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(GraphErrorTest, IoKeepsTheOsError) {
  auto e = GraphError::io_from_errno(ENOENT);
  ASSERT_TRUE(e.io());
  EXPECT_EQ(e.io()->os_code, ENOENT);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(e.display().rfind("I/O error: ", 0), 0u);
  EXPECT_NE(e.display().find("(os error 2)"), std::string::npos);
}

TEST(AcquireLockTest, PoisonedMutexIsRefusedEveryTime) {
  log::ScopedCapture capture;
  PoisonMutex<bool> mutex;
  // Unwinding destroys the guard, which poisons the mutex. The exception is caught inside the
  // thread because one that escaped would call std::terminate, and join makes the poisoning
  // complete before the loop below.
  std::thread([&] {
    try {
      bool poisoned;
      auto guard = mutex.lock(poisoned);
      throw std::runtime_error("holder fails");
    } catch (const std::exception&) {
    }
  }).join();
  for (int i = 0; i < 2; ++i) {
    auto r = acquire_lock(mutex);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "corruption detected: Database lock poisoned - fatal error");
  }
  // One entry per refusal: two attempts, two entries.
  EXPECT_EQ(capture.sink().find("Database lock poisoned - fatal error").size(), 2u);
  // The lock was released again: a plain lock does not block.
  bool poisoned;
  auto guard = mutex.lock(poisoned);
  EXPECT_TRUE(poisoned);
}

TEST(AcquireLockTest, HealthyMutexGivesAGuard) {
  PoisonMutex<int> mutex(7);
  auto r = acquire_lock(mutex);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 7);
}

}  // namespace
}  // namespace tandrel
