// Names that cannot reach git exactly on Windows, where git gets UTF-16:
// refused before any git runs, never passed with U+FFFD in their place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "common/platform/platform.h"
#include "common/sync/work_tree_git.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using test_support::SyncRepoTest;

TEST_F(SyncRepoTest, WorkTreeWithAnUnpairedSurrogateIsRefusedBeforeAnyGit) {
  std::wstring name = L"caf";
  name.push_back(static_cast<wchar_t>(0xD800));
  const fs::path invalid = temp_.path() / name;
  // Not made: the refusal comes before anything looks at the directory (and
  // Wine, whose names are UTF-8 on the Linux side, cannot make it).

  const auto opened = internal::WorkTreeGit::open(invalid);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), InvalidWorkTree{invalid});

  const PullResult result = pull_branch(branch_, invalid);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PullError(InvalidWorkTree{invalid}));
  const std::string text = debug_text(result.error());
  EXPECT_NE(text.find("caf\\u{d800}"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("InvalidWorkTree(\"", 0), 0U) << text;
  // Nothing was recorded.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SyncRepoTest, BranchThatIsNotUtf8IsAnInvalidName) {
  const PullResult result = pull_branch("caf\xe9", work_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PullError(InvalidBranchName{"caf\xe9"}));
}

}  // namespace
}  // namespace zem::sync
