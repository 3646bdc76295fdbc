// Names in git's files that are not UTF-8 (POSIX file names are bytes): they
// are read as the bytes they are, never with U+FFFD in place of a byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/files_testing.h"
#include "common/sync/git_files.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"

namespace zem::sync::internal {
namespace {

namespace fs = std::filesystem;
using test_support::SyncRepoTest;
using zem::testing::git_ok;
using zem::testing::git_stdout;

TEST_F(SyncRepoTest, RefsAndGitDirsWhoseNamesAreNotUtf8) {
  const std::string branch = "caf\xE9";
  const std::string ref = "refs/heads/" + branch;
  // A linked work tree in a directory whose name is not UTF-8 either.
  const fs::path linked = temp_.path() / fs::path("wt-\xFF");
  git_ok(work_, {"worktree", "add", "-q", "-b", branch, linked.string()});
  const std::string head = git_stdout(work_, {"rev-parse", "HEAD"});

  const std::optional<GitDirs> dirs = git_dirs_of(linked);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(head_branch(*dirs), branch);
  EXPECT_EQ(symbolic_head(dirs->git_dir), ref);
  EXPECT_EQ(read_ref_commit(*dirs, ref), head);
  EXPECT_EQ(ref_exists(dirs->common_dir, ref), std::optional<bool>(true));
  EXPECT_TRUE(pull_lock_path(linked).has_value());

  // The same from packed-refs.
  git_ok(work_, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(dirs->common_dir / fs::path(ref)));
  EXPECT_EQ(read_ref_commit(*dirs, ref), head);
  EXPECT_EQ(ref_exists(dirs->common_dir, ref), std::optional<bool>(true));
  // Its namesake with U+FFFD is another branch, which does not exist.
  EXPECT_EQ(ref_exists(dirs->common_dir, "refs/heads/caf\xEF\xBF\xBD"), std::optional<bool>(false));
}

}  // namespace
}  // namespace zem::sync::internal
