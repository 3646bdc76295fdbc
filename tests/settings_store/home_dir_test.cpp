#include "zem/settings_store/home_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "settings_store/home_dir_testing.h"
#include "zem/support/fatal_error.h"

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;

using test_support::HomeDirTest;
using test_support::is_empty_dir;
using test_support::text;

// ZEM_HOME comes first and is taken as written.
TEST_F(HomeDirTest, ExplicitHomeIsReturnedUnchanged) {
  set_default_base(in_tmp("default"));
  fs::create_directory(tmp_.path() / "existing");
  zem::testing::write_file(tmp_.path() / "file", "x");
  // The four values cover a directory already there, one whose parents are missing too, a trailing
  // slash that must survive in the result, and a regular file, which is returned without an error.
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

TEST_F(HomeDirTest, CreationFailureIsFatal) {
  zem::testing::write_file(tmp_.path() / "file", "x");
  // The fixed message, and for a program what it is about: the home, its
  // path, the system's error.
  const auto expect_fatal = [](std::string_view prefix) -> std::filesystem::path {
    try {
      home_dir();
      ADD_FAILURE() << "no FatalError";
    } catch (const FatalError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(prefix)) << message;
      EXPECT_TRUE(message.find("Os { code: ") != std::string::npos) << message;
      EXPECT_EQ(e.about(), FatalError::About::kHome);
      EXPECT_TRUE(e.error()) << message;
      return e.path();
    }
    return {};
  };
  set("ZEM_HOME", in_tmp("file/sub"));
  EXPECT_EQ(expect_fatal("Failed to create ZEM_HOME directory: "),
            platform::path_from_utf8(in_tmp("file/sub")));

  set("ZEM_HOME", "");
  set_default_base(in_tmp("file"));
  EXPECT_FALSE(expect_fatal("Failed to create zem home directory: ").empty());
}

}  // namespace
}  // namespace zem::settings_store
