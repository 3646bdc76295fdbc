// What the sync engine reads from a repository's own files, against
// repositories that a real git made: linked work trees, a ".git" file that
// names its directory relatively, packed refs, a ref store in another
// format.
#include "common/sync/git_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"

namespace zem::sync::internal {
namespace {

namespace fs = std::filesystem;
using test_support::SyncRepoTest;
using zem::testing::git_ok;
using zem::testing::git_stdout;

class GitFilesTest : public SyncRepoTest {
 protected:
  fs::path linked() const { return temp_.path() / "linked"; }
  // A linked work tree of the work clone on its own branch "other".
  void add_linked_work_tree() const {
    git_ok(work_, {"worktree", "add", "-q", "-b", "other", platform::path_to_utf8_lossy(linked())});
  }
};

TEST_F(GitFilesTest, LinkedWorkTreeReadsItsOwnHeadAndTheSharedRefs) {
  add_linked_work_tree();
  const std::optional<GitDirs> dirs = git_dirs_of(linked());
  ASSERT_TRUE(dirs);
  EXPECT_TRUE(fs::equivalent(dirs->common_dir, work_ / ".git"));
  EXPECT_TRUE(fs::equivalent(dirs->git_dir.parent_path(), work_ / ".git" / "worktrees"));
  EXPECT_EQ(head_branch(*dirs), "other");
  EXPECT_EQ(read_ref_commit(*dirs, "HEAD"), git_stdout(linked(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(read_ref_commit(*dirs, "refs/heads/" + branch_),
            git_stdout(work_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(ref_exists(dirs->common_dir, "refs/heads/other"), std::optional<bool>(true));
  const std::optional<fs::path> lock = pull_lock_path(linked());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(fs::equivalent(lock->parent_path(), work_ / ".git"));
}

TEST_F(GitFilesTest, RelativeNamesAreTakenFromTheFileThatHoldsThem) {
  add_linked_work_tree();
  // Relative in ".git" (from the work tree) and in "commondir" (from the
  // own git directory), wherever this process is.
  const fs::path own = *own_git_dir(linked());
  const fs::path relative_own = fs::relative(own, linked());
  zem::testing::write_file(linked() / ".git",
                           "gitdir: " + platform::path_to_utf8_lossy(relative_own) + "\n");
  zem::testing::write_file(own / "commondir", "../..\n");
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere / ".git" / "worktrees" / own.filename());
  const zem::testing::CurrentDirGuard cwd(elsewhere / ".git" / "worktrees" / own.filename());
  const std::optional<fs::path> common = common_git_dir(linked());
  ASSERT_TRUE(common);
  EXPECT_TRUE(fs::equivalent(*common, work_ / ".git"));
  const std::optional<GitDirs> dirs = git_dirs_of(linked());
  ASSERT_TRUE(dirs);
  EXPECT_EQ(head_branch(*dirs), "other");
}

TEST_F(GitFilesTest, PackedRefsAndARefStoreInAnotherFormat) {
  const std::string head = git_stdout(work_, {"rev-parse", "HEAD"});
  git_ok(work_, {"branch", "packed"});
  git_ok(work_, {"pack-refs", "--all"});
  const GitDirs dirs = *git_dirs_of(work_);
  ASSERT_FALSE(fs::exists(dirs.common_dir / "refs" / "heads" / "packed"));
  EXPECT_EQ(read_ref_commit(dirs, "refs/heads/packed"), head);
  EXPECT_EQ(read_ref_commit(dirs, "HEAD"), head);
  EXPECT_EQ(ref_exists(dirs.common_dir, "refs/heads/packed"), std::optional<bool>(true));
  EXPECT_EQ(ref_exists(dirs.common_dir, "refs/heads/none"), std::optional<bool>(false));
  EXPECT_EQ(read_ref_commit(dirs, "refs/heads/none"), std::nullopt);

  // With a "reftable" directory the files tell nothing, not "no such ref".
  fs::create_directories(dirs.common_dir / "reftable");
  EXPECT_EQ(ref_exists(dirs.common_dir, "refs/heads/none"), std::nullopt);
  EXPECT_EQ(ref_exists(dirs.common_dir, "refs/heads/packed"), std::nullopt);
  EXPECT_EQ(read_ref_commit(dirs, "refs/heads/packed"), std::nullopt);
}

}  // namespace
}  // namespace zem::sync::internal
