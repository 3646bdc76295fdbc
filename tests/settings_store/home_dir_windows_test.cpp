// The product home on Windows: ZEM_HOME, LOCALAPPDATA, USERPROFILE, and the
// guard that points ZEM_HOME at a test's directory.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync_fixtures.h"
#include "settings_store/home_dir_testing.h"
#include "zem/settings_store/home_dir.h"
#include "zem/support/fatal_error.h"

namespace zem::settings_store {

std::string test_support::HomeDirTest::set_default_base(const std::string& base) {
  set("LOCALAPPDATA", base);
  return base + "\\zem";
}

namespace {

namespace fs = std::filesystem;
using zem::testing::CurrentDirGuard;
using zem::testing::entries;
using zem::testing::EnvGuard;
using zem::testing::raw_env;

std::string utf8(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

constexpr std::uint16_t kLoneSurrogate = 0xD800;

// A value for a variable: unset, text, or text followed by an unpaired
// surrogate.
struct Value {
  enum Kind { kUnset, kText, kNotUnicode } kind = kUnset;
  std::string text;
};
const Value kUnset{};
Value text(std::string t) { return {Value::kText, std::move(t)}; }
Value not_unicode(std::string t) { return {Value::kNotUnicode, std::move(t)}; }

// Every case runs in an empty working directory of its own, so that a
// relative home lands there, and with the three variables put back after.
class WindowsHomeTest : public ::testing::Test {
 protected:
  static void put(const std::string& name, const Value& value) {
    switch (value.kind) {
      case Value::kUnset:
        ASSERT_FALSE(platform::unset_env(name)) << name;
        break;
      case Value::kText:
        ASSERT_FALSE(platform::set_env(name, value.text)) << name;
        break;
      case Value::kNotUnicode: {
        std::vector<std::uint16_t> units(value.text.begin(), value.text.end());
        units.push_back(kLoneSurrogate);
        ASSERT_FALSE(platform::set_env_raw_for_testing(name, units)) << name;
        break;
      }
    }
  }

  std::string in_tmp(const std::string& relative) const {
    return utf8(tmp_.path()) + "\\" + relative;
  }

  // Members are made in this order: the lock before anything changes.
  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  EnvGuard env_{"ZEM_HOME", "LOCALAPPDATA", "USERPROFILE"};
  zem::testing::TempDir tmp_;
  CurrentDirGuard cwd_{tmp_.path()};
};

TEST_F(WindowsHomeTest, DefaultLocation) {
  put("ZEM_HOME", kUnset);
  struct Case {
    Value local_app_data;
    Value user_profile;
    std::string expected;
  };
  const Case cases[] = {
      {text("C:\\Data"), kUnset, "C:\\Data\\zem"},
      // No doubled separator after one that is already there.
      {text("C:\\Data\\"), text("C:\\Users\\u"), "C:\\Data\\zem"},
      {text("C:/Data/"), kUnset, "C:/Data/zem"},
      // A bare drive still gets its separator: "C:zem" would be drive-relative.
      {text("C:"), kUnset, "C:\\zem"},
      {kUnset, text("D:"), "D:\\AppData\\Local\\zem"},
      {text(""), text("C:\\Users\\u"), "C:\\Users\\u\\AppData\\Local\\zem"},
      {kUnset, text("C:\\Users\\u\\"), "C:\\Users\\u\\AppData\\Local\\zem"},
      {not_unicode("C:\\Data"), text("C:\\Users\\u"), "C:\\Users\\u\\AppData\\Local\\zem"},
      // An empty USERPROFILE still counts, and gives a relative home.
      {kUnset, text(""), "AppData\\Local\\zem"},
      {text(""), text(""), "AppData\\Local\\zem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_app_data.text + " | " + c.user_profile.text);
    put("LOCALAPPDATA", c.local_app_data);
    put("USERPROFILE", c.user_profile);
    EXPECT_EQ(utf8(default_home_dir()), c.expected);
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "default_home_dir creates nothing";
}

TEST_F(WindowsHomeTest, HomeDirCreatesTheDefaultLocationWithItsAncestors) {
  put("ZEM_HOME", text(""));
  struct Case {
    Value local_app_data;
    Value user_profile;
    std::string expected;
  };
  const Case cases[] = {
      {text(in_tmp("local\\")), text(in_tmp("profile")), in_tmp("local\\zem")},
      {text(""), text(in_tmp("profile")), in_tmp("profile\\AppData\\Local\\zem")},
      // Below the working directory.
      {kUnset, text(""), "AppData\\Local\\zem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    put("LOCALAPPDATA", c.local_app_data);
    put("USERPROFILE", c.user_profile);
    const fs::path home = home_dir();
    EXPECT_EQ(utf8(home), c.expected);
    EXPECT_TRUE(fs::is_directory(home));
    EXPECT_TRUE(fs::is_empty(home));
    EXPECT_EQ(home_dir(), home) << "a second call finds the same home";
  }
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"AppData", "local", "profile"}));
}

TEST_F(WindowsHomeTest, ZemHomeComesFirst) {
  put("LOCALAPPDATA", text(in_tmp("local")));
  put("USERPROFILE", text(in_tmp("profile")));
  // Taken as written, a trailing backslash included.
  for (const std::string& value : {in_tmp("explicit"), in_tmp("a\\b\\c\\")}) {
    SCOPED_TRACE(value);
    put("ZEM_HOME", text(value));
    const fs::path home = home_dir();
    EXPECT_EQ(utf8(home), value);
    EXPECT_TRUE(fs::is_directory(home));
  }
  // Not Unicode counts as unset.
  put("ZEM_HOME", not_unicode(in_tmp("raw")));
  EXPECT_EQ(utf8(home_dir()), in_tmp("local\\zem"));
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"a", "explicit", "local"}));
}

TEST_F(WindowsHomeTest, NeitherVariableIsFatal) {
  struct Case {
    Value zem_home;
    Value local_app_data;
    Value user_profile;
    std::string message;
  };
  const std::string prefix = "LOCALAPPDATA or USERPROFILE must be set on Windows: ";
  const Case cases[] = {
      {kUnset, kUnset, kUnset, prefix + "NotPresent"},
      {text(""), text(""), kUnset, prefix + "NotPresent"},
      {not_unicode("C:\\h"), not_unicode("C:\\Data"), kUnset, prefix + "NotPresent"},
      // The value escaped and quoted, the surrogate as \u{d800}.
      {kUnset, kUnset, not_unicode("C:\\Users\\"), prefix + R"(NotUnicode("C:\\Users\\\u{d800}"))"},
      {kUnset, text(""), not_unicode("\"u\""), prefix + R"(NotUnicode("\"u\"\u{d800}"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    put("ZEM_HOME", c.zem_home);
    put("LOCALAPPDATA", c.local_app_data);
    put("USERPROFILE", c.user_profile);
    for (auto* resolve : {&default_home_dir, &home_dir}) {
      try {
        resolve();
        ADD_FAILURE() << "no FatalError";
      } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(WindowsHomeTest, CreationFailureCarriesTheSystemsError) {
  if ((GetLogicalDrives() & (1U << ('Q' - 'A'))) != 0) GTEST_SKIP() << "there is a drive Q:";
  put("ZEM_HOME", text("Q:\\no-such-drive\\zem"));
  // The system's own code and text for the directory nearest the root
  // (ERROR_PATH_NOT_FOUND on Windows; Wine says ERROR_FILE_NOT_FOUND).
  ASSERT_FALSE(CreateDirectoryW(L"Q:\\no-such-drive", nullptr));
  const std::error_code error = platform::os_error(static_cast<int>(GetLastError()));
  const std::string expected =
      "Failed to create ZEM_HOME directory: Os { code: " + std::to_string(error.value()) +
      ", kind: \"NotFound\", message: " + quote_escaped(io_error_display_text(error)) + " }";
  try {
    home_dir();
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

TEST_F(WindowsHomeTest, HomeGuardRemovesAZemHomeThatWasNotUnicode) {
  put("ZEM_HOME", not_unicode("C:\\old"));
  {
    const zem::testing::HomeGuard guard(tmp_.path());
    EXPECT_EQ(guard.previous(), std::nullopt);
    const platform::EnvValue inside = platform::get_env("ZEM_HOME");
    const auto* value = std::get_if<std::string>(&inside);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, utf8(tmp_.path()));
    EXPECT_NE(_wgetenv(L"ZEM_HOME"), nullptr) << "the C runtime's copy follows";
  }
  // Gone from the process environment and from the C runtime's copy alike.
  EXPECT_EQ(raw_env("ZEM_HOME"), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<platform::EnvUnset>(platform::get_env("ZEM_HOME")));
  EXPECT_EQ(_wgetenv(L"ZEM_HOME"), nullptr);
  EXPECT_EQ(std::getenv("ZEM_HOME"), nullptr);
}

}  // namespace
}  // namespace zem::settings_store
