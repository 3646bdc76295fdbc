// zem-sync's git goes to the work tree it was given: whatever the caller's
// environment says, under names that are not UTF-8, and with the system's
// reason when git or the thread that bounds it cannot be started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "zem_sync/command_testing.h"

namespace zem::cli {
namespace {

namespace fs = std::filesystem;
using test_support::CommandRun;
using test_support::describe;
using test_support::run_to_end;
using test_support::run_zem_sync;
using test_support::ZemSyncRepoTest;
using zem::testing::EnvGuard;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::read_text_normalized;
using zem::testing::write_file;

// zem-sync run by /bin/sh as `launch` (a limit, a change of user) says.
CommandRun run_zem_sync_as(const std::string& launch, const std::vector<std::string>& args) {
  std::string command = launch + " '" + std::string(ZEM_SYNC_EXE) + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  return run_to_end("/bin/sh", {"-c", command}, "zem-sync under sh");
}

TEST_F(ZemSyncRepoTest, PullsItsWorkTreeWhateverTheCallersGitVariablesSay) {
  const fs::path other = temp_.path() / "other";
  git_ok(temp_.path(), {"init", "-q", "other"});
  write_file(other / "other.txt", "other's untracked\n");
  const std::string other_git = (other / ".git").string();
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"GIT_DIR", other_git}},
      {{"GIT_WORK_TREE", other.string()}},
      {{"GIT_DIR", other_git}, {"GIT_WORK_TREE", other.string()}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string contents = "seed v" + std::to_string(i + 2) + "\n";
    push_from_seeder(contents);
    write_file(work_ / "precious.txt", "mine\n");
    CommandRun run;
    {
      const EnvGuard guard({"GIT_DIR", "GIT_WORK_TREE"});
      for (const auto& [name, value] : cases[i]) ASSERT_FALSE(platform::set_env(name, value));
      // Without --branch: the command's own git tells the branch.
      run = run_zem_sync({"pull", work_text_});
    }
    ASSERT_EQ(run.exit_status, 0) << "case " << i << "\n" << describe(run);
    EXPECT_NE(run.out.find("1 commit came from origin/" + branch_), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("git -C " + work_text_ + " stash pop"), std::string::npos) << run.out;
    EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), contents) << "case " << i;
    EXPECT_FALSE(fs::exists(work_ / "precious.txt")) << "case " << i;
    EXPECT_EQ(read_text_normalized(other / "other.txt"), "other's untracked\n") << "case " << i;
    EXPECT_EQ(zem::testing::run_git(other, {"stash", "list"}).stdout_bytes, "") << "case " << i;
  }
}

// The work tree under a name that is not UTF-8, on a branch whose name is
// not either, beside directories and branches named as U+FFFD would make
// of them.
TEST_F(ZemSyncRepoTest, NamesThatAreNotUtf8ReachGitAsTheyAre) {
  const std::string not_utf8 = "caf\xe9";
  const std::string replaced = "caf\xef\xbf\xbd";
  for (const std::string& branch : {replaced, not_utf8}) {
    git_ok(seeder_, {"checkout", "-q", "-B", branch, branch_});
    zem::testing::commit_file(seeder_, "b.txt", "v1\n", "b");
    git_ok(seeder_, {"push", "-q", "origin", branch});
  }
  git_ok(work_, {"fetch", "-q", "origin"});
  git_ok(work_, {"checkout", "-q", "-b", not_utf8, "origin/" + not_utf8});
  zem::testing::commit_file(seeder_, "b.txt", "v2\n", "b v2");
  git_ok(seeder_, {"push", "-q", "origin", not_utf8});
  const fs::path namesake = temp_.path() / replaced;
  zem::testing::clone_repo(remote_, temp_.path() / "namesake");
  fs::rename(temp_.path() / "namesake", namesake);
  write_file(namesake / "seed.txt", "namesake's change\n");
  const fs::path exact = temp_.path() / not_utf8;
  fs::rename(work_, exact);

  const CommandRun run = run_zem_sync({"pull", exact.string()});
  ASSERT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(read_text_normalized(exact / "b.txt"), "v2\n");
  EXPECT_EQ(read_text_normalized(namesake / "seed.txt"), "namesake's change\n");
  EXPECT_EQ(git_stdout(namesake, {"stash", "list"}), "");
  // Texts for people show the byte escaped.
  EXPECT_NE(run.out.find("origin/caf\\xe9"), std::string::npos) << run.out;
}

// Too few descriptors: whichever step gets none, the text names the
// system's reason, never a git missing from PATH.
TEST_F(ZemSyncRepoTest, StartRefusedByADescriptorLimitNamesTheReason) {
  const std::string reason = std::make_error_code(std::errc::too_many_files_open).message();
  bool reason_seen = false;
  for (int n = 5; n <= 12; ++n) {
    const CommandRun run = run_zem_sync_as("ulimit -n " + std::to_string(n) + "; exec",
                                           {"pull", "--branch", branch_, work_text_});
    EXPECT_EQ(run.err.find("is git on PATH"), std::string::npos) << n << "\n" << describe(run);
    // The stash's own failure is not reported; the fetch's is.
    if (run.err.find("git could not be started for") != std::string::npos) {
      EXPECT_NE(run.err.find("git could not be started for the fetch from origin: " + reason),
                std::string::npos)
          << n << "\n"
          << describe(run);
      EXPECT_EQ(run.exit_status, 1) << n;
      reason_seen = true;
    }
  }
  EXPECT_TRUE(reason_seen);
}

// A limit on the user's processes and threads, swept from what refuses git
// to what lets everything run: a watchdog that cannot start is a failed
// pull (status 1) with its reason, not a usage error.
TEST_F(ZemSyncRepoTest, WatchdogThatCannotStartIsAFailedPullWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to take a user id that runs nothing else";
  if (!platform::find_program_on_path("setpriv") || !platform::find_program_on_path("prlimit")) {
    GTEST_SKIP() << "no setpriv or prlimit";
  }
  // The other user reaches the home and the work tree; the pull lock and
  // the stash cannot be written by it, which matters only past the start.
  fs::permissions(temp_.path(), fs::perms::all);
  fs::create_directories(home());
  fs::permissions(home(), fs::perms::all);
  const std::string uid = std::to_string(3100000 + ::getpid() % 100000);
  const std::string again =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  bool watchdog_seen = false;
  for (int n = 1; n <= 8; ++n) {
    const std::string limit = std::to_string(n);
    const CommandRun run =
        run_zem_sync_as("exec prlimit --nproc=" + limit + ":" + limit + " setpriv --reuid=" + uid +
                            " --regid=" + uid + " --clear-groups",
                        {"pull", "--branch", branch_, work_text_});
    EXPECT_EQ(run.err.find("is git on PATH"), std::string::npos) << n << "\n" << describe(run);
    if (run.err.find("the thread that bounds its time") != std::string::npos) {
      EXPECT_EQ(run.err,
                "zem-sync: git cannot be run: the thread that bounds its time could not be "
                "started: " +
                    again + "\n")
          << n;
      EXPECT_EQ(run.exit_status, 1) << n;
      watchdog_seen = true;
    }
  }
  EXPECT_TRUE(watchdog_seen);
}

}  // namespace
}  // namespace zem::cli
