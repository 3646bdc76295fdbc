// Names that are not UTF-8 reach git as they are on POSIX, where git's
// arguments are bytes: the work tree's path and the branch's name. U+FFFD in
// their place would name another directory or another branch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files_testing.h"
#include "common/sync/work_tree_git.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using test_support::SyncRepoTest;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::read_text_normalized;
using zem::testing::write_file;

constexpr const char* kNotUtf8 = "caf\xe9";
// What a decoder that puts U+FFFD for each invalid byte makes of it.
constexpr const char* kReplaced = "caf\xef\xbf\xbd";

TEST_F(SyncRepoTest, WorkTreeWhoseNameIsNotUtf8IsPulledAndNotItsNamesake) {
  const fs::path exact = temp_.path() / kNotUtf8;
  const fs::path namesake = temp_.path() / kReplaced;
  // The fixtures name directories in UTF-8 only: made under plain names.
  zem::testing::clone_repo(remote_, temp_.path() / "namesake");
  fs::rename(temp_.path() / "namesake", namesake);
  write_file(namesake / "seed.txt", "namesake's change\n");
  push_from_seeder("seed.txt", "seed v2\n");
  fs::rename(work_, exact);

  auto opened = internal::WorkTreeGit::open(exact);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened.value().argument(), exact.native());

  const PullResult result = pull_branch(branch_, exact);
  ASSERT_TRUE(result.has_value()) << debug_text(result.error());
  EXPECT_EQ(read_text_normalized(exact / "seed.txt"), "seed v2\n");
  EXPECT_EQ(read_text_normalized(namesake / "seed.txt"), "namesake's change\n");
  EXPECT_EQ(git_stdout(namesake, {"stash", "list"}), "");
}

TEST_F(SyncRepoTest, BranchWhoseNameIsNotUtf8IsFetchedAndNotItsNamesake) {
  // Both branches on origin; the work tree has the one that is not UTF-8.
  for (const char* branch : {kReplaced, kNotUtf8}) {
    git_ok(seeder_, {"checkout", "-q", "-B", branch, branch_});
    zem::testing::commit_file(seeder_, "b.txt", std::string(branch) + " v1\n", "b");
    git_ok(seeder_, {"push", "-q", "origin", branch});
  }
  git_ok(work_, {"fetch", "-q", "origin"});
  git_ok(work_, {"checkout", "-q", "-b", kNotUtf8, std::string("origin/") + kNotUtf8});
  zem::testing::commit_file(seeder_, "b.txt", "v2\n", "b v2");
  git_ok(seeder_, {"push", "-q", "origin", kNotUtf8});
  git_ok(seeder_, {"checkout", "-q", kReplaced});
  zem::testing::commit_file(seeder_, "b.txt", "namesake v2\n", "namesake");
  git_ok(seeder_, {"push", "-q", "origin", kReplaced});

  const PullResult result = pull_branch(kNotUtf8, work_);
  ASSERT_TRUE(result.has_value()) << debug_text(result.error());
  EXPECT_EQ(read_text_normalized(work_ / "b.txt"), "v2\n");
  EXPECT_EQ(zem::testing::run_git(work_, {"symbolic-ref", "HEAD"}).stdout_bytes,
            std::string("refs/heads/") + kNotUtf8 + "\n");
  EXPECT_EQ(
      zem::testing::run_git(work_, {"rev-parse", "HEAD"}).stdout_bytes,
      zem::testing::run_git(work_, {"rev-parse", std::string("origin/") + kNotUtf8}).stdout_bytes);
}

}  // namespace
}  // namespace zem::sync
