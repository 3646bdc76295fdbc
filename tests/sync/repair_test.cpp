// What a pull heals before and around its own steps, against real git: work
// saved before a rebase is ended, rebase directories that git left half
// written, a damaged index, and the first pull into a branch with no commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/platform/platform.h"
#include "common/sync/recovery/rebase_repair.h"
#include "common/sync/recovery/work_save.h"
#include "common/sync/work_tree_git.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using recovery::RebaseEnd;
using recovery::RebaseStart;
using test_support::SyncRepoTest;
using zem::testing::commit_file;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::read_text_normalized;
using zem::testing::run_git;
using zem::testing::write_file;

constexpr const char* kSavedPrefix = "zem-sync: work saved before ending the interrupted rebase";

std::string utf8(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

const RecoveryBlocked* blocked_of(const PullResult& result) {
  return result ? nullptr : std::get_if<RecoveryBlocked>(&result.error());
}

class RecoveryTest : public SyncRepoTest {
 protected:
  // The stash entry the recovery saved the work in ("" when none).
  std::string saved_entry() const {
    const std::string list =
        run_git(work_, {"log", "-g", "--format=%H %gs", "refs/stash"}).stdout_bytes;
    std::size_t begin = 0;
    std::string found;
    while (begin < list.size()) {
      const std::size_t lf = list.find('\n', begin);
      const std::string line = list.substr(begin, lf - begin);
      if (line.find(kSavedPrefix) != std::string::npos) found = line.substr(0, line.find(' '));
      if (lf == std::string::npos) break;
      begin = lf + 1;
    }
    return found;
  }

  std::string file_in(const std::string& commit, const std::string& file) const {
    return git_stdout(work_, {"show", commit + ":" + file});
  }

  bool is_ancestor(const std::string& commit, const std::string& of = "HEAD") const {
    return run_git(work_, {"merge-base", "--is-ancestor", commit, of}).exit_status == 0;
  }

  // After a pull: HEAD names the branch, which holds origin's newest commit
  // and the local commit with subject `local_subject`.
  void expect_pulled(const std::string& local_subject) const {
    EXPECT_EQ(git_stdout(work_, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    EXPECT_TRUE(is_ancestor("refs/remotes/origin/" + branch_));
    EXPECT_NE(git_stdout(work_, {"log", "--format=%s"}).find(local_subject), std::string::npos);
    EXPECT_TRUE(test_support::git_work_left_in(work_ / ".git").empty());
  }

  // A local commit, then the person's own rebase stopped at it, HEAD
  // detached there and "rebase-merge" full, as at an "edit" stop: an
  // "exec" after the commit fails (no editor needed, so it runs wherever
  // git runs; recovery_posix_test.cpp makes a real "edit" stop).
  std::string stop_at_edit() {
    commit_file(work_, "local.txt", "local v1\n", "local commit");
    (void)run_git(
        work_, {"rebase", "-q", "--exec", "git rev-parse -q --verify refs/heads/none", "HEAD~1"});
    if (!fs::is_regular_file(work_ / ".git" / "rebase-merge" / "orig-head")) {
      throw zem::testing::FixtureFailure("the rebase did not stop after its commit");
    }
    return git_stdout(work_, {"rev-parse", "HEAD"});
  }

  internal::WorkTreeGit work_git() const { return internal::WorkTreeGit::open(work_).value(); }
};

// A person's rebase stopped on a conflict, resolved by hand but not added,
// and an untracked note: the abort would reset both away.
TEST_F(RecoveryTest, UnaddedResolutionIsInTheNewStashEntry) {
  zem::testing::change_seed_on_both_branches(repos_);
  ASSERT_NE(run_git(work_, {"rebase", "side"}).exit_status, 0);
  write_file(work_ / "seed.txt", "resolved by hand\n");
  write_file(work_ / "note.txt", "a note\n");
  push_from_seeder("other.txt", "other\n");

  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  expect_pulled("main edit");
  const std::string saved = saved_entry();
  ASSERT_FALSE(saved.empty()) << git_stdout(work_, {"stash", "list"});
  EXPECT_EQ(file_in(saved, "seed.txt"), "resolved by hand");
  EXPECT_EQ(file_in(saved, "note.txt"), "a note");
  // A stash entry git itself can show and apply: HEAD and the index as its
  // parents.
  EXPECT_EQ(git_stdout(work_, {"rev-list", "--parents", "-n", "1", saved}).size(), 3U * 40 + 2);
  EXPECT_EQ(stored().recovered_aborts, 1U);
}

// An edit made at an "edit" stop, one staged and one not.
TEST_F(RecoveryTest, EditAtAnEditStopIsInTheNewStashEntry) {
  stop_at_edit();
  write_file(work_ / "local.txt", "edited at the stop\n");
  write_file(work_ / "staged.txt", "staged at the stop\n");
  git_ok(work_, {"add", "staged.txt"});
  push_from_seeder("other.txt", "other\n");

  // The save alone leaves git's own index as it was.
  auto ended = recovery::recover_interrupted_rebase(work_git(), std::nullopt, {}, {});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended.value().end, RebaseEnd::kAborted);
  ASSERT_EQ(ended.value().actions.size(), 1U);
  EXPECT_EQ(ended.value().actions[0].kind, RecoveryAction::Kind::kSavedWork);
  const std::string saved = saved_entry();
  EXPECT_EQ(ended.value().actions[0].commit, saved);
  EXPECT_EQ(file_in(saved, "local.txt"), "edited at the stop");
  EXPECT_EQ(file_in(saved, "staged.txt"), "staged at the stop");
  EXPECT_EQ(file_in(saved + "^2", "staged.txt"), "staged at the stop") << "the index parent";
  EXPECT_EQ(run_git(work_, {"cat-file", "-e", saved + "^2:local.txt"}).exit_status, 0);
  EXPECT_FALSE(fs::exists(work_ / ".git" / "zem-save-index"));

  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  expect_pulled("local commit");
  EXPECT_EQ(saved_entry(), saved) << "no second entry";
}

// The save reads a copy of git's index and leaves git's own as it was,
// unmerged entries and all.
TEST_F(RecoveryTest, TheSaveLeavesGitsIndexAsItWas) {
  zem::testing::change_seed_on_both_branches(repos_);
  ASSERT_NE(run_git(work_, {"rebase", "side"}).exit_status, 0);
  write_file(work_ / "untracked.txt", "new\n");
  const fs::path git_dir = work_ / ".git";
  const std::string before = zem::testing::read_file(git_dir / "index");

  std::vector<RecoveryAction> actions;
  auto saved = recovery::save_work(work_git(), git_dir, "the message", {}, actions);
  ASSERT_TRUE(saved.has_value()) << ::testing::PrintToString(saved.error());
  ASSERT_TRUE(saved.value().has_value());
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(zem::testing::read_file(git_dir / "index"), before);
  EXPECT_NE(git_stdout(work_, {"ls-files", "-u"}), "") << "still unmerged";
  EXPECT_EQ(git_stdout(work_, {"stash", "list", "--format=%gs"}), "the message");
  const std::string& entry = saved.value()->commit;
  EXPECT_EQ(git_stdout(work_, {"rev-parse", "refs/stash"}), entry);
  EXPECT_NE(file_in(entry, "seed.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(file_in(entry, "untracked.txt"), "new");
  EXPECT_FALSE(fs::exists(git_dir / "zem-save-index"));

  // The same work again (an abort that failed after it): not stored twice.
  auto again = recovery::save_work(work_git(), git_dir, "the message", {}, actions);
  ASSERT_TRUE(again.has_value() && again.value().has_value());
  EXPECT_EQ(again.value()->commit, entry);
  EXPECT_EQ(git_stdout(work_, {"stash", "list", "--format=%gs"}), "the message");
}

// A repository without an identity (and git told not to guess one): the
// saved commits get the fixed one rather than the save failing.
TEST_F(RecoveryTest, SaveWithoutAnIdentityUsesTheFixedOne) {
  stop_at_edit();
  write_file(work_ / "local.txt", "edited at the stop\n");
  const fs::path empty_config = temp_.path() / "empty-gitconfig";
  write_file(empty_config, "");
  const zem::testing::EnvGuard global("GIT_CONFIG_GLOBAL", utf8(empty_config));
  const zem::testing::EnvGuard system("GIT_CONFIG_NOSYSTEM", "1");
  git_ok(work_, {"config", "--unset", "user.name"});
  git_ok(work_, {"config", "--unset", "user.email"});
  git_ok(work_, {"config", "user.useConfigOnly", "true"});
  ASSERT_NE(run_git(work_, {"commit-tree", "-m", "x", "HEAD^{tree}"}).exit_status, 0);

  auto ended = recovery::recover_interrupted_rebase(work_git(), std::nullopt, {}, {});
  ASSERT_TRUE(ended.has_value()) << ::testing::PrintToString(ended.error());
  const std::string saved = saved_entry();
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(git_stdout(work_, {"log", "-1", "--format=%an <%ae>", saved}),
            "zem-sync <zem-sync@localhost>");
  EXPECT_EQ(file_in(saved, "local.txt"), "edited at the stop");
}

// A work tree with nothing beyond HEAD at the stop: no entry.
TEST_F(RecoveryTest, NothingBeyondHeadMakesNoEntry) {
  stop_at_edit();
  auto ended = recovery::recover_interrupted_rebase(work_git(), std::nullopt, {}, {});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended.value().end, RebaseEnd::kAborted);
  EXPECT_TRUE(ended.value().actions.empty());
  EXPECT_EQ(run_git(work_, {"rev-parse", "-q", "--verify", "refs/stash"}).exit_status, 1);
  EXPECT_FALSE(fs::exists(work_ / ".git" / "rebase-merge"));
}

// A save that fails aborts nothing: the rebase and the work stay.
TEST_F(RecoveryTest, FailedSaveAbortsNothingAndBlocksThePull) {
  stop_at_edit();
  write_file(work_ / "local.txt", "edited at the stop\n");
  // git cannot take the stash ref's lock.
  write_file(work_ / ".git" / "refs" / "stash.lock", "");
  const PullResult result = pull_branch(branch_, work_);
  const RecoveryBlocked* blocked = blocked_of(result);
  ASSERT_NE(blocked, nullptr) << ::testing::PrintToString(result);
  EXPECT_EQ(blocked->reason, RecoveryBlocked::Reason::kSaveFailed);
  EXPECT_NE(blocked->detail.find("stash store"), std::string::npos) << blocked->detail;
  EXPECT_TRUE(fs::is_directory(work_ / ".git" / "rebase-merge"));
  EXPECT_EQ(read_text_normalized(work_ / "local.txt"), "edited at the stop\n");
  EXPECT_EQ(stored().recovered_aborts, 0U);
  EXPECT_EQ(stored().consecutive_failures, 0U);
  EXPECT_FALSE(fs::exists(work_ / ".git" / "zem-save-index"));

  // Once git can, the next pull saves and goes on.
  fs::remove(work_ / ".git" / "refs" / "stash.lock");
  const PullResult next = pull_branch(branch_, work_);
  ASSERT_TRUE(next.has_value()) << ::testing::PrintToString(next);
  EXPECT_EQ(file_in(saved_entry(), "local.txt"), "edited at the stop");
}

// Rebase directories that git half wrote or half removed, made from a real
// stopped rebase: each is put back with git's own commands, from git's
// files where they are well formed and from the pull's record otherwise.
TEST_F(RecoveryTest, DamagedRebaseDirectoriesArePutBack) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> damage;
    bool with_start;
  };
  const auto remove = [](const char* file) {
    return [file](const fs::path& dir) { fs::remove(dir / file); };
  };
  const auto empty = [](const char* file) {
    return [file](const fs::path& dir) { write_file(dir / file, ""); };
  };
  const Case cases[] = {
      {"no onto", remove("onto"), false},
      {"empty orig-head, from the record", empty("orig-head"), true},
      {"no head-name or orig-head, from the record",
       [](const fs::path& dir) {
         fs::remove(dir / "head-name");
         fs::remove(dir / "orig-head");
       },
       true},
      {"only the directory, from the record",
       [](const fs::path& dir) {
         fs::remove_all(dir);
         fs::create_directories(dir);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temp_.path() / ("case-" + std::to_string(n++));
    fs::create_directories(dir);
    repos_ = zem::testing::make_seeded_repos(dir);
    work_ = repos_.work;
    const std::string local = stop_at_edit();
    write_file(work_ / "local.txt", "edited at the stop\n");
    write_file(work_ / "untracked.txt", "new\n");
    push_from_seeder("other.txt", "other\n");
    c.damage(work_ / ".git" / "rebase-merge");
    // The stock abort cannot read what is left.
    const std::optional<RebaseStart> start =
        c.with_start ? std::optional<RebaseStart>(RebaseStart{"refs/heads/" + branch_, local})
                     : std::nullopt;

    auto ended = recovery::recover_interrupted_rebase(work_git(), start, {}, {});
    ASSERT_TRUE(ended.has_value()) << ::testing::PrintToString(ended.error());
    EXPECT_EQ(ended.value().end, RebaseEnd::kRepaired);
    ASSERT_EQ(ended.value().actions.size(), 2U);
    EXPECT_EQ(ended.value().actions[0].kind, RecoveryAction::Kind::kSavedWork);
    EXPECT_EQ(ended.value().actions[1].kind, RecoveryAction::Kind::kRepaired);
    EXPECT_EQ(ended.value().actions[1].commit, local);
    EXPECT_FALSE(fs::exists(work_ / ".git" / "rebase-merge"));
    EXPECT_EQ(git_stdout(work_, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    EXPECT_EQ(git_stdout(work_, {"rev-parse", "HEAD"}), local);
    EXPECT_EQ(git_stdout(work_, {"status", "--porcelain", "--untracked-files=no"}), "");

    const PullResult result = pull_branch(branch_, work_);
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
    expect_pulled("local commit");
    const std::string saved = saved_entry();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(file_in(saved, "local.txt"), "edited at the stop");
    EXPECT_EQ(file_in(saved, "untracked.txt"), "new");
  }
}

// The rebase got as far as moving the branch and naming it in HEAD, then
// died while removing its directory: both stay.
TEST_F(RecoveryTest, BranchThatMovedOnAndIsNamedByHeadStays) {
  const std::string local = stop_at_edit();
  git_ok(work_, {"commit", "-q", "--amend", "-m", "amended at the stop"});
  const std::string amended = git_stdout(work_, {"rev-parse", "HEAD"});
  git_ok(work_, {"update-ref", "refs/heads/" + branch_, amended});
  git_ok(work_, {"symbolic-ref", "HEAD", "refs/heads/" + branch_});
  fs::remove(work_ / ".git" / "rebase-merge" / "onto");

  auto ended = recovery::recover_interrupted_rebase(work_git(), std::nullopt, {}, {});
  ASSERT_TRUE(ended.has_value()) << ::testing::PrintToString(ended.error());
  EXPECT_EQ(ended.value().end, RebaseEnd::kRepaired);
  EXPECT_NE(amended, local);
  EXPECT_EQ(git_stdout(work_, {"rev-parse", "HEAD"}), amended);
  EXPECT_EQ(git_stdout(work_, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
  EXPECT_FALSE(fs::exists(work_ / ".git" / "rebase-merge"));
}

// Nothing names the branch or the commit, and there is no record: left as
// it is, explained, and nothing run or saved.
TEST_F(RecoveryTest, RebaseDirectoryWithNothingToGoBackToIsLeftAndExplained) {
  const std::string stopped = stop_at_edit();
  write_file(work_ / "local.txt", "edited at the stop\n");
  const fs::path marker = work_ / ".git" / "rebase-merge";
  fs::remove(marker / "head-name");
  write_file(marker / "orig-head", "");

  const PullResult result = pull_branch(branch_, work_);
  const RecoveryBlocked* blocked = blocked_of(result);
  ASSERT_NE(blocked, nullptr) << ::testing::PrintToString(result);
  EXPECT_EQ(blocked->reason, RecoveryBlocked::Reason::kUnusableRebase);
  EXPECT_EQ(blocked->path, marker);
  EXPECT_NE(blocked->detail.find("git rebase --quit"), std::string::npos) << blocked->detail;
  EXPECT_TRUE(fs::is_directory(marker));
  EXPECT_EQ(git_stdout(work_, {"rev-parse", "HEAD"}), stopped);
  EXPECT_EQ(read_text_normalized(work_ / "local.txt"), "edited at the stop\n");
  EXPECT_EQ(run_git(work_, {"rev-parse", "-q", "--verify", "refs/stash"}).exit_status, 1);
  EXPECT_EQ(stored(), settings_store::SyncSettings{});
}

// A truncated index, as a power cut leaves it: git's own error says so, the
// index is kept aside and rebuilt from HEAD, the step runs again.
TEST_F(RecoveryTest, TruncatedIndexIsKeptAsideAndRebuilt) {
  write_file(work_ / "seed.txt", "uncommitted edit\n");
  write_file(work_ / "untracked.txt", "new\n");
  push_from_seeder("other.txt", "other\n");
  const fs::path index = work_ / ".git" / "index";
  const std::string whole = zem::testing::read_file(index);
  write_file(index, whole.substr(0, 20));
  ASSERT_NE(run_git(work_, {"status"}).stderr_bytes.find("index file"), std::string::npos);

  const PullResult result = pull_branch(branch_, work_);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_TRUE(is_ancestor("refs/remotes/origin/" + branch_));
  EXPECT_EQ(file_in("stash@{0}", "seed.txt"), "uncommitted edit");
  EXPECT_EQ(file_in("stash@{0}^3", "untracked.txt"), "new");
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(work_ / ".git")) {
    if (entry.path().filename().string().rfind("index.damaged-", 0) == 0) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(zem::testing::read_file(aside[0]), whole.substr(0, 20));
  EXPECT_EQ(run_git(work_, {"status"}).exit_status, 0);
  EXPECT_EQ(stored(), settings_store::SyncSettings{});
}

// The first pull into a repository made with "git init" and a remote: the
// branch has no commit, so origin's branch comes in under the files.
TEST_F(RecoveryTest, FirstPullIntoABranchWithNoCommit) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written before the pull
    bool stage;
    bool collides;
  };
  const Case cases[] = {
      {"empty work tree", {}, false, false},
      {"files of its own", {{"data.txt", "my data\n"}, {"notes/a.txt", "a\n"}}, false, false},
      {"files of its own, staged", {{"data.txt", "my data\n"}}, true, false},
      {"a file origin has too", {{"data.txt", "my data\n"}, {"seed.txt", "mine\n"}}, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = temp_.path() / ("fresh-" + std::to_string(n++));
    fs::create_directories(tree);
    git_ok(tree, {"init", "-q"});
    git_ok(tree, {"symbolic-ref", "HEAD", "refs/heads/" + branch_});
    git_ok(tree, {"remote", "add", "origin", utf8(remote_)});
    for (const auto& [file, contents] : c.files) {
      fs::create_directories((tree / file).parent_path());
      write_file(tree / file, contents);
      if (c.stage) git_ok(tree, {"add", file});
    }
    store(settings_store::SyncSettings{});

    const PullResult result = pull_branch(branch_, tree);
    for (const auto& [file, contents] : c.files) {
      EXPECT_EQ(read_text_normalized(tree / file), contents) << file;
    }
    if (c.collides) {
      const auto* git_error = result ? nullptr : std::get_if<GitError>(&result.error());
      const auto* nonzero = git_error ? std::get_if<Nonzero>(git_error) : nullptr;
      ASSERT_NE(nonzero, nullptr) << ::testing::PrintToString(result);
      EXPECT_NE(nonzero->stderr_text.find("seed.txt"), std::string::npos) << nonzero->stderr_text;
      EXPECT_EQ(run_git(tree, {"rev-parse", "-q", "--verify", "HEAD"}).exit_status, 1);
      EXPECT_EQ(stored().consecutive_failures, 1U);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
    EXPECT_EQ(git_stdout(tree, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    EXPECT_EQ(git_stdout(tree, {"rev-parse", "HEAD"}),
              git_stdout(remote_, {"rev-parse", "refs/heads/" + branch_}));
    EXPECT_EQ(read_text_normalized(tree / "seed.txt"), "seed v1\n");
    EXPECT_EQ(stored(), settings_store::SyncSettings{});
    // From now on the pull is the usual one.
    const std::string other = "other " + std::to_string(n) + "\n";
    push_from_seeder("other.txt", other);
    const PullResult next = pull_branch(branch_, tree);
    ASSERT_TRUE(next.has_value()) << ::testing::PrintToString(next);
    EXPECT_EQ(read_text_normalized(tree / "other.txt"), other);
  }
}

}  // namespace
}  // namespace zem::sync
