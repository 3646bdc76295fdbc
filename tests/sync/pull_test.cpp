/*
 * Runs pulls against temporary git repositories and checks the returned result, the state git was
 * left in and the stored SyncSettings record. A seeder clone pushes commits to the remote, the
 * work tree under test pulls them, and stored() reads back what the pull recorded. Where pulls
 * must contend, the test process takes the pull lock itself and follows the pull's steps through
 * ObservedPull. Order matters: the remote's commit is pushed before the pull that should bring it,
 * and values such as HEAD are read beforehand so that a change, or the lack of one, can be seen.
 */
#include "zem/sync/pull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync/pull_internal.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/sync/rebase_recovery.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using settings_store::SyncSettings;
using settings_store::SyncState;
using test_support::ObservedPull;
using test_support::SyncRepoTest;
using test_support::SyncSettingsTest;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::read_file;
using zem::testing::read_text_normalized;
using zem::testing::write_file;

// Null for a success, for a PullError that is not a GitError, and for a GitError of another kind,
// so one null check covers both layers of the variant. The pointer points into `result`, which has
// to outlive it: keep the PullResult in a variable, as the callers do.
const Nonzero* nonzero_of(const PullResult& result) {
  if (result.has_value()) return nullptr;
  const auto* git_error = std::get_if<GitError>(&result.error());
  return git_error == nullptr ? nullptr : std::get_if<Nonzero>(git_error);
}

// The record starts with 3 failures and 2 recovered aborts. A successful pull clears the failure
// count, reason and times, but leaves the state and the abort count as they were.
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
  // With no upstream configured, git cannot tell by itself what to rebase onto; that has to follow
  // from the branch name passed to the pull.
  git_ok(work_, {"branch", "--unset-upstream"});
  // Changes the same file as the remote's commit, so the rebase meets a conflict. In a rebase the
  // replayed local commit is the "theirs" side, which is why the local text survives.
  zem::testing::commit_file(work_, "seed.txt", "seed local\n", "local edit");

  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "seed local\n");
  // Exit status 0 means that origin's commit is in HEAD's history. Without this check, a pull that
  // did nothing would also leave "seed local" in the file.
  EXPECT_EQ(
      zem::testing::run_git(work_, {"merge-base", "--is-ancestor", "origin/" + branch_, "HEAD"})
          .exit_status,
      0);

  // Built from `before` and not from defaults, so kFailing and the 2 aborts must still be there.
  SyncSettings expected = before;
  expected.consecutive_failures = 0;
  expected.last_failure_ts.reset();
  expected.last_failure_reason.reset();
  expected.next_retry_after_ts.reset();
  EXPECT_EQ(stored(), expected);
}

TEST_F(SyncRepoTest, SuccessfulPullCreatesTheSettingsFile) {
  push_from_seeder("seed.txt", "seed v2\n");
  // Makes sure that the file found later was written by this pull and not by the fixture.
  ASSERT_FALSE(fs::exists(settings_file()));
  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "seed v2\n");
  EXPECT_TRUE(fs::exists(settings_file()));
  EXPECT_EQ(stored(), SyncSettings{});
}

TEST_F(SyncRepoTest, LocalChangesEndUpInTheNewestStashEntry) {
  // The remote's commit leaves seed.txt alone, so "seed v1" afterwards shows that the local edit
  // was taken away and not put back on top.
  push_from_seeder("more.txt", "more\n");
  write_file(work_ / "seed.txt", "dirty\n");
  write_file(work_ / "new.txt", "untracked\n");

  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  // Porcelain status lists untracked files too, so empty output covers both the edit and new.txt.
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
  repos_.make_unresolvable_conflict();
  // Read before any rebase starts; the abort at the end must bring the branch back to this commit.
  const std::string local_head = git_stdout(work_, {"rev-parse", "HEAD"});
  // git keeps the state of a stopped rebase in this directory, so its presence means that a rebase
  // was left unfinished.
  const fs::path marker = work_ / ".git" / "rebase-merge";

  const PullResult first = pull_branch(branch_, work_);
  ASSERT_NE(nonzero_of(first), nullptr) << ::testing::PrintToString(first);
  // The failing pull does not clean up after itself: the stopped rebase stays until the next pull
  // or a call of abort_interrupted_rebase.
  ASSERT_TRUE(fs::exists(marker));
  SyncSettings record = stored();
  EXPECT_EQ(record.consecutive_failures, 1U);
  EXPECT_EQ(record.recovered_aborts, 0U);
  ASSERT_TRUE(record.last_failure_reason.has_value());
  // rfind with position 0 can match at the start only, so a result of 0 means that the reason
  // begins with this prefix.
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
  // The two counts move separately: the second pull adds one abort (0 to 1) and one failure of its
  // own (1 to 2).
  EXPECT_EQ(record.consecutive_failures, 2U);
  EXPECT_EQ(record.recovered_aborts, 1U);

  // Called directly, the abort runs without a pull around it: the abort count goes from 1 to 2
  // while the failure count stays at 2.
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
    // A skip in the base SetUp returns from that function only. Without this check the git
    // commands below would run on a fixture that was not set up.
    if (IsSkipped()) return;
    git_ok(seeder_, {"checkout", "-q", "-b", "dev"});
    push_dev("dev.txt", "dev v1\n");
  }

  // Commits to whatever the seeder has checked out, so it relies on SetUp having switched the
  // seeder to "dev".
  void push_dev(const std::string& file, const std::string& contents) {
    zem::testing::commit_file(seeder_, file, contents, "change " + file);
    git_ok(seeder_, {"push", "-q", "origin", "dev"});
  }

  // The remote's "dev" gains a commit: what the pull must bring.
  void advance_dev() { push_dev("dev.txt", "dev v2\n"); }

  // Asks the remote repository itself, so the answer does not depend on what a work tree has
  // fetched.
  std::string remote_dev() const { return git_stdout(remote_, {"rev-parse", "refs/heads/dev"}); }

  // Full clone on "dev", then the fetch narrowed to the first branch only.
  fs::path narrowed_clone(const std::string& name) {
    // The order counts: checking out "dev" needs the origin/dev that the full clone brought.
    // Narrowing the fetch afterwards changes the configuration only, so origin/dev stays behind at
    // its old commit and a plain fetch would no longer move it.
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
    // Replaying commits in a rebase needs a committer identity, and this tree is cloned by a
    // direct git call, so it is given one here.
    git_ok(tree, {"config", "user.email", std::string(zem::testing::kTestUserEmail)});
    git_ok(tree, {"config", "user.name", std::string(zem::testing::kTestUserName)});
    git_ok(tree, {"checkout", "-q", "-b", "dev"});
    return tree;
  }

  // After a successful pull: "origin/dev" is the remote's branch, the work
  // tree's branch lies on top of it, and success is what was recorded.
  void expect_pulled(const fs::path& tree) {
    const PullResult result = pull_branch("dev", tree);
    // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
    const std::string head = remote_dev();
    EXPECT_EQ(git_stdout(tree, {"rev-parse", "refs/remotes/origin/dev"}), head);
    EXPECT_EQ(
        zem::testing::run_git(tree, {"merge-base", "--is-ancestor", head, "HEAD"}).exit_status, 0);
    // HEAD is detached while a rebase runs and symbolic-ref then fails, so getting "dev" back
    // shows that the rebase was finished.
    EXPECT_EQ(git_stdout(tree, {"symbolic-ref", "--short", "HEAD"}), "dev");
    EXPECT_EQ(stored(), SyncSettings{});
  }
};

TEST_F(NarrowFetchTest, NarrowedRemoteStillBringsTheNewCommit) {
  const fs::path tree = narrowed_clone("narrowed");
  // Has to come after the clone: only then is the tree's origin/dev one commit behind the remote.
  advance_dev();
  expect_pulled(tree);
  EXPECT_EQ(read_text_normalized(tree / "dev.txt"), "dev v2\n");
}

TEST_F(NarrowFetchTest, SingleBranchCloneStillBringsTheNewCommit) {
  const fs::path tree = single_branch_clone("single");
  // Confirms the starting point: unlike the narrowed clone, this tree has no origin/dev at all, so
  // the pull must create the ref. The command is expected to fail, hence the look at its exit
  // status.
  ASSERT_NE(zem::testing::run_git(tree, {"rev-parse", "--verify", "-q", "refs/remotes/origin/dev"})
                .exit_status,
            0);
  advance_dev();
  expect_pulled(tree);
  EXPECT_EQ(read_text_normalized(tree / "dev.txt"), "dev v2\n");
  // The local "dev" has no commits of its own, so rebasing it simply moves it to the remote's
  // commit.
  EXPECT_EQ(git_stdout(tree, {"rev-parse", "HEAD"}), remote_dev());
}

// The mapping is forced, as in git's default refspec: a rewritten remote
// branch replaces the old remote-tracking branch instead of being refused.
TEST_F(NarrowFetchTest, RewrittenRemoteBranchReplacesTheRemoteTrackingBranch) {
  // Cloned before the rewrite, so origin/dev holds the commit that the seeder drops next. The new
  // tip does not descend from it, which is why the seeder's push needs -f and an unforced fetch
  // would refuse the update.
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
  // Deleted on one side and edited on the other: a conflict for which "-X theirs" has no answer,
  // so the rebase stops.
  git_ok(seeder_, {"rm", "-q", "dev.txt"});
  git_ok(seeder_, {"commit", "-q", "-m", "delete dev.txt"});
  git_ok(seeder_, {"push", "-q", "origin", "dev"});
  zem::testing::commit_file(tree, "dev.txt", "local edit\n", "local edit");

  const PullResult result = pull_branch("dev", tree);
  const Nonzero* nonzero = nonzero_of(result);
  ASSERT_NE(nonzero, nullptr) << ::testing::PrintToString(result);
  EXPECT_NE(nonzero->stderr_text.find("could not apply"), std::string::npos)
      << nonzero->stderr_text;
  // The remote-tracking branch has moved although the pull failed, which places the failure after
  // the fetch.
  EXPECT_EQ(git_stdout(tree, {"rev-parse", "refs/remotes/origin/dev"}), remote_dev());
  const SyncSettings record = stored();
  EXPECT_EQ(record.consecutive_failures, 1U);
  ASSERT_TRUE(record.last_failure_reason.has_value());
  // The stored reason is the text of the very error that the caller got, not of some other step.
  EXPECT_EQ(*record.last_failure_reason, reason_text(GitError(*nonzero)));
  EXPECT_EQ(record.last_failure_reason->rfind("nonzero: ", 0), 0U) << *record.last_failure_reason;
}

TEST_F(NarrowFetchTest, BranchMissingOnOriginStillFailsAtTheFetch) {
  const fs::path tree = narrowed_clone("missing");
  const PullResult result = pull_branch("no-such-branch", tree);
  const Nonzero* nonzero = nonzero_of(result);
  ASSERT_NE(nonzero, nullptr) << ::testing::PrintToString(result);
  // git's message names the missing branch, so the error comes from looking it up on the remote
  // and not from a rebase.
  EXPECT_NE(nonzero->stderr_text.find("no-such-branch"), std::string::npos) << nonzero->stderr_text;
  // A failed rebase creates the settings file, as the test above shows; a failed fetch leaves no
  // trace in the record.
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
  // A directory without ".git" has no pull lock path either. The pull still gets as far as git and
  // returns git's own error, not one about the lock.
  const PullResult result = pull_branch(branch_, plain);
  EXPECT_NE(nonzero_of(result), nullptr) << ::testing::PrintToString(result);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SyncRepoTest, LinkedWorkTreeWithAMarkerInItsGitDirectory) {
  const fs::path linked = temp_.path() / "linked";
  git_ok(work_, {"worktree", "add", "-q", "-b", "side", platform::path_to_utf8_lossy(linked)});
  // In a linked work tree ".git" is a file that names the real git directory, so looking for a
  // marker under linked/.git would find nothing.
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  EXPECT_FALSE(gitdir_rebase_in_progress(linked));
  // With no rebase to abort, the call changes nothing and does not even create the settings file.
  abort_interrupted_rebase(linked);
  EXPECT_FALSE(fs::exists(settings_file()));

  const std::string text = read_file(linked / ".git");
  ASSERT_EQ(text.rfind("gitdir: ", 0), 0U) << text;
  // Skips the 8 characters of "gitdir: " and trims the line end: "gitdir:
  // /r/.git/worktrees/linked\n" gives "/r/.git/worktrees/linked".
  const fs::path git_dir = platform::path_from_utf8(zem::trim_unicode_white_space(text.substr(8)));
  // git's state files, as a rebase of "side" onto its own commit has them.
  const std::string head = git_stdout(linked, {"rev-parse", "HEAD"});
  // The abort reads these files: head-name says which branch HEAD goes back to, and orig-head
  // which commit. As that commit is the current one, no file of the work tree has to change.
  fs::create_directories(git_dir / "rebase-merge");
  zem::testing::write_file(git_dir / "rebase-merge" / "head-name", "refs/heads/side\n");
  zem::testing::write_file(git_dir / "rebase-merge" / "orig-head", head + "\n");
  zem::testing::write_file(git_dir / "rebase-merge" / "onto", head + "\n");
  EXPECT_TRUE(gitdir_rebase_in_progress(linked));
  abort_interrupted_rebase(linked);
  EXPECT_EQ(stored().recovered_aborts, 1U);
  EXPECT_FALSE(fs::exists(git_dir / "rebase-merge"));
  EXPECT_EQ(git_stdout(linked, {"symbolic-ref", "HEAD"}), "refs/heads/side");
}

// The git directories here are plain folders and not repositories, so the answer can only come
// from reading the ".git" file and looking for a marker entry, not from running git.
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
  // White space around the key and the path is ignored, CR LF included, but the key itself must be
  // in lower case and come first on its line. A first gitdir line without a marker does not settle
  // the answer when another follows, and one byte that is not UTF-8 spoils the whole file, even
  // after a good line.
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
  // No ".git" at all, and then an empty ".git" directory, both count as no rebase. The file has to
  // go first, since a directory cannot be created in its place.
  fs::remove(work_tree / ".git");
  EXPECT_FALSE(gitdir_rebase_in_progress(work_tree));
  fs::create_directories(work_tree / ".git");
  EXPECT_FALSE(gitdir_rebase_in_progress(work_tree));
}

// The pull lock of `work_tree`, taken here as another pull would hold it.
platform::FileLock hold_pull_lock(const fs::path& work_tree) {
  // Uses the same lookup that the lock tests check, so the test and the pull meet at one file.
  const std::optional<fs::path> file = internal::pull_lock_path(work_tree);
  if (!file) throw zem::testing::FixtureFailure("no pull lock for the work tree");
  // With a wait of zero a lock that is already taken becomes a fixture failure at once instead of
  // a stall.
  auto taken = platform::FileLock::acquire(*file, 0ms);
  // Moved out of the variant, so the caller owns the lock and holds it until the returned object
  // is destroyed or reset.
  if (auto* lock = std::get_if<platform::FileLock>(&taken)) return std::move(*lock);
  throw zem::testing::FixtureFailure("cannot take " + platform::path_to_utf8_lossy(*file));
}

TEST_F(SyncRepoTest, ObserverHearsOfTheWaitOnlyWhileAnotherHolderHasTheLock) {
  const std::vector<PullStep> steps = {PullStep::kStash, PullStep::kFetch, PullStep::kRebase};
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "lock held" : "lock free");
    // The text differs between the two rounds, so the second one has a new commit to bring as
    // well.
    push_from_seeder("seed.txt", held ? "seed held\n" : "seed free\n");
    const std::string head = git_stdout(work_, {"rev-parse", "HEAD"});
    std::optional<platform::FileLock> holder;
    // Taken before the thread starts; otherwise the pull could get the lock first and would not
    // report a wait.
    if (held) holder = hold_pull_lock(work_);

    ObservedPull observed;
    std::optional<PullResult> result;
    // The pull blocks while the lock is held, so it needs a thread of its own. That thread writes
    // `result`, which may be read only after the join.
    std::thread pull([&] { result = pull_branch(branch_, work_, {}, observed.observer()); });
    if (held) {
      const bool waiting = observed.began_within(PullStep::kWaitForLock, 60s);
      // While it waits, nothing of the pull runs.
      std::this_thread::sleep_for(300ms);
      // EXPECT and not ASSERT while the thread is running: ASSERT would return from the test, and
      // destroying a std::thread that was not joined ends the process.
      EXPECT_EQ(observed.steps(), std::vector<PullStep>{PullStep::kWaitForLock});
      EXPECT_EQ(git_stdout(work_, {"rev-parse", "HEAD"}), head);
      // Lets the pull go on. It must happen before the join, which would otherwise last until the
      // pull gave up waiting.
      holder.reset();
      EXPECT_TRUE(waiting);
    }
    pull.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << ::testing::PrintToString(*result);
    EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), held ? "seed held\n" : "seed free\n");

    std::vector<PullStep> expected = steps;
    std::vector<std::chrono::seconds> limits = {30s, 30s, 30s};
    // A held lock adds one step at the front, with its own limit; the three steps after it are the
    // same as in the free case.
    if (held) {
      expected.insert(expected.begin(), PullStep::kWaitForLock);
      limits.insert(limits.begin(), step_time_limit(PullStep::kWaitForLock));
    }
    EXPECT_EQ(observed.steps(), expected);
    EXPECT_EQ(observed.limits(), limits);
    // One call with an empty error code: the outcome was recorded once, and storing it succeeded.
    EXPECT_EQ(observed.saves(), std::vector<std::error_code>{std::error_code()});
  }
}

// The wait is bounded by what one pull can take: every other step to its
// limit, and a margin for git's grace and the record.
TEST(PullStepLimits, TheLockWaitOutlastsAWholePull) {
  // The test above sees 30 s reported for each of stash, fetch and rebase. With those, the wait
  // has to exceed 90 s plus the abort's limit and still stay within 180 s.
  const auto whole_pull = step_time_limit(PullStep::kAbortRebase) +
                          step_time_limit(PullStep::kStash) + step_time_limit(PullStep::kFetch) +
                          step_time_limit(PullStep::kRebase);
  EXPECT_GT(step_time_limit(PullStep::kWaitForLock), whole_pull);
  EXPECT_LE(step_time_limit(PullStep::kWaitForLock), 3min);
}

TEST_F(SyncRepoTest, LockHeldPastTheWaitGivesPullInProgressAndRunsNothing) {
  // Gives each step something to leave a trace on: a fetch would move the remote-tracking branch,
  // a stash would clean seed.txt and a rebase would move HEAD.
  push_from_seeder("seed.txt", "seed v2\n");
  write_file(work_ / "seed.txt", "dirty\n");
  const std::string head = git_stdout(work_, {"rev-parse", "HEAD"});
  const std::string tracking = git_stdout(work_, {"rev-parse", "refs/remotes/origin/" + branch_});
  // Held until the test ends. Holder and pull share one thread here, so the lock must also keep
  // out a second taker within the same process.
  const platform::FileLock holder = hold_pull_lock(work_);

  ObservedPull observed;
  const auto start = std::chrono::steady_clock::now();
  // This form takes the wait as an argument, so the test runs into the limit after 300 ms and not
  // after the full wait of pull_branch.
  const PullResult result =
      internal::pull_branch_waiting(branch_, work_, {}, observed.observer(), 300ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const std::optional<fs::path> lock_file = internal::pull_lock_path(work_);
  ASSERT_TRUE(lock_file);
  EXPECT_EQ(result, Err{PullError(PullInProgress{*lock_file})});
  // The lower bound shows that the pull did wait before giving up; the upper one leaves room for a
  // slow machine.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(observed.steps(), std::vector<PullStep>{PullStep::kWaitForLock});
  // Limits are reported in whole seconds, and 300 ms appears as 1 s: rounded up, not cut down to
  // 0.
  EXPECT_EQ(observed.limits(), std::vector<std::chrono::seconds>{1s});
  // No stash, no fetch, no rebase, no record.
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "dirty\n");
  EXPECT_EQ(git_stdout(work_, {"stash", "list"}), "");
  EXPECT_EQ(git_stdout(work_, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_stdout(work_, {"rev-parse", "refs/remotes/origin/" + branch_}), tracking);
  // Giving up on the lock does not count as a failed pull, so no failure is stored.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(observed.saves().empty());
}

// The lock lies in the repository's common git directory, found from the
// file system alone: every work tree of one repository shares it.
TEST_F(SyncRepoTest, PullLockLivesInTheCommonGitDirectory) {
  const fs::path linked = temp_.path() / "linked";
  git_ok(work_, {"worktree", "add", "-q", "-b", "side", platform::path_to_utf8_lossy(linked)});
  // A ".git" file with a relative gitdir, as a submodule has.
  const fs::path module = temp_.path() / "modules" / "sub";
  const fs::path sub = temp_.path() / "sub";
  fs::create_directories(module.parent_path());
  // git writes a ".git" file of its own here, and the next statement replaces it with the relative
  // form. Seen from `sub`, "../modules/sub" leads to `module`.
  git_ok(temp_.path(), {"init", "-q", "--separate-git-dir", platform::path_to_utf8_lossy(module),
                        platform::path_to_utf8_lossy(sub)});
  write_file(sub / ".git", "gitdir: ../modules/sub\n");
  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  const fs::path dangling = temp_.path() / "dangling";
  fs::create_directories(dangling);
  write_file(dangling / ".git", "gitdir: ../no-such-dir\n");

  struct Case {
    const char* what;
    fs::path tree;
    std::optional<fs::path> common;
  };
  const Case cases[] = {
      {"a clone", work_, work_ / ".git"},
      {"a linked work tree", linked, work_ / ".git"},
      {"a relative gitdir", sub, module},
      {"no .git", plain, std::nullopt},
      {"a gitdir that is not there", dangling, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<fs::path> common = internal::common_git_dir(c.tree);
    const std::optional<fs::path> lock = internal::pull_lock_path(c.tree);
    ASSERT_EQ(common.has_value(), c.common.has_value());
    ASSERT_EQ(lock.has_value(), c.common.has_value());
    if (!c.common) continue;
    // Compares the directories themselves and not their spelling, since a path such as
    // "sub/../modules/sub" names the same place as "modules/sub".
    EXPECT_TRUE(fs::equivalent(*common, *c.common)) << platform::path_to_utf8_lossy(*common);
    EXPECT_EQ(lock->filename(), "zem-pull.lck");
    // Checks the parent because fs::equivalent needs paths that exist, and finding the lock's path
    // does not require the lock file to be there.
    EXPECT_TRUE(fs::equivalent(lock->parent_path(), *c.common))
        << platform::path_to_utf8_lossy(*lock);
  }
}

TEST_F(SyncRepoTest, PullsOfAWorkTreeAndItsLinkedWorkTreeTakeTurns) {
  const fs::path linked = temp_.path() / "linked";
  git_ok(work_, {"worktree", "add", "-q", "-b", "side", platform::path_to_utf8_lossy(linked)});
  push_from_seeder("seed.txt", "seed v2\n");
  // Taken through the main work tree while the pull below runs in the linked one, so a wait can
  // only come from a lock that both share.
  std::optional<platform::FileLock> holder = hold_pull_lock(work_);

  ObservedPull observed;
  std::optional<PullResult> result;
  std::thread pull([&] { result = pull_branch(branch_, linked, {}, observed.observer()); });
  const bool waiting = observed.began_within(PullStep::kWaitForLock, 60s);
  // Released before anything is checked, so that the pull can finish and be joined even if it did
  // not wait.
  holder.reset();
  pull.join();
  EXPECT_TRUE(waiting) << "the linked work tree's pull did not wait for its main tree's lock";
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << ::testing::PrintToString(*result);
  EXPECT_EQ(read_text_normalized(linked / "seed.txt"), "seed v2\n");

  // Both at once: one waits for the other, and both succeed.
  push_from_seeder("seed.txt", "seed v3\n");
  // One result for each thread, so the two do not write to the same object. Which pull goes first
  // is left open; the checks hold either way.
  std::optional<PullResult> main_result;
  std::optional<PullResult> linked_result;
  std::thread main_pull([&] { main_result = pull_branch(branch_, work_); });
  std::thread linked_pull([&] { linked_result = pull_branch(branch_, linked); });
  main_pull.join();
  linked_pull.join();
  ASSERT_TRUE(main_result && linked_result);
  EXPECT_TRUE(main_result->has_value()) << ::testing::PrintToString(*main_result);
  EXPECT_TRUE(linked_result->has_value()) << ::testing::PrintToString(*linked_result);
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "seed v3\n");
  EXPECT_EQ(read_text_normalized(linked / "seed.txt"), "seed v3\n");
  // Looks for leftovers in the shared git directory once both pulls have ended.
  EXPECT_EQ(test_support::git_work_left_in(work_ / ".git"), std::vector<std::string>{});
}

// A branch or a tag named "origin/<branch>" comes before the remote-tracking
// branch when git resolves that name; the pull names the full ref, so the
// remote's new commit arrives all the same.
TEST_F(SyncRepoTest, LocalBranchOrTagNamedLikeTheRemoteTrackingBranchShadowsNothing) {
  // The word serves as the git subcommand too: "git branch origin/<branch>" and "git tag
  // origin/<branch>" both create a ref at the current HEAD.
  for (const std::string& kind : {std::string("branch"), std::string("tag")}) {
    SCOPED_TRACE(kind);
    // A new clone for each kind, so the branch of the first round cannot hide anything in the
    // second.
    const fs::path tree = temp_.path() / ("shadowed-" + kind);
    zem::testing::clone_repo(remote_, tree);
    const std::string old_head = git_stdout(tree, {"rev-parse", "HEAD"});
    git_ok(tree, {kind, "origin/" + branch_});
    // Pushed after the ref was made, so the shadowing ref stays on the old commit. A pull that
    // followed it would find nothing new and could still report success, which is why HEAD is
    // compared with the remote below.
    push_from_seeder("seed.txt", "seed after the " + kind + "\n");
    SyncSettings before;
    before.consecutive_failures = 2;
    before.last_failure_reason = "timeout";
    store(before);

    const PullResult result = pull_branch(branch_, tree);
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
    EXPECT_EQ(git_stdout(tree, {"rev-parse", "HEAD"}),
              git_stdout(remote_, {"rev-parse", "refs/heads/" + branch_}));
    EXPECT_EQ(read_text_normalized(tree / "seed.txt"), "seed after the " + kind + "\n");
    // The 2 failures and the reason stored before the pull are gone, so it was recorded as a
    // success.
    EXPECT_EQ(stored(), SyncSettings{});
    // The shadowing ref itself is left alone.
    const std::string ref = kind == "branch" ? "refs/heads/origin/" : "refs/tags/origin/";
    EXPECT_EQ(git_stdout(tree, {"rev-parse", ref + branch_}), old_head);
  }
}

TEST(PullErrorText, DebugText) {
  // Quotes and line ends in the name come out escaped, which keeps the text on one line and shows
  // where the name ends.
  EXPECT_EQ(debug_text(PullError(InvalidBranchName{"-x \"y\"\n"})),
            R"(InvalidBranchName("-x \"y\"\n"))");
  EXPECT_EQ(debug_text(PullError(PullInProgress{platform::path_from_utf8("/r/.git/zem-pull.lck")})),
            R"(PullInProgress("/r/.git/zem-pull.lck"))");
  // A git error is printed under its own name, with no sign of the PullError around it.
  EXPECT_EQ(debug_text(PullError(GitError(Cancelled{}))), "Cancelled");
  EXPECT_EQ(debug_text(PullError(GitError(Timeout{}))), "Timeout");
  EXPECT_EQ(debug_text(PullError(GitError(Nonzero{"e\n"}))), R"(Nonzero { stderr: "e\n" })");
}

}  // namespace
}  // namespace zem::sync
