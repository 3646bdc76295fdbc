#include "common/settings_store/home_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/fatal_error.h"
#include "common/sync_fixtures.h"

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> kHomeVariables = {"ZEM_HOME", "XDG_DATA_HOME", "HOME",
                                                            "LOCALAPPDATA", "USERPROFILE"};

// Holds the test lock and puts every variable that takes part in finding the
// home back as it was.
class HomeDirTest : public ::testing::Test {
 protected:
  HomeDirTest() {
    for (const std::string_view name : kHomeVariables) {
      saved_.emplace_back(std::string(name), platform::get_env(name));
    }
  }
  ~HomeDirTest() override {
    for (const auto& [name, value] : saved_) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        EXPECT_FALSE(platform::set_env(name, *text)) << name;
      } else if (std::holds_alternative<platform::EnvUnset>(value)) {
        EXPECT_FALSE(platform::unset_env(name)) << name;
      }
    }
  }

  void SetUp() override {
    for (const auto& [name, value] : saved_) {
      // Such a value could not be put back exactly.
      if (std::holds_alternative<platform::EnvNotUnicode>(value)) {
        GTEST_SKIP() << name << " is not valid Unicode";
      }
    }
  }

  static void set(std::string_view name, const std::string& value) {
    ASSERT_FALSE(platform::set_env(name, value)) << name;
  }
  static void unset(std::string_view name) { ASSERT_FALSE(platform::unset_env(name)) << name; }
  static void set_not_unicode(std::string_view name, std::string_view prefix) {
    std::vector<std::uint16_t> units(prefix.begin(), prefix.end());
#ifdef _WIN32
    units.push_back(0xD800);  // an unpaired surrogate
#else
    units.push_back(0xFF);  // never valid in UTF-8
#endif
    ASSERT_FALSE(platform::set_env_raw_for_testing(name, units)) << name;
  }

  std::string in_tmp(std::string_view relative) const {
    return platform::path_to_utf8_lossy(tmp_.path()) + "/" + std::string(relative);
  }

  // Points the platform's default rule at `base`; returns the home it gives.
  static std::string set_default_base(const std::string& base) {
#ifdef _WIN32
    set("LOCALAPPDATA", base);
    return base + "\\zem";
#else
    set("XDG_DATA_HOME", base);
    return base + "/zem";
#endif
  }

  // Members are made in this order: the lock before anything changes.
  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  std::vector<std::pair<std::string, platform::EnvValue>> saved_;
  zem::testing::TempDir tmp_;
};

std::string text(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

bool is_empty_dir(const fs::path& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }
bool is_empty_dir(const std::string& dir) { return is_empty_dir(platform::path_from_utf8(dir)); }

// ZEM_HOME comes first and is taken as written.
TEST_F(HomeDirTest, ExplicitHomeIsReturnedUnchanged) {
  set_default_base(in_tmp("default"));
  fs::create_directory(tmp_.path() / "existing");
  std::ofstream(tmp_.path() / "file") << "x";
  for (const std::string_view relative : {"existing", "a/b/c", "sep/", "file"}) {
    SCOPED_TRACE(relative);
    const std::string value = in_tmp(relative);
    set("ZEM_HOME", value);
    const fs::path home = home_dir();
    EXPECT_EQ(text(home), value);
    EXPECT_TRUE(fs::exists(home));
  }
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "sep"));
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / "file"));
  EXPECT_TRUE(is_empty_dir(tmp_.path() / "existing"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "default"));
  // A second call finds what the first made.
  EXPECT_EQ(home_dir(), home_dir());
}

TEST_F(HomeDirTest, EmptyOrNonUnicodeExplicitHomeIsIgnored) {
  const std::string expected = set_default_base(in_tmp("default"));
  set("ZEM_HOME", "");
  EXPECT_EQ(text(home_dir()), expected);
  EXPECT_TRUE(is_empty_dir(expected));

  set_not_unicode("ZEM_HOME", in_tmp("raw"));
  EXPECT_EQ(text(home_dir()), expected);
  EXPECT_EQ(fs::directory_iterator(tmp_.path())->path().filename(), "default");
}

#ifndef _WIN32
TEST_F(HomeDirTest, DefaultLocationOnPosix) {
  unset("ZEM_HOME");
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::string home = in_tmp("h");
  const std::vector<Case> cases = {
      {in_tmp("xdg"), home, in_tmp("xdg") + "/zem"},
      {in_tmp("xdg/"), std::nullopt, in_tmp("xdg/") + "zem"},
      {"relative/data", home, home + "/.local/share/zem"},
      {"", home, home + "/.local/share/zem"},
      {std::nullopt, home, home + "/.local/share/zem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg_data_home.value_or("(unset)"));
    c.xdg_data_home ? set("XDG_DATA_HOME", *c.xdg_data_home) : unset("XDG_DATA_HOME");
    c.home ? set("HOME", *c.home) : unset("HOME");
    EXPECT_EQ(text(default_home_dir()), c.expected);
    EXPECT_FALSE(fs::exists(c.expected)) << "default_home_dir creates nothing";
    EXPECT_EQ(text(home_dir()), c.expected);
    EXPECT_TRUE(is_empty_dir(c.expected));
    fs::remove_all(tmp_.path() / "xdg");
    fs::remove_all(tmp_.path() / "h");
  }
}

TEST_F(HomeDirTest, NoDefaultLocationIsFatal) {
  unset("ZEM_HOME");
  const auto expect_fatal = [](const std::string& message) {
    for (auto* resolve : {&default_home_dir, &home_dir}) {
      try {
        resolve();
        ADD_FAILURE() << "no FatalError";
      } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
  };
  unset("XDG_DATA_HOME");
  unset("HOME");
  expect_fatal("XDG_DATA_HOME or HOME must be set: NotPresent");

  set("XDG_DATA_HOME", "relative");
  set("HOME", "");
  expect_fatal("XDG_DATA_HOME or HOME must be set: NotPresent");

  set_not_unicode("HOME", "/home/x");
  const platform::EnvValue value = platform::get_env("HOME");
  const auto* raw = std::get_if<platform::EnvNotUnicode>(&value);
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(raw->quoted.starts_with("\"/home/x")) << raw->quoted;
  expect_fatal("XDG_DATA_HOME or HOME must be set: NotUnicode(" + raw->quoted + ")");
}
#endif  // _WIN32

TEST_F(HomeDirTest, CreationFailureIsFatal) {
  std::ofstream(tmp_.path() / "file") << "x";
  const auto expect_fatal = [](std::string_view prefix) {
    try {
      home_dir();
      ADD_FAILURE() << "no FatalError";
    } catch (const FatalError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(prefix)) << message;
      EXPECT_TRUE(message.find("Os { code: ") != std::string::npos) << message;
    }
  };
  set("ZEM_HOME", in_tmp("file/sub"));
  expect_fatal("Failed to create ZEM_HOME directory: ");

  set("ZEM_HOME", "");
  set_default_base(in_tmp("file"));
  expect_fatal("Failed to create zem home directory: ");
}

}  // namespace
}  // namespace zem::settings_store
