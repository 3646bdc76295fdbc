// The fixture of the product home's tests on every OS.
#ifndef ZEM_TESTS_SETTINGS_STORE_HOME_DIR_TESTING_H_
#define ZEM_TESTS_SETTINGS_STORE_HOME_DIR_TESTING_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/env_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"

namespace zem::settings_store::test_support {

inline std::string text(const std::filesystem::path& path) {
  return platform::path_to_utf8_lossy(path);
}

inline bool is_empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::is_directory(dir) && std::filesystem::is_empty(dir);
}
inline bool is_empty_dir(const std::string& dir) {
  return is_empty_dir(platform::path_from_utf8(dir));
}

// Holds the test lock and puts every variable that takes part in finding the
// home back as it was.
class HomeDirTest : public ::testing::Test {
 protected:
  static void set(std::string_view name, const std::string& value) {
    ASSERT_FALSE(platform::set_env(name, value)) << name;
  }
  static void unset(std::string_view name) { ASSERT_FALSE(platform::unset_env(name)) << name; }
  static void set_not_unicode(std::string_view name, std::string_view prefix) {
    ASSERT_FALSE(zem::testing::set_env_not_unicode(name, prefix)) << name;
  }

  std::string in_tmp(std::string_view relative) const {
    return platform::path_to_utf8_lossy(tmp_.path()) + "/" + std::string(relative);
  }

  // Points the platform's default rule at `base`; returns the home it gives.
  // Defined by each OS's test file.
  static std::string set_default_base(const std::string& base);

  // Members are made in this order: the lock before anything changes.
  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::EnvGuard env_{"ZEM_HOME", "XDG_DATA_HOME", "HOME", "LOCALAPPDATA", "USERPROFILE"};
  zem::testing::TempDir tmp_;
};

}  // namespace zem::settings_store::test_support

#endif  // ZEM_TESTS_SETTINGS_STORE_HOME_DIR_TESTING_H_
