// Drives the built zem-sync executable as a person would: real repositories
// in a temporary directory, a real process, its output and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/settings_store/settings_document.h"
#include "common/settings_store/sync_settings.h"
#include "common/support/text.h"
#include "common/sync_fixtures.h"

#ifndef _WIN32
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#ifndef ZEM_SYNC_EXE
#error "ZEM_SYNC_EXE must name the zem-sync executable"
#endif

namespace zem::cli {
namespace {

namespace fs = std::filesystem;
using zem::testing::git_ok;
using zem::testing::git_stdout;

struct CommandRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs zem-sync with `args`, in this process's environment.
CommandRun run_zem_sync(const std::vector<std::string>& args) {
  auto spawned = platform::Process::spawn(fs::path(ZEM_SYNC_EXE), args, platform::SpawnOptions{});
  if (const auto* ec = std::get_if<std::error_code>(&spawned)) {
    throw zem::testing::FixtureFailure("cannot start zem-sync: " + ec->message());
  }
  auto& process = std::get<platform::Process>(spawned);
  auto collected = process.collect_output();
  auto status = process.reap();
  if (!std::holds_alternative<platform::CollectedOutput>(collected) ||
      !std::holds_alternative<int>(status)) {
    throw zem::testing::FixtureFailure("cannot run zem-sync to its end");
  }
  auto& output = std::get<platform::CollectedOutput>(collected);
  CommandRun run;
  run.exit_status = std::get<int>(status);
  run.out = std::move(output.stdout_bytes);
  run.err = std::move(output.stderr_bytes);
  // Text mode on Windows writes CR LF.
  for (std::string* text : {&run.out, &run.err}) {
    std::string::size_type pos = 0;
    while ((pos = text->find("\r\n", pos)) != std::string::npos) text->erase(pos, 1);
  }
  return run;
}

std::string describe(const CommandRun& run) {
  return "exit " + std::to_string(run.exit_status) + "\nstdout: " + run.out +
         "\nstderr: " + run.err;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The product home in a fresh temporary directory, which no test creates:
// whether it exists afterwards tells whether the command touched the store.
class ZemSyncTest : public ::testing::Test {
 protected:
  fs::path home() const { return temp_.path() / "home"; }

  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::TempDir temp_;
  std::unique_ptr<zem::testing::HomeGuard> home_guard_ =
      std::make_unique<zem::testing::HomeGuard>(home());
};

// A bare "origin", a seeder clone that pushed "seed.txt", and a work clone.
class ZemSyncRepoTest : public ZemSyncTest {
 protected:
  void SetUp() override {
    if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
    remote_ = temp_.path() / "remote.git";
    seeder_ = temp_.path() / "seeder";
    work_ = temp_.path() / "work";
    zem::testing::init_bare_repo(remote_);
    branch_ = git_stdout(remote_, {"symbolic-ref", "--short", "HEAD"});
    zem::testing::clone_repo(remote_, seeder_);
    git_ok(seeder_, {"symbolic-ref", "HEAD", "refs/heads/" + branch_});
    zem::testing::commit_file(seeder_, "seed.txt", "seed v1\n", "seed");
    git_ok(seeder_, {"push", "-q", "origin", branch_});
    zem::testing::clone_repo(remote_, work_);
    work_text_ = platform::path_to_utf8_lossy(work_);
  }

  void push_from_seeder(const std::string& contents) {
    zem::testing::commit_file(seeder_, "seed.txt", contents, "change seed");
    git_ok(seeder_, {"push", "-q", "origin", branch_});
  }

  // The remote deletes the file that a local commit edits: a conflict that
  // "-X theirs" does not resolve, so the rebase fails.
  void make_conflict() {
    git_ok(seeder_, {"rm", "-q", "seed.txt"});
    git_ok(seeder_, {"commit", "-q", "-m", "delete seed"});
    git_ok(seeder_, {"push", "-q", "origin", branch_});
    zem::testing::commit_file(work_, "seed.txt", "local edit\n", "local edit");
  }

  fs::path remote_;
  fs::path seeder_;
  fs::path work_;
  std::string work_text_;
  std::string branch_;
};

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

#ifndef _WIN32
// Runs zem-sync on a pseudo-terminal and returns everything it shows there.
std::string run_on_terminal(const std::vector<std::string>& args, int& exit_status) {
  std::vector<char*> argv;
  std::string program = ZEM_SYNC_EXE;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw zem::testing::FixtureFailure("forkpty failed");
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string shown;
  char buf[4096];
  while (true) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      shown.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed its side
    }
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shown;
}

TEST_F(ZemSyncRepoTest, OnATerminalAPersonSeesThePlainText) {
  make_conflict();
  ASSERT_EQ(run_zem_sync({"pull", work_text_}).exit_status, 1);
  const CommandRun piped = run_zem_sync({"status"});
  ASSERT_EQ(piped.exit_status, 0) << describe(piped);

  int exit_status = -1;
  const std::string shown = run_on_terminal({"status"}, exit_status);
  EXPECT_EQ(exit_status, 0) << shown;
  // The terminal turns each line feed into CR LF; nothing else differs: no
  // colour, no cursor movement. The times relative to now may have moved on
  // by a second between the two runs.
  std::string expected;
  for (const char c : piped.out) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  const std::regex relative(R"(((last failure|next attempt): +)[^(\r\n]*\()");
  EXPECT_EQ(std::regex_replace(shown, relative, "$1... ("),
            std::regex_replace(expected, relative, "$1... ("));
  EXPECT_TRUE(std::regex_search(shown, std::regex(R"(\r\nnext attempt: +in (1 min|\d+ s) \()")))
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);

  // An error shows on the terminal the same way.
  const std::string error = run_on_terminal({"pull", "--branch", "a..b", work_text_}, exit_status);
  EXPECT_EQ(exit_status, 2);
  EXPECT_EQ(error, "zem-sync: \"a..b\" is not a valid branch name (see zem-sync --help)\r\n");
}
#endif

}  // namespace
}  // namespace zem::cli
