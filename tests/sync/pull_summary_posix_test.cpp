// The git runs a pull makes with and without PullObserver::finished, seen
// through a stand-in "git" (a shell script) that logs each run and then
// runs the real git.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using test_support::SyncRepoTest;

class GitRunsTest : public SyncRepoTest {
 protected:
  // From here on, the pull's git is the stand-in (the fixtures' git runs
  // before).
  void log_git_runs() {
    const std::optional<fs::path> git = platform::find_program_on_path("git");
    ASSERT_TRUE(git);
    const fs::path bin = temp_.path() / "bin";
    fs::create_directories(bin);
    log_ = temp_.path() / "git.log";
    // One line per run: its arguments after "-C WT".
    zem::testing::write_file(bin / "git", "#!/bin/sh\n(shift 2; printf '%s\\n' \"$*\") >> '" +
                                              log_.string() + "'\nexec '" + git->string() +
                                              "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    path_.emplace("PATH", platform::path_to_utf8_lossy(bin) + ":" +
                              platform::path_to_utf8_lossy(git->parent_path()));
  }

  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    const std::string text = zem::testing::read_file(log_);
    std::size_t begin = 0;
    while (begin < text.size()) {
      const std::size_t end = text.find('\n', begin);
      lines.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    return lines;
  }

  fs::path log_;
  std::optional<zem::testing::EnvGuard> path_;
};

TEST_F(GitRunsTest, WithoutFinishedThePullRunsOnlyItsSteps) {
  push_from_seeder("other.txt", "other\n");
  zem::testing::commit_file(work_, "mine.txt", "mine\n", "mine");
  zem::testing::write_file(work_ / "untracked.txt", "new\n");
  log_git_runs();
  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result) << debug_text(result.error());
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "stash --include-untracked",
                        "fetch origin +refs/heads/" + branch_ + ":refs/remotes/origin/" + branch_,
                        "rebase -X theirs refs/remotes/origin/" + branch_}));
}

TEST_F(GitRunsTest, WithFinishedAtMostThreeReadOnlyQueriesFollow) {
  push_from_seeder("other.txt", "other\n");
  zem::testing::commit_file(work_, "mine.txt", "mine\n", "mine");
  zem::testing::write_file(work_ / "untracked.txt", "new\n");
  log_git_runs();
  PullObserver observer;
  int finished = 0;
  observer.finished = [&finished](const PullSummary&) { ++finished; };
  const PullResult result = pull_branch(branch_, work_, std::stop_token(), observer);
  ASSERT_TRUE(result) << debug_text(result.error());
  EXPECT_EQ(finished, 1);
  const std::vector<std::string> all = runs();
  ASSERT_GE(all.size(), 3U);
  EXPECT_EQ(all[2], "rebase -X theirs refs/remotes/origin/" + branch_);
  const std::vector<std::string> extra(all.begin() + 3, all.end());
  EXPECT_EQ(extra.size(), 3U) << "counts, replayed, the stash's short id";
  for (const std::string& run : extra) {
    EXPECT_EQ(run.rfind("--no-optional-locks ", 0), 0U) << run;
  }
}

// A branch whose name is not UTF-8 is told as the bytes git stored, both
// checked out and while a rebase of it is stopped.
TEST_F(SyncRepoTest, CurrentBranchIsTheBytesGitStored) {
  const std::string name = "caf\xE9";
  zem::testing::git_ok(work_, {"checkout", "-q", "-b", name});
  EXPECT_EQ(current_branch(work_), name);
  zem::testing::git_ok(work_, {"branch", "side"});
  zem::testing::commit_file(work_, "seed.txt", "mine\n", "mine");
  zem::testing::git_ok(work_, {"checkout", "-q", "side"});
  zem::testing::commit_file(work_, "seed.txt", "side\n", "side");
  zem::testing::git_ok(work_, {"checkout", "-q", name});
  ASSERT_NE(zem::testing::run_git(work_, {"rebase", "side"}).exit_status, 0);
  EXPECT_EQ(current_branch(work_), name);
}

}  // namespace
}  // namespace zem::sync
