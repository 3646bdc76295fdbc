// zem-sync on a pseudo-terminal, as a person sees it there.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "common/sync_fixtures.h"
#include "zem_sync/command_testing.h"

namespace zem::cli {
namespace {

using test_support::CommandRun;
using test_support::describe;
using test_support::run_zem_sync;
using test_support::ZemSyncRepoTest;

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
  EXPECT_TRUE(
      std::regex_search(shown, std::regex(R"(\r\nnext attempt: +in (1 minute|\d+ seconds) \()")))
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);

  // An error shows on the terminal the same way.
  const std::string error = run_on_terminal({"pull", "--branch", "a..b", work_text_}, exit_status);
  EXPECT_EQ(exit_status, 2);
  EXPECT_EQ(error, "zem-sync: \"a..b\" is not a valid branch name (see zem-sync --help)\r\n");
}
}  // namespace
}  // namespace zem::cli
