// The git runner in hosts that do what the runner cannot stop: a thread that
// forks without exec (its child holds copies of the pipes a start is making),
// helpers that leave git's process group holding the pipes, and resource
// limits that refuse a start or the watchdog thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "hardening/process_leak_check.h"
#include "sync/git_runner_testing.h"
#include "zem/sync/git_runner.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::GitRunnerTest;
using zem::testing::read_file;

// A host thread that forks children which do not exec: each sleeps for
// `child_life` holding every descriptor it inherited, then exits.
class ForkingThread {
 public:
  explicit ForkingThread(std::chrono::milliseconds child_life)
      : thread_([this, child_life](std::stop_token stop) { run(stop, child_life); }) {}
  ForkingThread(const ForkingThread&) = delete;
  ForkingThread& operator=(const ForkingThread&) = delete;
  ~ForkingThread() {
    thread_.request_stop();
    thread_.join();
    // Ours alone: none may outlive the test.
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  std::size_t forks() const { return count_.load(); }

 private:
  void run(const std::stop_token& stop, std::chrono::milliseconds child_life) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(child_life);
    const timespec life{static_cast<time_t>(seconds.count()),
                        static_cast<long>((child_life - seconds).count() * 1000000)};
    // Bounded, so that a slow machine does not fill up with sleepers.
    while (!stop.stop_requested() && children_.size() < 400) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::nanosleep(&life, nullptr);
        ::_exit(0);
      }
      if (pid > 0) {
        children_.push_back(pid);
        count_.fetch_add(1);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::vector<pid_t> children_;
  std::atomic<std::size_t> count_{0};
  std::jthread thread_;
};

// Forks copy the pipes that a start is making, the report of its start
// included: the call still returns git's own result within its limit.
TEST_F(GitRunnerTest, HostThreadThatForksDoesNotStretchACall) {
  constexpr auto kLimit = 3s;
  ForkingThread forking(8s);
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const GitResult result = run_git_with_timeout({"--version"}, kLimit);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.has_value()) << "call " << i << ": " << debug_text(result.error());
    EXPECT_EQ(result.value().rfind("git version", 0), 0U) << result.value();
    EXPECT_LT(took, kLimit) << "call " << i;
  }
  EXPECT_GT(forking.forks(), 0U);
}

// A helper in a session of its own keeps both pipes: once git has ended,
// its own result comes back, success or failure, without waiting for the
// limit.
TEST_F(GitRunnerTest, GitsOwnResultWhileAHelperOutsideItsGroupHoldsThePipes) {
  if (!platform::find_program_on_path("setsid")) GTEST_SKIP() << "no setsid";
  struct Case {
    std::string tail;
    GitResult expected;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2", GitResult("out")},
      {"echo out; echo err >&2; exit 3", Err{GitError(Nonzero{"err\n"})}},
  };
  for (const Case& c : cases) {
    const fs::path pid_file = temp_.path() / "holder.pid";
    const auto start = std::chrono::steady_clock::now();
    const GitResult result = run(
        {"setsid sleep 60 </dev/null & echo $! >'" + pid_file.string() + "'; " + c.tail, {}}, 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    std::string pid = read_file(pid_file);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty()) << "the holder never started";
    platform::terminate_process_by_id(static_cast<std::uint32_t>(std::stoul(pid)));
    EXPECT_EQ(result, c.expected) << c.tail;
    EXPECT_LT(took, 30s) << c.tail;
  }
}

// A stop is heard while another process holds the pipes.
TEST_F(GitRunnerTest, StopIsHeardWhileAHelperOutsideItsGroupHoldsThePipes) {
  if (!platform::find_program_on_path("setsid")) GTEST_SKIP() << "no setsid";
  const fs::path pid_file = temp_.path() / "holder.pid";
  std::stop_source source;
  std::jthread stopper([&source] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const GitResult result =
      run({"setsid sleep 60 </dev/null & echo $! >'" + pid_file.string() + "'; exec sleep 60", {}},
          120s, source.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  std::string pid = read_file(pid_file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (!pid.empty()) platform::terminate_process_by_id(static_cast<std::uint32_t>(std::stoul(pid)));
  EXPECT_EQ(result, Err{GitError(Cancelled{})});
  EXPECT_LT(took, 30s);
}

// What git_runner_limited wrote for `git --version` under the limit.
std::string under_limit(const fs::path& dir, const std::string& kind, int n,
                        const std::vector<std::string>& extra_env = {}) {
  const fs::path result = dir / ("result-" + kind + "-" + std::to_string(n));
  std::string command;
  for (const std::string& assignment : extra_env) command += assignment + " ";
  command += "'" + std::string(ZEM_GIT_RUNNER_LIMITED) + "' '" + result.string() + "' " + kind +
             " " + std::to_string(n) + " --version";
  auto spawned = platform::Process::spawn("/bin/sh", {"-c", command}, platform::SpawnOptions{});
  if (auto* ec = std::get_if<std::error_code>(&spawned)) return "cannot start: " + ec->message();
  auto& process = std::get<platform::Process>(spawned);
  (void)process.collect_output();
  const auto status = process.reap();
  if (!std::holds_alternative<int>(status) || std::get<int>(status) != 0) {
    return "git_runner_limited failed";
  }
  return read_file(result);
}

// Too few descriptors for the pipes (the standard three, the result file,
// the null device and one more): SpawnFailed, with the system's reason.
TEST_F(GitRunnerTest, SpawnFailedCarriesTheSystemsReason) {
  EXPECT_EQ(under_limit(temp_.path(), "nofile", 6),
            "SpawnFailed: " + std::make_error_code(std::errc::too_many_files_open).message());
  EXPECT_EQ(under_limit(temp_.path(), "nofile", 64).rfind("ok: git version", 0), 0U);
}

// A limit on the user's processes and threads, swept from what refuses git
// itself to what lets everything run: each outcome names its reason, and
// one of them is the watchdog's.
TEST_F(GitRunnerTest, ProcessLimitsGiveTheirReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to take a user id that runs nothing else";
  // chmod for the other user: the result files lie in the temporary directory.
  fs::permissions(temp_.path(), fs::perms::all);
  const std::string uid = "ZEM_TEST_UID=" + std::to_string(3000000 + ::getpid() % 100000);
  const std::string again =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  bool watchdog_seen = false;
  bool ok_seen = false;
  for (int n = 1; n <= 6; ++n) {
    const std::string text = under_limit(temp_.path(), "nproc", n, {uid});
    if (text.rfind("fatal watchdog: Failed to start the git watchdog thread: ", 0) == 0) {
      watchdog_seen = true;
      EXPECT_EQ(text, "fatal watchdog: Failed to start the git watchdog thread: " + again);
    } else if (text.rfind("ok: ", 0) == 0) {
      ok_seen = true;
    } else {
      EXPECT_EQ(text, "SpawnFailed: " + again) << "limit " << n;
    }
  }
  EXPECT_TRUE(watchdog_seen);
  EXPECT_TRUE(ok_seen);
}

}  // namespace
}  // namespace zem::sync
