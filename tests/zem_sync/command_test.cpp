// Drives the built zem-sync executable as a person would: real repositories
// in a temporary directory, a real process, its output and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "common/settings_store/settings_document.h"
#include "common/settings_store/sync_settings.h"
#include "common/support/text.h"
#include "common/sync_fixtures.h"
#include "zem_sync/command_testing.h"

namespace zem::cli {
namespace {

namespace fs = std::filesystem;
using test_support::CommandRun;
using test_support::describe;
using test_support::line_count;
using test_support::run_zem_sync;
using test_support::ZemSyncRepoTest;
using test_support::ZemSyncTest;
using zem::testing::git_ok;
using zem::testing::git_stdout;

TEST_F(ZemSyncRepoTest, PullBringsTheNewCommit) {
  // Each form of naming the branch, or not naming it, pulls a new commit.
  const std::vector<std::vector<std::string>> forms = {
      {"pull", work_text_},
      {"pull", "--branch", branch_, work_text_},
      {"pull", "--branch=" + branch_, work_text_},
      {"pull", "--", work_text_},
  };
  int version = 2;
  for (const auto& args : forms) {
    const std::string contents = "seed v" + std::to_string(version++) + "\n";
    push_from_seeder(contents);
    const CommandRun run = run_zem_sync(args);
    EXPECT_EQ(run.exit_status, 0) << describe(run);
    EXPECT_EQ(run.out, "up to date with origin/" + branch_ + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), contents) << args[1];
  }
  EXPECT_EQ(settings_store::load_sync_settings().consecutive_failures, 0U);
}

// A tag of the branch's name makes git's short form "heads/<branch>"; the
// command still pulls the branch itself.
TEST_F(ZemSyncRepoTest, PullFindsTheBranchBesideATagOfItsName) {
  git_ok(work_, {"tag", branch_});
  push_from_seeder("seed v2\n");
  const CommandRun run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.out, "up to date with origin/" + branch_ + "\n");
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v2\n");
}

TEST_F(ZemSyncRepoTest, FailedPullThenStatusShowsTheCountAndTheReason) {
  make_conflict();
  CommandRun run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  EXPECT_EQ(run.out, "");
  const std::string prefix = "zem-sync: could not pull origin/" + branch_ + ": nonzero: ";
  EXPECT_EQ(run.err.rfind(prefix, 0), 0U) << run.err;
  EXPECT_NE(run.err.find("could not apply"), std::string::npos) << run.err;
  EXPECT_EQ(line_count(run.err), 1U) << run.err;

  run = run_zem_sync({"status"});
  ASSERT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  const std::string settings_file = platform::path_to_utf8_lossy(home() / "settings.json");
  EXPECT_NE(run.out.find("state:             unset\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("failures in a row: 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("reason:            nonzero: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("could not apply"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("recovered aborts:  0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("settings file:     " + settings_file + "\n"), std::string::npos)
      << run.out;
  // One minute of back-off, of which a moment has passed.
  EXPECT_TRUE(run.out.find("next attempt:      in 1 min (") != std::string::npos ||
              run.out.find(" s (") != std::string::npos)
      << run.out;

  // The second failure aborts the rebase the first one left, and waits longer.
  run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  run = run_zem_sync({"status"});
  ASSERT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_NE(run.out.find("failures in a row: 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("recovered aborts:  1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("next attempt:      in 5 min ("), std::string::npos) << run.out;

  // --json is the record in its stored form.
  run = run_zem_sync({"status", "--json"});
  ASSERT_EQ(run.exit_status, 0) << describe(run);
  const nlohmann::ordered_json printed = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(printed, settings_store::encode_sync_settings(settings_store::load_sync_settings()));
  EXPECT_EQ(printed.at("consecutive_failures"), 2);
  EXPECT_EQ(printed.at("last_failure_reason").get<std::string>().rfind("nonzero: ", 0), 0U);
}

TEST_F(ZemSyncRepoTest, BranchMissingOnOriginFails) {
  const CommandRun run = run_zem_sync({"pull", "--branch", "no-such-branch", work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("zem-sync: could not pull origin/no-such-branch: nonzero: ", 0), 0U)
      << run.err;
  EXPECT_EQ(line_count(run.err), 1U) << run.err;
}

TEST_F(ZemSyncRepoTest, DetachedHeadNeedsTheBranchNamed) {
  git_ok(work_, {"checkout", "-q", "--detach"});
  const CommandRun run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "zem-sync: the work tree is on a detached HEAD; name the branch with --branch\n");
  // Nothing was fetched.
  EXPECT_FALSE(fs::exists(work_ / ".git" / "FETCH_HEAD"));
}

TEST_F(ZemSyncRepoTest, DirectoryThatIsNoRepository) {
  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  const CommandRun run = run_zem_sync({"pull", platform::path_to_utf8_lossy(plain)});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  EXPECT_EQ(run.err.rfind("zem-sync: cannot tell the work tree's branch: nonzero: ", 0), 0U)
      << run.err;
  EXPECT_NE(run.err.find("not a git repository"), std::string::npos) << run.err;
}

TEST_F(ZemSyncTest, StatusOfAnEmptyHome) {
  const CommandRun run = run_zem_sync({"status"});
  EXPECT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "state:             unset\n"
            "failures in a row: 0\n"
            "last failure:      none\n"
            "next attempt:      due now (no back-off)\n"
            "recovered aborts:  0\n"
            "settings file:     " +
                platform::path_to_utf8_lossy(home() / "settings.json") + "\n");
  const CommandRun json = run_zem_sync({"status", "--json"});
  EXPECT_EQ(json.exit_status, 0) << describe(json);
  EXPECT_EQ(json.out, settings_store::encode_sync_settings({}).dump(2) + "\n");
  // Showing the record writes no settings file.
  EXPECT_FALSE(fs::exists(home() / "settings.json"));
}

TEST_F(ZemSyncTest, HelpAndVersion) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"pull", "--help"}, {"status", "--json", "-h"}}) {
    const CommandRun run = run_zem_sync(args);
    EXPECT_EQ(run.exit_status, 0) << args.back() << describe(run);
    EXPECT_EQ(run.out.rfind("Usage: zem-sync pull [--branch NAME] WORK_TREE\n", 0), 0U) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const CommandRun run = run_zem_sync({"--version"});
  EXPECT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.out, "zem-sync " ZEM_VERSION "\n");
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(ZemSyncTest, UsageErrorsRunAndWriteNothing) {
  const fs::path work = temp_.path() / "work";
  // A real clone where git is at hand, so that a fetch would leave its mark.
  const bool with_git = zem::testing::git_available();
  if (with_git) {
    const fs::path remote = temp_.path() / "remote.git";
    zem::testing::init_bare_repo(remote);
    zem::testing::clone_repo(remote, work);
  } else {
    fs::create_directories(work);
  }
  const std::string w = platform::path_to_utf8_lossy(work);
  const fs::path file = temp_.path() / "file";
  std::ofstream(file) << "x";
  const std::string missing = platform::path_to_utf8_lossy(temp_.path() / "missing");
  // Arguments arrive as Unicode text, not in a code page (Windows).
  const std::string missing_unicode = missing + "-d\u00e9-\u4e2d";

  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"--version", "pull"}, "--version takes no arguments"},
      {{"pull"}, "pull needs a WORK_TREE"},
      {{"pull", ""}, "the WORK_TREE is empty"},
      {{"pull", w, "extra"}, "unexpected argument \"extra\" (pull takes one WORK_TREE)"},
      {{"pull", "--force", w}, "unknown option \"--force\" for pull"},
      {{"pull", w, "--branch"}, "--branch needs a branch NAME"},
      {{"pull", "--branch", "a", "--branch=b", w}, "--branch given twice"},
      {{"pull", "--branch", "-x", w}, "\"-x\" is not a valid branch name"},
      {{"pull", "--branch=a..b", w}, "\"a..b\" is not a valid branch name"},
      {{"pull", "--branch="}, "\"\" is not a valid branch name"},
      {{"pull", missing}, "work tree " + quote_escaped(missing) + " does not exist"},
      {{"pull", missing_unicode},
       "work tree " + quote_escaped(missing_unicode) + " does not exist"},
      {{"pull", platform::path_to_utf8_lossy(file)},
       "work tree " + quote_escaped(platform::path_to_utf8_lossy(file)) + " is not a directory"},
      {{"status", "extra"}, "unexpected argument \"extra\" (status takes no arguments)"},
      {{"status", "--branch", "x"}, "unknown option \"--branch\" for status"},
  };
  for (const auto& c : cases) {
    const CommandRun run = run_zem_sync(c.args);
    EXPECT_EQ(run.exit_status, 2) << c.message << "\n" << describe(run);
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, "zem-sync: " + c.message + " (see zem-sync --help)\n");
  }
  // No git ran in the work tree, and the store was never reached.
  if (with_git) {
    EXPECT_FALSE(fs::exists(work / ".git" / "FETCH_HEAD"));
  }
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(ZemSyncTest, FatalErrorIsPrintedAsItIs) {
  const fs::path file = temp_.path() / "file";
  std::ofstream(file) << "x";
  // The home cannot be created below a regular file.
  zem::testing::HomeGuard below_file(file / "home");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"status", "--json"}}) {
    const CommandRun run = run_zem_sync(args);
    EXPECT_EQ(run.exit_status, 2) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("zem-sync: Failed to create ZEM_HOME directory: ", 0), 0U) << run.err;
    EXPECT_EQ(line_count(run.err), 1U) << run.err;
  }
}

}  // namespace
}  // namespace zem::cli
