// The git runner's tests run on every OS: against the real git where there
// is one (POSIX), against the stand-in git.exe on Windows, where the suites
// have no real git. Each OS's test file defines how the fixture gets its git
// (git_runner_posix_test.cpp, git_runner_windows_test.cpp).
#ifndef ZEM_TESTS_SYNC_GIT_RUNNER_TESTING_H_
#define ZEM_TESTS_SYNC_GIT_RUNNER_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/env_testing.h"
#include "common/platform/platform.h"
#include "common/printers_testing.h"
#include "common/sync_fixtures.h"
#include "zem/sync/git_runner.h"

namespace zem::sync::test_support {

// What a test makes git do, in both forms: a shell command, which a real
// git runs as an alias, and the arguments that make the stand-in do it.
struct GitDoes {
  std::string shell;
  std::vector<std::string> stand_in;
};

class GitRunnerTest : public ::testing::Test {
 protected:
  // POSIX: skips without git. Windows: puts the stand-in first on PATH.
  void SetUp() override;

  // run_git_with_timeout with the arguments that make this OS's git do
  // `what`, stopped on `stop`.
  static GitResult run(const GitDoes& what, std::chrono::nanoseconds limit,
                       std::stop_token stop = {});

  static void set_path(const std::string& value) { ASSERT_FALSE(platform::set_env("PATH", value)); }

  // Members are made in this order: the lock before anything changes.
  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::EnvGuard env_{"PATH"};
  zem::testing::TempDir temp_;
  // Windows: the directory first on PATH, and the stand-in in it.
  std::filesystem::path bin_;
  std::filesystem::path stand_in_;
};

}  // namespace zem::sync::test_support

#endif  // ZEM_TESTS_SYNC_GIT_RUNNER_TESTING_H_
