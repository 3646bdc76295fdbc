// The product home on POSIX: XDG_DATA_HOME, then HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "settings_store/home_dir_testing.h"
#include "zem/settings_store/home_dir.h"
#include "zem/support/fatal_error.h"

namespace zem::settings_store {

// The fixture's step for this platform: points the default location at base and returns the home
// expected from it. The base has to be absolute, as a relative XDG_DATA_HOME is passed over.
std::string test_support::HomeDirTest::set_default_base(const std::string& base) {
  set("XDG_DATA_HOME", base);
  return base + "/zem";
}

namespace {

namespace fs = std::filesystem;
using test_support::HomeDirTest;
using test_support::is_empty_dir;
using test_support::text;

TEST_F(HomeDirTest, DefaultLocationOnPosix) {
  unset("ZEM_HOME");
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::string home = in_tmp("h");
  // An absolute XDG_DATA_HOME wins, and a slash at its end is not doubled. A relative, empty or
  // unset one falls back to .local/share under HOME.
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
    // Several cases expect the same directory, so what home_dir created is removed, or the next
    // check that nothing exists would fail.
    fs::remove_all(tmp_.path() / "xdg");
    fs::remove_all(tmp_.path() / "h");
  }
}

TEST_F(HomeDirTest, NoDefaultLocationIsFatal) {
  unset("ZEM_HOME");
  const auto expect_fatal = [](const std::string& message) {
    // Both functions have the same signature and must fail with the same message.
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
  // A relative XDG_DATA_HOME and an empty HOME count as not set.
  expect_fatal("XDG_DATA_HOME or HOME must be set: NotPresent");

  set_not_unicode("HOME", "/home/x");
  // The expected message is built from the quoted form that get_env reports. XDG_DATA_HOME is
  // still relative here, so HOME decides.
  const platform::EnvValue value = platform::get_env("HOME");
  const auto* raw = std::get_if<platform::EnvNotUnicode>(&value);
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(raw->quoted.starts_with("\"/home/x")) << raw->quoted;
  expect_fatal("XDG_DATA_HOME or HOME must be set: NotUnicode(" + raw->quoted + ")");
}
}  // namespace
}  // namespace zem::settings_store
