#include "common/sync/pull.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "common/platform/platform.h"
#include "common/settings_store/sync_settings.h"
#include "common/support/text.h"
#include "common/sync/rebase_recovery.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using settings_store::SyncSettings;
using settings_store::SyncState;
using test_support::SyncRepoTest;
using test_support::SyncSettingsTest;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::read_file;
using zem::testing::read_text_normalized;
using zem::testing::write_file;

const Nonzero* nonzero_of(const PullResult& result) {
  if (result.has_value()) return nullptr;
  const auto* git_error = std::get_if<GitError>(&result.error());
  return git_error == nullptr ? nullptr : std::get_if<Nonzero>(git_error);
}

TEST_F(SyncRepoTest, LocalCommitWinsTheConflictWithoutUpstreamTracking) {
  SyncSettings before;
  before.state = SyncState::kFailing;
  before.consecutive_failures = 3;
  before.recovered_aborts = 2;
  before.last_failure_ts = "2024-01-01T00:00:00Z";
  before.last_failure_reason = "timeout";
  before.next_retry_after_ts = "2024-01-01T00:15:00Z";
  store(before);

  push_from_seeder("seed.txt", "seed remote\n");
  git_ok(work_, {"branch", "--unset-upstream"});
  zem::testing::commit_file(work_, "seed.txt", "seed local\n", "local edit");

  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "seed local\n");
  EXPECT_EQ(
      zem::testing::run_git(work_, {"merge-base", "--is-ancestor", "origin/" + branch_, "HEAD"})
          .exit_status,
      0);

  SyncSettings expected = before;
  expected.consecutive_failures = 0;
  expected.last_failure_ts.reset();
  expected.last_failure_reason.reset();
  expected.next_retry_after_ts.reset();
  EXPECT_EQ(stored(), expected);
}

TEST_F(SyncRepoTest, SuccessfulPullCreatesTheSettingsFile) {
  push_from_seeder("seed.txt", "seed v2\n");
  ASSERT_FALSE(fs::exists(settings_file()));
  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "seed v2\n");
  EXPECT_TRUE(fs::exists(settings_file()));
  EXPECT_EQ(stored(), SyncSettings{});
}

TEST_F(SyncRepoTest, LocalChangesEndUpInTheNewestStashEntry) {
  push_from_seeder("more.txt", "more\n");
  write_file(work_ / "seed.txt", "dirty\n");
  write_file(work_ / "new.txt", "untracked\n");

  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(git_stdout(work_, {"status", "--porcelain"}), "");
  EXPECT_FALSE(fs::exists(work_ / "new.txt"));
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "seed v1\n");
  EXPECT_EQ(read_text_normalized(work_ / "more.txt"), "more\n");
  EXPECT_EQ(git_stdout(work_, {"show", "stash@{0}:seed.txt"}), "dirty");
  // A stash with untracked files keeps them in its third parent.
  EXPECT_EQ(git_stdout(work_, {"show", "stash@{0}^3:new.txt"}), "untracked");
}

TEST_F(SyncRepoTest, FailedRebaseIsRecordedAndAbortedByTheNextPull) {
  // A local edit of a file the remote deleted: a conflict that "-X theirs"
  // does not resolve.
  git_ok(seeder_, {"rm", "-q", "seed.txt"});
  git_ok(seeder_, {"commit", "-q", "-m", "delete seed"});
  git_ok(seeder_, {"push", "-q", "origin", branch_});
  zem::testing::commit_file(work_, "seed.txt", "local edit\n", "local edit");
  const std::string local_head = git_stdout(work_, {"rev-parse", "HEAD"});
  const fs::path marker = work_ / ".git" / "rebase-merge";

  const PullResult first = pull_branch(branch_, work_);
  ASSERT_NE(nonzero_of(first), nullptr) << ::testing::PrintToString(first);
  ASSERT_TRUE(fs::exists(marker));
  SyncSettings record = stored();
  EXPECT_EQ(record.consecutive_failures, 1U);
  EXPECT_EQ(record.recovered_aborts, 0U);
  ASSERT_TRUE(record.last_failure_reason.has_value());
  EXPECT_EQ(record.last_failure_reason->rfind("nonzero: ", 0), 0U) << *record.last_failure_reason;
  EXPECT_TRUE(record.last_failure_ts.has_value());
  EXPECT_TRUE(record.next_retry_after_ts.has_value());

  // The next pull aborts the stopped rebase first, so its own rebase runs
  // and meets the same conflict instead of refusing to start.
  const PullResult second = pull_branch(branch_, work_);
  const Nonzero* nonzero = nonzero_of(second);
  ASSERT_NE(nonzero, nullptr) << ::testing::PrintToString(second);
  EXPECT_NE(nonzero->stderr_text.find("could not apply"), std::string::npos)
      << nonzero->stderr_text;
  record = stored();
  EXPECT_EQ(record.consecutive_failures, 2U);
  EXPECT_EQ(record.recovered_aborts, 1U);

  abort_interrupted_rebase(work_);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(git_stdout(work_, {"rev-parse", "HEAD"}), local_head);
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "local edit\n");
  record = stored();
  EXPECT_EQ(record.recovered_aborts, 2U);
  EXPECT_EQ(record.consecutive_failures, 2U);
}

// Work trees whose configured fetch does not cover the pulled branch "dev":
// the pull must update "origin/dev" all the same and rebase onto it.
class NarrowFetchTest : public SyncRepoTest {
 protected:
  void SetUp() override {
    SyncRepoTest::SetUp();
    if (IsSkipped()) return;
    git_ok(seeder_, {"checkout", "-q", "-b", "dev"});
    push_dev("dev.txt", "dev v1\n");
  }

  void push_dev(const std::string& file, const std::string& contents) {
    zem::testing::commit_file(seeder_, file, contents, "change " + file);
    git_ok(seeder_, {"push", "-q", "origin", "dev"});
  }

  // The remote's "dev" gains a commit: what the pull must bring.
  void advance_dev() { push_dev("dev.txt", "dev v2\n"); }

  std::string remote_dev() const { return git_stdout(remote_, {"rev-parse", "refs/heads/dev"}); }

  // Full clone on "dev", then the fetch narrowed to the first branch only.
  fs::path narrowed_clone(const std::string& name) {
    const fs::path tree = temp_.path() / name;
    zem::testing::clone_repo(remote_, tree);
    git_ok(tree, {"checkout", "-q", "dev"});
    git_ok(tree, {"branch", "--unset-upstream"});
    git_ok(tree, {"remote", "set-branches", "origin", branch_});
    return tree;
  }

  // A clone of the first branch alone, with a local "dev" made from it.
  fs::path single_branch_clone(const std::string& name) {
    const fs::path tree = temp_.path() / name;
    git_ok(temp_.path(),
           {"clone", "-q", "--single-branch", "--branch", branch_,
            platform::path_to_utf8_lossy(remote_), platform::path_to_utf8_lossy(tree)});
    git_ok(tree, {"config", "user.email", std::string(zem::testing::kTestUserEmail)});
    git_ok(tree, {"config", "user.name", std::string(zem::testing::kTestUserName)});
    git_ok(tree, {"checkout", "-q", "-b", "dev"});
    return tree;
  }

  // After a successful pull: "origin/dev" is the remote's branch, the work
  // tree's branch lies on top of it, and success is what was recorded.
  void expect_pulled(const fs::path& tree) {
    const PullResult result = pull_branch("dev", tree);
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
    const std::string head = remote_dev();
    EXPECT_EQ(git_stdout(tree, {"rev-parse", "refs/remotes/origin/dev"}), head);
    EXPECT_EQ(
        zem::testing::run_git(tree, {"merge-base", "--is-ancestor", head, "HEAD"}).exit_status, 0);
    EXPECT_EQ(git_stdout(tree, {"symbolic-ref", "--short", "HEAD"}), "dev");
    EXPECT_EQ(stored(), SyncSettings{});
  }
};

TEST_F(NarrowFetchTest, NarrowedRemoteStillBringsTheNewCommit) {
  const fs::path tree = narrowed_clone("narrowed");
  advance_dev();
  expect_pulled(tree);
  EXPECT_EQ(read_text_normalized(tree / "dev.txt"), "dev v2\n");
}

TEST_F(NarrowFetchTest, SingleBranchCloneStillBringsTheNewCommit) {
  const fs::path tree = single_branch_clone("single");
  ASSERT_NE(zem::testing::run_git(tree, {"rev-parse", "--verify", "-q", "refs/remotes/origin/dev"})
                .exit_status,
            0);
  advance_dev();
  expect_pulled(tree);
  EXPECT_EQ(read_text_normalized(tree / "dev.txt"), "dev v2\n");
  EXPECT_EQ(git_stdout(tree, {"rev-parse", "HEAD"}), remote_dev());
}

// The mapping is forced, as in git's default refspec: a rewritten remote
// branch replaces the old remote-tracking branch instead of being refused.
TEST_F(NarrowFetchTest, RewrittenRemoteBranchReplacesTheRemoteTrackingBranch) {
  const fs::path tree = narrowed_clone("rewritten");
  git_ok(seeder_, {"reset", "-q", "--hard", "HEAD~1"});
  zem::testing::commit_file(seeder_, "other.txt", "other\n", "rewrite dev");
  git_ok(seeder_, {"push", "-q", "-f", "origin", "dev"});
  expect_pulled(tree);
  EXPECT_EQ(read_text_normalized(tree / "other.txt"), "other\n");
}

// The fetch did its part, so the rebase's own failure is what is recorded.
TEST_F(NarrowFetchTest, RebaseFailureAfterANarrowedFetchIsRecorded) {
  const fs::path tree = narrowed_clone("conflict");
  git_ok(seeder_, {"rm", "-q", "dev.txt"});
  git_ok(seeder_, {"commit", "-q", "-m", "delete dev.txt"});
  git_ok(seeder_, {"push", "-q", "origin", "dev"});
  zem::testing::commit_file(tree, "dev.txt", "local edit\n", "local edit");

  const PullResult result = pull_branch("dev", tree);
  const Nonzero* nonzero = nonzero_of(result);
  ASSERT_NE(nonzero, nullptr) << ::testing::PrintToString(result);
  EXPECT_NE(nonzero->stderr_text.find("could not apply"), std::string::npos)
      << nonzero->stderr_text;
  EXPECT_EQ(git_stdout(tree, {"rev-parse", "refs/remotes/origin/dev"}), remote_dev());
  const SyncSettings record = stored();
  EXPECT_EQ(record.consecutive_failures, 1U);
  ASSERT_TRUE(record.last_failure_reason.has_value());
  EXPECT_EQ(*record.last_failure_reason, reason_text(GitError(*nonzero)));
  EXPECT_EQ(record.last_failure_reason->rfind("nonzero: ", 0), 0U) << *record.last_failure_reason;
}

TEST_F(NarrowFetchTest, BranchMissingOnOriginStillFailsAtTheFetch) {
  const fs::path tree = narrowed_clone("missing");
  const PullResult result = pull_branch("no-such-branch", tree);
  const Nonzero* nonzero = nonzero_of(result);
  ASSERT_NE(nonzero, nullptr) << ::testing::PrintToString(result);
  EXPECT_NE(nonzero->stderr_text.find("no-such-branch"), std::string::npos) << nonzero->stderr_text;
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SyncRepoTest, BranchMissingOnOriginReturnsTheFetchErrorAndRecordsNothing) {
  const PullResult result = pull_branch("no-such-branch", work_);
  EXPECT_NE(nonzero_of(result), nullptr) << ::testing::PrintToString(result);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SyncRepoTest, DirectoryThatIsNoRepositoryFailsAndRecordsNothing) {
  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  const PullResult result = pull_branch(branch_, plain);
  EXPECT_NE(nonzero_of(result), nullptr) << ::testing::PrintToString(result);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SyncRepoTest, LinkedWorkTreeWithAMarkerInItsGitDirectory) {
  const fs::path linked = temp_.path() / "linked";
  git_ok(work_, {"worktree", "add", "-q", "-b", "side", platform::path_to_utf8_lossy(linked)});
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  EXPECT_FALSE(gitdir_rebase_in_progress(linked));
  abort_interrupted_rebase(linked);
  EXPECT_FALSE(fs::exists(settings_file()));

  const std::string text = read_file(linked / ".git");
  ASSERT_EQ(text.rfind("gitdir: ", 0), 0U) << text;
  const fs::path git_dir = platform::path_from_utf8(zem::trim_unicode_white_space(text.substr(8)));
  fs::create_directories(git_dir / "rebase-merge");
  EXPECT_TRUE(gitdir_rebase_in_progress(linked));
  abort_interrupted_rebase(linked);
  EXPECT_EQ(stored().recovered_aborts, 1U);
}

TEST_F(SyncSettingsTest, GitdirFileForms) {
  const fs::path base = temp_.path() / "g";
  const fs::path work_tree = base / "wt";
  const fs::path merge = base / "merge";
  const fs::path apply = base / "apply";
  const fs::path plain = base / "plain";
  fs::create_directories(work_tree);
  fs::create_directories(merge / "rebase-merge");
  fs::create_directories(plain);
  fs::create_directories(apply);
  write_file(apply / "rebase-apply", "");  // a plain file counts as well
  const std::string m = platform::path_to_utf8_lossy(merge);
  const std::string a = platform::path_to_utf8_lossy(apply);
  const std::string p = platform::path_to_utf8_lossy(plain);

  struct Case {
    std::string dot_git;
    bool in_progress;
  };
  const Case cases[] = {
      {"gitdir: " + m + "\n", true},
      {"gitdir: " + a + "\r\n", true},
      {" \tgitdir:\t" + m + "  ", true},
      {"gitdir: " + p + "\n", false},
      {"GITDIR: " + m + "\n", false},
      {"Gitdir: " + m + "\n", false},
      {"# gitdir: " + m + "\n", false},
      {"gitdir: " + p + "\ngitdir: " + m + "\n", true},
      // Relative to the directory that holds ".git", not to the process.
      {"gitdir: ../merge\n", true},
      {"gitdir: " + m + "\n\xFF", false},  // not UTF-8
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dot_git);
    write_file(work_tree / ".git", c.dot_git);
    EXPECT_EQ(gitdir_rebase_in_progress(work_tree), c.in_progress);
  }
  fs::remove(work_tree / ".git");
  EXPECT_FALSE(gitdir_rebase_in_progress(work_tree));
  fs::create_directories(work_tree / ".git");
  EXPECT_FALSE(gitdir_rebase_in_progress(work_tree));
}

TEST(PullErrorText, DebugText) {
  EXPECT_EQ(debug_text(PullError(InvalidBranchName{"-x \"y\"\n"})),
            R"(InvalidBranchName("-x \"y\"\n"))");
  EXPECT_EQ(debug_text(PullError(GitError(Timeout{}))), "Timeout");
  EXPECT_EQ(debug_text(PullError(GitError(Nonzero{"e\n"}))), R"(Nonzero { stderr: "e\n" })");
}

}  // namespace
}  // namespace zem::sync
