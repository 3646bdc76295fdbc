// The git runner on POSIX, against the real git: the fixture's POSIX half,
// and what only POSIX has (process groups, signals, job control, the search
// path's relative entries).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/sync_fixtures.h"
#include "hardening/process_leak_check.h"
#include "sync/git_runner_testing.h"
#include "sync/sync_testing.h"
#include "zem/sync/git_runner.h"

namespace zem::sync {

namespace test_support {

void GitRunnerTest::SetUp() {
  if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
}

// git's shell aliases: "!cmd" runs cmd through the shell, which makes output
// of any shape easy to produce.
GitResult GitRunnerTest::run(const GitDoes& what, std::chrono::nanoseconds limit,
                             std::stop_token stop) {
  return run_git_with_timeout({"-c", "alias.t=!" + what.shell, "t"}, limit, std::move(stop));
}

}  // namespace test_support

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::GitRunnerTest;
using test_support::write_fake_git;
using zem::testing::CurrentDirGuard;
using zem::testing::EnvGuard;
using zem::testing::read_file;
using zem::testing::write_file;

TEST_F(GitRunnerTest, FailingCommandKeepsTheFinalLineFeedOfStandardError) {
  const GitResult result = run_git_with_timeout(
      {"-C", platform::path_to_utf8_lossy(temp_.path()), "rev-parse", "--verify", "no-such-ref"},
      30s);
  ASSERT_FALSE(result.has_value());
  const auto* nonzero = std::get_if<Nonzero>(&result.error());
  ASSERT_NE(nonzero, nullptr) << debug_text(result.error());
  ASSERT_FALSE(nonzero->stderr_text.empty());
  EXPECT_EQ(nonzero->stderr_text.back(), '\n');
  EXPECT_NE(debug_text(result.error()).find("\\n\" }"), std::string::npos)
      << debug_text(result.error());
}

TEST_F(GitRunnerTest, SpawnFailsWithoutGitOnTheAbsolutePathEntries) {
  const fs::path empty_dir = temp_.path() / "empty";
  fs::create_directories(empty_dir);
  {
    const EnvGuard path("PATH", platform::path_to_utf8_lossy(empty_dir));
    EXPECT_EQ(run_git_with_timeout({"--version"}, 30s), Err{GitError(SpawnFailed{})});
  }
  // A "git" in the current directory or under a relative PATH entry is
  // never the one that runs.
  const fs::path log = temp_.path() / "fake-git-ran";
  write_fake_git(temp_.path(), log);
  write_fake_git(temp_.path() / "relbin", log);
  const CurrentDirGuard cwd(temp_.path());
  const EnvGuard path("PATH", ":.:relbin:./relbin");
  EXPECT_EQ(run_git_with_timeout({"--version"}, 30s), Err{GitError(SpawnFailed{})});
  EXPECT_FALSE(fs::exists(log));
}

const fs::path kStrace = "/usr/bin/strace";

// Whether a process with this id still runs (a zombie counts as ended).
bool process_running(const std::string& pid) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  if (stat.empty()) return false;
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ||
         (stat[paren + 2] != 'Z' && stat[paren + 2] != 'X');
}

bool ended_within(const std::string& pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string read_pid(const fs::path& file) {
  std::string pid = read_file(file);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

// git waits for a remote helper that never answers; the helper writes its
// process id first. "% " is a space inside an ext:: command.
std::vector<std::string> hanging_ls_remote(const std::string& launcher, const fs::path& pid_file) {
  return {"-c", "protocol.ext.allow=always", "ls-remote",
          "ext::" + launcher + "sh -c echo% $$% >" + pid_file.string() + ";exec% sleep% 60"};
}

TEST_F(GitRunnerTest, TimeoutEndsGitAndTheHelpersItStarted) {
  const fs::path pid_file = temp_.path() / "helper.pid";
  const auto start = std::chrono::steady_clock::now();
  const GitResult result = run_git_with_timeout(hanging_ls_remote("", pid_file), 1s);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result, Err{GitError(Timeout{})});
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 10s);
  const std::string pid = read_pid(pid_file);
  ASSERT_FALSE(pid.empty()) << "the helper never started";
  EXPECT_TRUE(ended_within(pid, 5s)) << "helper " << pid << " outlived the call";
}

TEST_F(GitRunnerTest, StopEndsGitAndTheHelpersItStarted) {
  const fs::path pid_file = temp_.path() / "helper.pid";
  std::stop_source source;
  std::chrono::steady_clock::time_point stopped_at{};
  std::thread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (read_pid(pid_file).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);
    stopped_at = std::chrono::steady_clock::now();
    source.request_stop();
  });
  const GitResult result =
      run_git_with_timeout(hanging_ls_remote("", pid_file), 60s, source.get_token());
  const auto returned_at = std::chrono::steady_clock::now();
  stopper.join();

  EXPECT_EQ(result, Err{GitError(Cancelled{})});
  EXPECT_LT(returned_at - stopped_at, 1500ms);
  const std::string pid = read_pid(pid_file);
  ASSERT_FALSE(pid.empty()) << "the helper never started";
  EXPECT_TRUE(ended_within(pid, 2s)) << "helper " << pid << " outlived the call";
  const auto left = zem::testing::processes_left_behind_after(2s);
  EXPECT_TRUE(left.empty()) << zem::testing::describe(left);
}

TEST_F(GitRunnerTest, TimeoutBoundsTheCallWhenAHelperLeftTheProcessGroup) {
  const fs::path pid_file = temp_.path() / "escaped.pid";
  const auto start = std::chrono::steady_clock::now();
  // setsid puts the helper into a session of its own, out of reach of the
  // group kill; it still holds git's standard error open.
  const GitResult result = run_git_with_timeout(hanging_ls_remote("setsid ", pid_file), 1s);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const std::string pid = read_pid(pid_file);
  if (!pid.empty()) platform::terminate_process_by_id(static_cast<std::uint32_t>(std::stoul(pid)));
  EXPECT_EQ(result, Err{GitError(Timeout{})});
  EXPECT_LT(elapsed, 10s);
  EXPECT_FALSE(pid.empty()) << "the helper never started";
}

// A stand-in git: a shell script in `dir`, which goes first on PATH.
fs::path write_stand_in_git(const fs::path& dir, const std::string& script) {
  fs::create_directories(dir);
  write_file(dir / "git", "#!/bin/sh\n" + script);
  fs::permissions(dir / "git", fs::perms::owner_all);
  return dir;
}

// A member of git's group that ignores SIGTERM dies with the group after
// git has ended on it.
TEST_F(GitRunnerTest, TimeoutKillsGroupMembersThatIgnoreSigterm) {
  const fs::path pid_file = temp_.path() / "member.pid";
  const fs::path bin =
      write_stand_in_git(temp_.path() / "bin",
                         "(trap '' TERM; exec sleep 60) </dev/null >/dev/null 2>&1 &\necho $! >'" +
                             pid_file.string() + "'\nexec sleep 60\n");
  const EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");

  EXPECT_EQ(run_git_with_timeout({"fetch"}, 1s), Err{GitError(Timeout{})});
  const std::string pid = read_pid(pid_file);
  ASSERT_FALSE(pid.empty()) << "the group member never started";
  EXPECT_TRUE(ended_within(pid, 5s)) << "group member " << pid << " outlived the call";
}

// Runs git_runner_child with `args` as the leader of a new session whose
// controlling terminal is a pseudo-terminal, and returns what it wrote.
std::string run_child_in_terminal(const fs::path& result_file, const std::vector<std::string>& args,
                                  const std::string& limit_seconds) {
  std::vector<std::string> texts = {ZEM_GIT_RUNNER_CHILD, result_file.string(), "default",
                                    limit_seconds};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0) << "forkpty failed";
  if (pid <= 0) return {};
  ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
  // The terminal is read so that nothing written to it can block the child.
  const auto until = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    char buffer[256];
    while (::read(terminal, buffer, sizeof buffer) > 0) {
    }
    std::this_thread::sleep_for(20ms);
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "git_runner_child did not end";
  }
  ::close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return read_file(result_file);
}

// In a terminal, a git in a background process group of the terminal's
// session would be stopped by its prompt until the limit; without a
// controlling terminal the prompt fails at once with git's own error.
TEST_F(GitRunnerTest, PromptInATerminalFailsAtOnce) {
  const fs::path bin = write_stand_in_git(
      temp_.path() / "bin", "read -r answer </dev/tty || exit 2\necho \"read $answer\"\n");
  const EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");

  const std::string result = run_child_in_terminal(temp_.path() / "result", {"fetch"}, "20");
  EXPECT_EQ(result.rfind("Nonzero", 0), 0U) << result;
  EXPECT_NE(result.find("/dev/tty"), std::string::npos) << result;
}

// A git stopped by job control (SIGTTIN from a terminal prompt) would hold
// the SIGTERM until the SIGKILL; it is continued so that it can clean up.
TEST_F(GitRunnerTest, TimeoutLetsAStoppedGitCleanUp) {
  const fs::path bin = temp_.path() / "bin";
  const fs::path lock = temp_.path() / "index.lock";
  fs::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\ntrap '/bin/rm -f \"" + lock.string() +
                              "\"; exit 143' TERM\n: >\"" + lock.string() +
                              "\"\nkill -STOP $$\nsleep 60\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const EnvGuard path("PATH", bin.string());

  const GitResult result = run_git_with_timeout({"fetch"}, 1s);
  EXPECT_EQ(result, Err{GitError(Timeout{})});
  EXPECT_FALSE(fs::exists(lock)) << "git was killed before it could remove its lock";
}

// Runs git_runner_child with `args` under `sigchld` and returns what it
// wrote; with `trace`, under strace, which writes the signals sent to it.
std::string run_child(const fs::path& result_file, const std::string& sigchld,
                      const std::string& limit_seconds, const std::vector<std::string>& args,
                      const fs::path& trace = {}) {
  std::vector<std::string> argv = {result_file.string(), sigchld, limit_seconds};
  argv.insert(argv.end(), args.begin(), args.end());
  fs::path program = ZEM_GIT_RUNNER_CHILD;
  if (!trace.empty()) {
    argv.insert(argv.begin(), {"-f", "-qq", "-e", "trace=kill,tkill,tgkill,pidfd_send_signal", "-o",
                               trace.string(), program.string()});
    program = kStrace;
  }
  auto spawned = platform::Process::spawn(program, argv, {});
  if (auto* ec = std::get_if<std::error_code>(&spawned)) {
    ADD_FAILURE() << "cannot start " << program << ": " << ec->message();
    return {};
  }
  auto& child = std::get<platform::Process>(spawned);
  auto output = child.collect_output();
  const auto status = child.reap();
  EXPECT_EQ(status, (std::variant<int, std::error_code>(0)))
      << (std::holds_alternative<platform::CollectedOutput>(output)
              ? std::get<platform::CollectedOutput>(output).stderr_bytes
              : "");
  return read_file(result_file);
}

// Where the system reaps children by itself, git's id could pass to another
// process before the watchdog is done with it: the call refuses before git
// runs, and says why.
TEST_F(GitRunnerTest, HostThatReapsChildrenAutomaticallyGetsAnIoErrorBeforeGitRuns) {
  const fs::path marker = temp_.path() / "git-ran";
  const fs::path bin =
      write_stand_in_git(temp_.path() / "bin", ": >'" + marker.string() + "'\necho stand-in\n");
  const EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");
  for (const std::string sigchld : {"ignore", "nocldwait"}) {
    SCOPED_TRACE(sigchld);
    const std::string result = run_child(temp_.path() / "result", sigchld, "30", {"fetch"});
    EXPECT_EQ(result.rfind("Io(", 0), 0U) << result;
    EXPECT_NE(result.find("child processes are reaped automatically"), std::string::npos) << result;
    EXPECT_FALSE(fs::exists(marker));
  }
  // The same child with the default disposition does run git.
  EXPECT_EQ(run_child(temp_.path() / "result", "default", "30", {"fetch"}), "ok: stand-in");
  EXPECT_TRUE(fs::exists(marker));
}

// The signals a traced run sent, one "kill(-123, SIGTERM)" per line.
std::vector<std::string> signals_sent(const fs::path& trace) {
  std::vector<std::string> sent;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    // Lines of signals received ("--- SIGCHLD"), of ends ("+++") and of
    // calls resumed ("<... kill resumed>") are skipped; a call that another
    // thread's call interrupted in the trace ends in " <unfinished ...>".
    const std::size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos || line[call] < 'a' || line[call] > 'z') continue;
    const std::size_t unfinished = line.find(" <unfinished", call);
    sent.push_back(unfinished != std::string::npos
                       ? line.substr(call, unfinished - call) + ")"
                       : line.substr(call, line.find(')', call) - call + 1));
  }
  return sent;
}

// A git that ends within its limit is never signalled, not even after its
// end; a git that times out gets SIGTERM and then SIGKILL, to its group.
TEST_F(GitRunnerTest, OnlyATimeoutSendsSignals) {
  if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace;
  const fs::path probe = temp_.path() / "probe.trace";
  auto started = platform::Process::spawn(kStrace, {"-qq", "-o", probe.string(), "/bin/true"}, {});
  ASSERT_TRUE(std::holds_alternative<platform::Process>(started));
  if (std::get<platform::Process>(started).reap() != std::variant<int, std::error_code>(0)) {
    GTEST_SKIP() << "strace cannot trace here";
  }

  // LeakSanitizer, where it is built in, cannot run under ptrace.
  const platform::EnvValue asan = platform::get_env("ASAN_OPTIONS");
  const auto* asan_text = std::get_if<std::string>(&asan);
  const EnvGuard no_leak_check("ASAN_OPTIONS",
                               (asan_text != nullptr ? *asan_text + ":" : "") + "detect_leaks=0");

  const fs::path bin = write_stand_in_git(temp_.path() / "bin", "exec sleep 60\n");
  const fs::path fast_trace = temp_.path() / "fast.trace";
  EXPECT_EQ(run_child(temp_.path() / "result", "default", "30", {"--version"}, fast_trace)
                .rfind("ok: git version ", 0),
            0U);
  EXPECT_TRUE(fs::exists(fast_trace));
  EXPECT_EQ(signals_sent(fast_trace), std::vector<std::string>{});

  const EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");
  const fs::path hang_trace = temp_.path() / "hang.trace";
  EXPECT_EQ(run_child(temp_.path() / "result", "default", "1", {"fetch"}, hang_trace), "Timeout");
  const std::vector<std::string> sent = signals_sent(hang_trace);
  // SIGCONT follows SIGTERM for a git stopped by job control.
  ASSERT_EQ(sent.size(), 3U) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[0].rfind("kill(-", 0), 0U) << sent[0];
  EXPECT_NE(sent[0].find(", SIGTERM)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(", SIGCONT)"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find(", SIGKILL)"), std::string::npos) << sent[2];
  const std::string group = sent[0].substr(0, sent[0].find(','));
  EXPECT_EQ(sent[2].substr(0, sent[2].find(',')), group);
}

TEST_F(GitRunnerTest, TimeoutLetsGitRemoveItsIndexLock) {
  const fs::path repo = temp_.path() / "repo";
  zem::testing::git_ok(temp_.path(), {"init", "-q", platform::path_to_utf8_lossy(repo)});
  write_file(repo / ".gitattributes", "*.txt filter=slow\n");
  write_file(repo / "a.txt", "text\n");
  const fs::path lock = repo / ".git" / "index.lock";

  // "git add" holds the index lock while the clean filter runs.
  auto run = std::async(std::launch::async, [&] {
    return run_git_with_timeout({"-C", platform::path_to_utf8_lossy(repo), "-c",
                                 "filter.slow.clean=sleep 60", "add", "a.txt"},
                                2s);
  });
  bool saw_lock = false;
  while (run.wait_for(10ms) != std::future_status::ready) saw_lock = saw_lock || fs::exists(lock);
  const GitResult result = run.get();

  EXPECT_EQ(result, Err{GitError(Timeout{})});
  EXPECT_TRUE(saw_lock) << "git never took the index lock";
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace zem::sync
