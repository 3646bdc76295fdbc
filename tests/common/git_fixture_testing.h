// The frame of the fixtures' own tests, shared by the cases for every OS
// (sync_fixtures_test.cpp) and those with a stand-in git shell script
// (sync_fixtures_posix_test.cpp).
#ifndef ZEM_TESTS_COMMON_GIT_FIXTURE_TESTING_H_
#define ZEM_TESTS_COMMON_GIT_FIXTURE_TESTING_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/platform/platform.h"
#include "common/sync_fixtures.h"

namespace zem::testing {

inline std::string utf8(const std::filesystem::path& path) {
  return platform::path_to_utf8(path).value();
}

inline std::optional<std::string> env_text(std::string_view name) {
  platform::EnvValue value = platform::get_env(name);
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// The message of the FixtureFailure that `action` throws.
inline std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const FixtureFailure& failure) {
    return failure.what();
  }
  return "<no failure>";
}

class GitFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
  }
  TempDir temp_;
};

}  // namespace zem::testing

#endif  // ZEM_TESTS_COMMON_GIT_FIXTURE_TESTING_H_
