// What a pull tells its observer it did, and the branch it pulls when none
// is named, against real repositories.
#include "zem/sync/pull_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync/pull_internal.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "sync/pull_summary_testing.h"
#include "sync/sync_testing.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using test_support::pull_with_summary;
using test_support::SummarisedPull;
using test_support::SyncRepoTest;
using zem::testing::change_seed_on_both_branches;
using zem::testing::commit_file;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::run_git;
using zem::testing::SeededRepos;

// A rebase of the work tree's own, stopped on a conflict (the rebase the
// next pull aborts).
void stop_a_rebase_of_its_own(const SeededRepos& r) {
  change_seed_on_both_branches(r);
  // A non-zero exit is what this helper wants: git stops at the conflict, leaves its state
  // directory under .git and keeps HEAD detached. As an EXPECT, a rebase that went through is
  // reported, but the caller still carries on.
  EXPECT_NE(run_git(r.work, {"rebase", "side"}).exit_status, 0);
}

// What one case of the table wants of the summary. The cases fill it by position, so the order of
// the fields matters: {2, 1, 1, false, {}, false, false} reads as 2 fetched, 1 replayed, 1 ahead,
// no stash, no shared file, no rebase. The counts are optional because the summary's are: an empty
// one means "not known", which is not the same as 0.
struct Expected {
  std::optional<std::uint64_t> fetched;
  std::optional<std::uint64_t> replayed;
  std::optional<std::uint64_t> ahead;
  bool stashed = false;
  std::vector<std::string> both_sides_changed;
  bool rebase_found = false;
  bool rebase_aborted = false;
};

TEST_F(SyncRepoTest, SummaryOfEachSituation) {
  const struct {
    const char* name;
    // Runs after the case's repositories are made and before its pull.
    std::function<void(const SeededRepos&)> setup;
    Expected expected;
  } cases[] = {
      {"up to date", [](const SeededRepos&) {}, {0, 0, 0, false, {}, false, false}},
      {"fetched",
       [](const SeededRepos& r) { r.push_from_seeder("other.txt", "other\n"); },
       {1, 0, 0, false, {}, false, false}},
      {"two fetched, local commit ahead",
       [](const SeededRepos& r) {
         r.push_from_seeder("a.txt", "a\n");
         r.push_from_seeder("b.txt", "b\n");
         // This commit sits on the old base, so the rebase has to move it onto the two fetched
         // ones: replayed 1, ahead 1. In the next case the same commit already sits on top of all
         // that origin has, so nothing is replayed though it is still 1 ahead.
         commit_file(r.work, "mine.txt", "mine\n", "mine");
       },
       {2, 1, 1, false, {}, false, false}},
      {"nothing fetched, local commit ahead",
       [](const SeededRepos& r) { commit_file(r.work, "mine.txt", "mine\n", "mine"); },
       {0, 0, 1, false, {}, false, false}},
      {"stashed",
       [](const SeededRepos& r) {
         r.push_from_seeder("other.txt", "other\n");
         // One edit of a tracked file and one untracked file, neither committed. Each stream is a
         // temporary, closed at the end of its statement, so the text is on disk before the pull
         // starts.
         std::ofstream(r.work / "seed.txt") << "edited, not committed\n";
         std::ofstream(r.work / "untracked.txt") << "new\n";
       },
       {1, 0, 0, true, {}, false, false}},
      {"both sides changed a file",
       [](const SeededRepos& r) {
         // Two commits on each side, but only seed.txt is touched by both. The files that one side
         // alone adds must stay out of both_sides_changed.
         r.push_from_seeder("seed.txt", "origin's line\n");
         r.push_from_seeder("theirs-only.txt", "x\n");
         commit_file(r.work, "seed.txt", "local line\n", "local edit");
         commit_file(r.work, "mine-only.txt", "y\n", "mine");
       },
       {2, 2, 2, false, {"seed.txt"}, false, false}},
      {"aborted rebase",
       [](const SeededRepos& r) {
         // The abort puts the branch back on its own commit, so that commit is then replayed onto
         // the one pushed below: fetched 1, replayed 1, ahead 1.
         stop_a_rebase_of_its_own(r);
         r.push_from_seeder("other.txt", "other\n");
       },
       {1, 1, 1, false, {}, true, true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case (case-0, case-1 and so on) keeps the commits, stashes and stopped
    // rebases of one case out of the next.
    const fs::path dir = temp_.path() / ("case-" + std::to_string(n++));
    fs::create_directories(dir);
    const SeededRepos repos = zem::testing::make_seeded_repos(dir);
    c.setup(repos);
    const SummarisedPull pull = pull_with_summary(repos.branch, repos.work);
    ASSERT_TRUE(pull.result) << debug_text(pull.result.error());
    // Exactly one call of the observer; front() below also needs the vector not to be empty.
    ASSERT_EQ(pull.summaries.size(), 1U);
    EXPECT_EQ(pull.lock_free, std::vector<bool>{true}) << "called after the lock's release";
    const PullSummary& s = pull.summaries.front();
    const Expected& e = c.expected;
    EXPECT_EQ(s.branch, repos.branch);
    EXPECT_EQ(s.work_tree, repos.work);
    EXPECT_EQ(s.failed_step, std::nullopt);
    EXPECT_EQ(s.commits_fetched, e.fetched);
    EXPECT_EQ(s.commits_replayed, e.replayed);
    EXPECT_EQ(s.local_commits_ahead, e.ahead);
    EXPECT_EQ(s.both_sides_changed, e.both_sides_changed);
    EXPECT_EQ(s.rebase_found, e.rebase_found);
    EXPECT_EQ(s.rebase_aborted, e.rebase_aborted);
    EXPECT_EQ(s.stash_error, std::nullopt);
    EXPECT_EQ(s.operation_in_progress, std::nullopt);
    if (e.stashed) {
      // The repositories are new for this case, so the top of refs/stash can only be the stash
      // this pull made.
      EXPECT_EQ(s.stash_commit, git_stdout(repos.work, {"rev-parse", "refs/stash"}));
      EXPECT_EQ(s.stash_short_commit,
                git_stdout(repos.work, {"rev-parse", "--short", "refs/stash"}));
    } else {
      EXPECT_EQ(s.stash_commit, std::nullopt);
      EXPECT_EQ(s.stash_short_commit, std::nullopt);
    }
    // What the counts say is what git says afterwards.
    if (e.ahead) {
      // Counts the commits that HEAD has and the tracking ref lacks. The pull has just fetched
      // that ref, so it stands for origin's present state.
      EXPECT_EQ(git_stdout(repos.work, {"rev-list", "--count",
                                        "refs/remotes/origin/" + repos.branch + "..HEAD"}),
                std::to_string(*e.ahead));
    }
  }
}

// Where both sides changed the same lines, the file is named and the local
// lines are what the work tree holds.
TEST_F(SyncRepoTest, BothSidesChangedNamesTheFileWhoseLocalLinesWon) {
  push_from_seeder("seed.txt", "origin's line\n");
  commit_file(work_, "seed.txt", "local line\n", "local edit");
  const SummarisedPull pull = pull_with_summary(branch_, work_);
  ASSERT_TRUE(pull.result) << debug_text(pull.result.error());
  ASSERT_EQ(pull.summaries.size(), 1U);
  EXPECT_EQ(pull.summaries[0].both_sides_changed, std::vector<std::string>{"seed.txt"});
  // In a rebase, "theirs" names the commits being replayed, which are the local ones, so "-X
  // theirs" keeps the local line and not origin's.
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "local line\n");
}

// Failures, stops and a busy lock each give one summary with the step.
TEST_F(SyncRepoTest, SummaryOfAFailedOrStoppedPull) {
  {
    // The blocks of this test share one work tree and run in order. This one comes before the
    // conflict is made, so the fetch is the only thing that can fail.
    SCOPED_TRACE("missing branch");
    const SummarisedPull pull = pull_with_summary(std::string("no-such-branch"), work_);
    ASSERT_FALSE(pull.result);
    ASSERT_EQ(pull.summaries.size(), 1U);
    EXPECT_EQ(pull.summaries[0].failed_step, PullStep::kFetch);
    // Without a fetch there is no count; 0 would claim that origin had nothing new.
    EXPECT_EQ(pull.summaries[0].commits_fetched, std::nullopt);
  }
  {
    SCOPED_TRACE("conflict");
    // "-X theirs" settles clashing lines by itself, so this has to be a conflict it cannot settle,
    // or the rebase would succeed.
    repos_.make_unresolvable_conflict();
    // Gives the pull something to stash before its rebase fails.
    std::ofstream(work_ / "untracked.txt") << "new\n";
    const SummarisedPull pull = pull_with_summary(branch_, work_);
    ASSERT_FALSE(pull.result);
    ASSERT_EQ(pull.summaries.size(), 1U);
    const PullSummary& s = pull.summaries[0];
    EXPECT_EQ(s.failed_step, PullStep::kRebase);
    EXPECT_EQ(s.conflicted_files, std::vector<std::string>{"seed.txt"});
    // The stash that came before the failure is still told.
    EXPECT_EQ(s.stash_commit, git_stdout(work_, {"rev-parse", "refs/stash"}));
    EXPECT_TRUE(s.stash_short_commit.has_value());
  }
  {
    SCOPED_TRACE("stopped");
    std::stop_source stop;
    // Requested before the call, so the pull ends as cancelled at once, yet finished is still
    // called once.
    stop.request_stop();
    int finished = 0;
    PullObserver observer;
    observer.finished = [&](const PullSummary&) { ++finished; };
    const PullResult result = pull_branch(branch_, work_, stop.get_token(), observer);
    ASSERT_FALSE(result);
    EXPECT_EQ(std::get<GitError>(result.error()), GitError(Cancelled{}));
    EXPECT_EQ(finished, 1);
  }
  {
    SCOPED_TRACE("another pull holds the lock");
    const std::optional<fs::path> lock_file = internal::pull_lock_path(work_);
    ASSERT_TRUE(lock_file);
    // The lock lives in this variable until the block ends, so the pull below cannot get it. The
    // lock must shut out a second taker in the same process too, as both are here.
    auto held = platform::FileLock::acquire(*lock_file, std::chrono::milliseconds(0), {});
    ASSERT_TRUE(std::holds_alternative<platform::FileLock>(held));
    std::vector<PullSummary> summaries;
    PullObserver observer;
    observer.finished = [&](const PullSummary& s) { summaries.push_back(s); };
    // The internal entry point takes the limit of the wait, 50 ms here, so that the test need not
    // sit through the wait of an ordinary pull.
    const PullResult result = internal::pull_branch_waiting(
        branch_, work_, std::stop_token(), observer, std::chrono::milliseconds(50));
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<PullInProgress>(result.error()));
    ASSERT_EQ(summaries.size(), 1U);
    EXPECT_EQ(summaries[0].failed_step, PullStep::kWaitForLock);
  }
  {
    SCOPED_TRACE("an invalid branch name is refused before the summary");
    int finished = 0;
    PullObserver observer;
    observer.finished = [&](const PullSummary&) { ++finished; };
    // Unlike the stopped pull above, which reports once, a refused name never gets as far as the
    // observer.
    EXPECT_FALSE(pull_branch("-x", work_, std::stop_token(), observer));
    EXPECT_EQ(finished, 0);
  }
}

// The abort of a rebase that "git am" left fails (git refuses), and the
// summary says the rebase was found but not aborted.
TEST_F(SyncRepoTest, AnAbortThatFailedIsNotCalledAborted) {
  // Builds a patch that cannot apply: the side branch and the pulled branch each change seed.txt
  // from the same starting commit.
  git_ok(work_, {"checkout", "-q", "-b", "side"});
  commit_file(work_, "seed.txt", "side edit\n", "side edit");
  git_ok(work_,
         {"format-patch", "-q", "-1", "-o", platform::path_to_utf8_lossy(temp_.path() / "p")});
  git_ok(work_, {"checkout", "-q", branch_});
  commit_file(work_, "seed.txt", "main edit\n", "main edit");
  std::vector<std::string> am = {"am", "-q"};
  // git chooses the patch's file name, so it is read from the directory. There is one patch
  // ("-1"), so the order of the listing does not matter.
  for (const auto& entry : fs::directory_iterator(temp_.path() / "p")) {
    am.push_back(platform::path_to_utf8_lossy(entry.path()));
  }
  ASSERT_NE(run_git(work_, am).exit_status, 0);
  // git keeps the state of "am" and of one kind of rebase in the same directory, rebase-apply; the
  // file "applying" is what marks it as an "am".
  ASSERT_TRUE(fs::exists(work_ / ".git" / "rebase-apply" / "applying"));

  const SummarisedPull pull = pull_with_summary(branch_, work_);
  ASSERT_FALSE(pull.result);
  ASSERT_EQ(pull.summaries.size(), 1U);
  const PullSummary& s = pull.summaries[0];
  EXPECT_TRUE(s.rebase_found);
  EXPECT_FALSE(s.rebase_aborted);
  EXPECT_EQ(s.operation_in_progress, GitOperation::kAm);
  // The user's unfinished "am" is still there to be continued or aborted by hand.
  EXPECT_TRUE(fs::exists(work_ / ".git" / "rebase-apply"));
}

// ---------------------------------------------------------------------------
// current_branch and pull_current_branch

TEST_F(SyncRepoTest, CurrentBranchFromTheRepositorysFiles) {
  EXPECT_EQ(current_branch(work_), branch_);
  // A tag of the same name changes nothing.
  git_ok(work_, {"tag", branch_});
  // With such a tag git's own short name for the branch becomes "heads/" and the name, so an
  // answer taken from there would differ.
  EXPECT_EQ(current_branch(work_), branch_);
  git_ok(work_, {"tag", "-d", branch_});
  // During a stopped rebase: the branch being rebased.
  stop_a_rebase_of_its_own(repos_);
  ASSERT_TRUE(fs::exists(work_ / ".git" / "rebase-merge"));
  EXPECT_EQ(git_stdout(work_, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD") << "detached";
  EXPECT_EQ(current_branch(work_), branch_);
  // Goes back to the branch with no conflict left, which the checkout below needs.
  git_ok(work_, {"rebase", "--abort"});
  // A detached HEAD: none.
  git_ok(work_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(current_branch(work_), std::nullopt);
  // No repository: none.
  EXPECT_EQ(current_branch(temp_.path()), std::nullopt);
}

TEST_F(SyncRepoTest, CurrentBranchOfALinkedWorkTreeAndAnUnbornBranch) {
  const fs::path linked = temp_.path() / "linked";
  git_ok(work_, {"worktree", "add", "-q", "-b", "other", platform::path_to_utf8_lossy(linked)});
  // In a linked work tree .git is a file that points into the main repository, where this tree has
  // a HEAD of its own; each tree must give its own branch.
  EXPECT_EQ(current_branch(linked), "other");
  EXPECT_EQ(current_branch(work_), branch_);
  // HEAD now names a branch that has no commit and so no ref yet; the name can come only from HEAD
  // itself.
  git_ok(work_, {"checkout", "-q", "--orphan", "fresh"});
  EXPECT_EQ(current_branch(work_), "fresh");
}

TEST_F(SyncRepoTest, PullCurrentBranchPullsTheBranchBeingRebased) {
  // The rebase another pull would be running: HEAD is detached meanwhile.
  stop_a_rebase_of_its_own(repos_);
  push_from_seeder("other.txt", "other\n");
  // No branch is named, so the pull has to work it out while HEAD is detached by the stopped
  // rebase.
  const SummarisedPull pull = pull_with_summary(std::nullopt, work_);
  ASSERT_TRUE(pull.result) << debug_text(pull.result.error());
  ASSERT_EQ(pull.summaries.size(), 1U);
  EXPECT_EQ(pull.summaries[0].branch, branch_);
  EXPECT_TRUE(pull.summaries[0].rebase_aborted);
  // The pushed file has arrived, so the pull went on after the abort to fetch and rebase.
  EXPECT_TRUE(fs::exists(work_ / "other.txt"));

  git_ok(work_, {"checkout", "-q", "--detach"});
  const SummarisedPull detached = pull_with_summary(std::nullopt, work_);
  ASSERT_FALSE(detached.result);
  EXPECT_EQ(std::get<NoCurrentBranch>(detached.result.error()),
            (NoCurrentBranch{NoCurrentBranch::Reason::kDetachedHead, work_}));
  // With no branch to pull there is nothing to sum up, so the observer is not called, as with an
  // invalid name.
  EXPECT_TRUE(detached.summaries.empty());

  const SummarisedPull plain = pull_with_summary(std::nullopt, temp_.path());
  ASSERT_FALSE(plain.result);
  EXPECT_EQ(std::get<NoCurrentBranch>(plain.result.error()).reason,
            NoCurrentBranch::Reason::kNotARepository);
}

}  // namespace
}  // namespace zem::sync
