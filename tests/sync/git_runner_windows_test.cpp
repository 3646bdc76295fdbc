// The git runner on Windows, against the stand-in git.exe
// (tests/common/stand_in_windows.cpp): the fixture's Windows half, and what
// only Windows has: the job object, CREATE_NO_WINDOW, CreateProcess's habit
// of searching the current directory first, and the graceful end of a timed
// out git (with the real git for Windows too, where one is on PATH).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/child_io_windows_testing.h"
#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/stand_in_windows_testing.h"
#include "common/sync_fixtures.h"
#include "sync/git_runner_testing.h"
#include "zem/sync/git_runner.h"

namespace zem::sync {

namespace test_support {

// PATH starts with a directory that holds the stand-in as git.exe.
void GitRunnerTest::SetUp() {
  bin_ = temp_.path() / "bin";
  stand_in_ = zem::testing::install_stand_in(bin_);
  const platform::EnvValue path = platform::get_env("PATH");
  const auto* rest = std::get_if<std::string>(&path);
  set_path(platform::path_to_utf8_lossy(bin_) + (rest != nullptr ? ";" + *rest : std::string()));
}

GitResult GitRunnerTest::run(const GitDoes& what, std::chrono::nanoseconds limit,
                             std::stop_token stop) {
  return run_git_with_timeout(what.stand_in, limit, std::move(stop));
}

}  // namespace test_support

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::GitRunnerTest;
using zem::testing::CurrentDirGuard;
using zem::testing::install_stand_in;
using zem::testing::read_file;

std::string utf8(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

TEST_F(GitRunnerTest, StandInAnswersTheVersionExactly) {
  EXPECT_EQ(run_git_with_timeout({"--version"}, 30s), std::string("git version 2.0.0.stand-in"));
  EXPECT_EQ(run_git_with_timeout({"--version"}, std::chrono::nanoseconds::max()),
            std::string("git version 2.0.0.stand-in"));
}

TEST_F(GitRunnerTest, StartsGitWithoutAConsoleWindow) {
  const GitResult result = run_git_with_timeout({"console"}, 20s);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  // "window=none self=<id> console=<ids attached to its console>"
  std::istringstream fields(result.value());
  std::string window;
  std::string self;
  std::string console;
  fields >> window >> self >> console;
  EXPECT_EQ(window, "window=none") << result.value();
  // A console of its own, not ours, and not none at all (which a detached
  // start would give).
  EXPECT_EQ(console, "console=" + self.substr(self.find('=') + 1)) << result.value();
}

TEST_F(GitRunnerTest, NeverRunsAStandInOutsideTheAbsolutePathEntries) {
  const fs::path work = temp_.path() / "work";
  const fs::path here = install_stand_in(work);
  const fs::path relative = install_stand_in(work / "relbin");
  const fs::path empty = temp_.path() / "empty";
  fs::create_directories(empty);
  const CurrentDirGuard cwd(work);
  // "C:relbin" is relbin in the current directory of drive C: (ours).
  const std::string drive_relative = utf8(work.root_name()) + "relbin";

  for (const std::string& path : {utf8(empty), ";.;relbin;.\\relbin;" + drive_relative}) {
    SCOPED_TRACE(path);
    set_path(path);
    const GitResult result = run_git_with_timeout({"whoami"}, 20s);
    EXPECT_EQ(result, Err{GitError(SpawnFailed{})});
  }
  ASSERT_FALSE(platform::unset_env("PATH"));
  EXPECT_EQ(run_git_with_timeout({"whoami"}, 20s), Err{GitError(SpawnFailed{})});

  // Relative entries before the absolute one change nothing either.
  set_path(".;relbin;" + utf8(bin_));
  const GitResult result = run_git_with_timeout({"whoami"}, 20s);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(result.value()), stand_in_))
      << result.value() << " ran, not " << utf8(stand_in_) << " (" << utf8(here) << ", "
      << utf8(relative) << ")";
}

// Whether the process with this id still runs the program named `image`:
// an ended one, and an id that another program now has, do not count.
bool running_as(DWORD pid, const wchar_t* image) {
  const HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  if (running) {
    std::wstring path(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(h, 0, path.data(), &size)) {
      path.resize(size);
      running = fs::path(path).filename() == image;
    }
  }
  CloseHandle(h);
  return running;
}

bool ended_within(DWORD pid, std::chrono::seconds limit, const wchar_t* image = L"git.exe") {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running_as(pid, image)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<DWORD> read_pid(const fs::path& file) {
  const std::string text = read_file(file);
  if (text.empty()) return std::nullopt;
  return static_cast<DWORD>(std::stoul(text));
}

TEST_F(GitRunnerTest, TimeoutEndsGitAndTheChildThatHoldsItsStandardError) {
  const fs::path pid_file = temp_.path() / "git.pid";
  const auto start = std::chrono::steady_clock::now();
  const GitResult result = run_git_with_timeout({"child-sleep", "60000", utf8(pid_file)}, 1s);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result, Err{GitError(Timeout{})});
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 10s);
  const std::optional<DWORD> git = read_pid(pid_file);
  const std::optional<DWORD> child = read_pid(fs::path(pid_file) += ".child");
  ASSERT_TRUE(git && child) << "the stand-in was ended before it had started its child";
  EXPECT_TRUE(ended_within(*git, 5s)) << "git " << *git << " outlived the call";
  EXPECT_TRUE(ended_within(*child, 5s)) << "its child " << *child << " outlived the call";
}

// The id in a pid file that another process writes, once it is complete;
// nullopt when none came within `limit`.
std::optional<DWORD> wait_for_pid(const fs::path& file, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Reads as empty while it is being written (it is not shared).
    if (const std::optional<DWORD> pid = read_pid(file)) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST_F(GitRunnerTest, TimeoutLetsGitRunItsExitHandlers) {
  // The stand-in holds a lock file that its exit handler removes, as git
  // does with ".git/index.lock".
  const fs::path lock = temp_.path() / "index.lock";
  const fs::path pid_file = temp_.path() / "git.pid";
  const GitResult result =
      run_git_with_timeout({"lock-sleep", "60000", utf8(lock), utf8(pid_file)}, 2s);

  EXPECT_EQ(result, Err{GitError(Timeout{})});
  const std::optional<DWORD> git = read_pid(pid_file);
  ASSERT_TRUE(git) << "the stand-in was ended before it had made its lock file";
  EXPECT_TRUE(ended_within(*git, 5s)) << "git " << *git << " outlived the call";
  EXPECT_FALSE(fs::exists(lock)) << "ended without its exit handlers";
}

// A stop ends git the way a timeout does: through the graceful path first,
// so that git's exit handlers remove its lock files.
TEST_F(GitRunnerTest, StopLetsGitRunItsExitHandlers) {
  const fs::path lock = temp_.path() / "index.lock";
  const fs::path pid_file = temp_.path() / "git.pid";
  std::stop_source source;
  std::chrono::steady_clock::time_point stopped_at{};
  bool locked = false;
  std::thread stopper([&] {
    if (wait_for_pid(pid_file, 60s)) {
      locked = fs::exists(lock);
      std::this_thread::sleep_for(1s);
    }
    stopped_at = std::chrono::steady_clock::now();
    source.request_stop();
  });
  const GitResult result = run_git_with_timeout({"lock-sleep", "60000", utf8(lock), utf8(pid_file)},
                                                60s, source.get_token());
  const auto returned_at = std::chrono::steady_clock::now();
  stopper.join();

  EXPECT_EQ(result, Err{GitError(Cancelled{})});
  EXPECT_LT(returned_at - stopped_at, 1500ms);
  const std::optional<DWORD> git = read_pid(pid_file);
  ASSERT_TRUE(git && locked) << "the stand-in never made its lock file";
  EXPECT_TRUE(ended_within(*git, 5s)) << "git " << *git << " outlived the call";
  EXPECT_FALSE(fs::exists(lock)) << "ended without its exit handlers";
}

TEST_F(GitRunnerTest, FindsGitInAnEntryWithTheLongPathPrefix) {
  for (const std::string& entry : {"\\\\?\\" + utf8(bin_), "\"\\\\?\\" + utf8(bin_) + "\""}) {
    SCOPED_TRACE(entry);
    set_path(entry);
    const GitResult result = run_git_with_timeout({"whoami"}, 20s);
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
    EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(result.value()), stand_in_))
        << result.value();
  }
}

// A program of the host that another of its threads starts every 50 ms
// with bInheritHandles=TRUE and no handle list, as many libraries do: it
// inherits every inheritable handle of the process at that instant, and
// sleeps far longer than any call here. The programs are ended with the
// object.
class InheritingSibling {
 public:
  InheritingSibling() : thread_([this] { run(); }) {}
  InheritingSibling(const InheritingSibling&) = delete;
  InheritingSibling& operator=(const InheritingSibling&) = delete;
  ~InheritingSibling() {
    stop();
    for (const HANDLE process : started_) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
  }

  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::size_t started() const { return started_.size(); }
  bool failed() const { return failed_; }

  // Starts one sleeping stand-in that inherits all inheritable handles.
  static HANDLE start() {
    const std::wstring program = zem::testing::stand_in_program().native();
    std::wstring line = L"\"" + program + L"\" sleep 120000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Without a console: a console of its own comes with a console host,
    // which Wine can leave behind, holding CTest's output pipe, when the
    // program is ended.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &info)) {
      return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      const HANDLE process = start();
      lock.lock();
      if (process == nullptr) {
        failed_ = true;
      } else {
        started_.push_back(process);
      }
      wake_.wait_for(lock, 50ms, [this] { return stopping_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool failed_ = false;
  std::vector<HANDLE> started_;
  std::thread thread_;
};

TEST_F(GitRunnerTest, AnInheritingSiblingKeepsNoneOfGitsPipes) {
  // The sibling really holds what it inherits: with an inheritable write
  // end closed here, the read end sees no end of file while it lives.
  {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const HANDLE holder = InheritingSibling::start();
    CloseHandle(write_end);
    ASSERT_NE(holder, nullptr);
    DWORD available = 0;
    EXPECT_TRUE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr))
        << "the pipe broke although the sibling holds its write end";
    TerminateProcess(holder, 1);
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
    CloseHandle(read_end);
  }

  // A sibling that took git's ends would have held the call until the limit
  // and made it a Timeout. Every other call writes more than the pipe
  // holds, so that git ends only after most of it was read, and the rest
  // is still in the pipe when it has.
  InheritingSibling sibling;
  std::vector<GitResult> results;
  for (int call = 0; call < 20; ++call) {
    results.push_back(call % 2 == 0 ? run_git_with_timeout({"--version"}, 5s)
                                    : run_git_with_timeout({"megabytes", "300000", "0"}, 5s));
  }
  sibling.stop();
  for (std::size_t call = 0; call < results.size(); ++call) {
    const std::string expected =
        call % 2 == 0 ? "git version 2.0.0.stand-in" : std::string(300000, 'o');
    EXPECT_TRUE(results[call] == expected)
        << "call " << call << ": " << ::testing::PrintToString(results[call]).substr(0, 200);
  }
  EXPECT_FALSE(sibling.failed()) << "the sibling could not be started";
  // Enough starts to fall among the runner's own.
  EXPECT_GE(sibling.started(), 10U);
}

constexpr const char* kCallerPidFile = "ZEM_TEST_CALLER_PID_FILE";

// Not run on its own: the caller that GitEndsWithItsCaller starts, and ends
// while git (and the child git started) still sleep.
TEST_F(GitRunnerTest, DISABLED_CallerOfAHangingGit) {
  const platform::EnvValue pid_file = platform::get_env(kCallerPidFile);
  const auto* file = std::get_if<std::string>(&pid_file);
  if (file == nullptr) GTEST_SKIP() << "started only by GitEndsWithItsCaller";
  (void)run_git_with_timeout({"child-sleep", "60000", *file}, 120s);
}

TEST_F(GitRunnerTest, GitEndsWithItsCaller) {
  const fs::path pid_file = temp_.path() / "git.pid";
  const zem::testing::EnvGuard guard(kCallerPidFile, utf8(pid_file));
  platform::SpawnOptions options;
  options.output_mode = platform::OutputMode::kDiscard;
  // The caller alone, not in a job of ours: ending it must not reach git
  // by any other way than git's own job.
  options.own_process_group = false;
  auto spawned =
      platform::Process::spawn(zem::testing::child::own_path(),
                               {"--gtest_filter=GitRunnerTest.DISABLED_CallerOfAHangingGit",
                                "--gtest_also_run_disabled_tests"},
                               options);
  ASSERT_TRUE(std::holds_alternative<platform::Process>(spawned));
  platform::Process& caller = std::get<platform::Process>(spawned);

  const std::optional<DWORD> git = wait_for_pid(pid_file, 30s);
  const std::optional<DWORD> child = wait_for_pid(fs::path(pid_file) += ".child", 30s);
  // As a crash would: no destructor, no exit handler of the caller runs.
  caller.terminate(/*graceful=*/false);
  (void)caller.reap();
  ASSERT_TRUE(git && child) << "the caller never started git and its child";
  EXPECT_TRUE(ended_within(*git, 5s)) << "git " << *git << " outlived its caller";
  EXPECT_TRUE(ended_within(*child, 5s)) << "its child " << *child << " outlived the caller";
}

// The real git for Windows, where the Windows search path has one (not the
// stand-in): skips otherwise.
class RealGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_program_on_path("git")) GTEST_SKIP() << "no git on PATH";
    const GitResult version = run_git_with_timeout({"--version"}, 60s);
    if (!version.has_value() || version.value().find("stand-in") != std::string::npos) {
      GTEST_SKIP() << "no real git on PATH: " << ::testing::PrintToString(version);
    }
    ASSERT_FALSE(platform::unset_env("GIT_EDITOR"));
  }

  void git(const std::vector<std::string>& args) {
    const GitResult result = run_git_with_timeout(args, 60s);
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  }

  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::EnvGuard env_{"GIT_EDITOR"};
  zem::testing::TempDir temp_;
};

TEST_F(RealGitTest, TimedOutCommitLeavesNoIndexLockAndNoProcess) {
  const fs::path repo = temp_.path() / "repo";
  const fs::path editor_dir = temp_.path() / "editor";
  // Forward slashes, so that git starts it directly rather than through a
  // shell (a backslash is one of the characters that make it use one).
  std::string editor = utf8(install_stand_in(editor_dir, L"slow-editor.exe"));
  std::replace(editor.begin(), editor.end(), '\\', '/');
  git({"init", "-q", utf8(repo)});
  git({"-C", utf8(repo), "config", "user.name", "Zem Test"});
  git({"-C", utf8(repo), "config", "user.email", "test@example.invalid"});
  git({"-C", utf8(repo), "config", "core.editor", editor});
  zem::testing::write_file(repo / "file.txt", "x\n");
  git({"-C", utf8(repo), "add", "file.txt"});
  git({"-C", utf8(repo), "commit", "-q", "-m", "first"});
  zem::testing::write_file(repo / "file.txt", "y\n");

  // With -a, git holds ".git/index.lock" while the editor runs (a plain
  // commit writes the index before).
  const GitResult result = run_git_with_timeout({"-C", utf8(repo), "commit", "-a"}, 5s);
  EXPECT_EQ(result, Err{GitError(Timeout{})});
  const std::optional<DWORD> editor_pid = read_pid(editor_dir / "slow-editor.pid");
  const std::optional<DWORD> git_pid = read_pid(editor_dir / "slow-editor.parent");
  ASSERT_TRUE(editor_pid && git_pid) << "git was ended before it had started the editor";
  EXPECT_TRUE(ended_within(*git_pid, 5s)) << "git " << *git_pid << " outlived the call";
  EXPECT_TRUE(ended_within(*editor_pid, 5s, L"slow-editor.exe"))
      << "the editor " << *editor_pid << " outlived the call";
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock")) << "git left its lock file";
}

}  // namespace
}  // namespace zem::sync
