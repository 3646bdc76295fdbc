// The git runner on Windows, against the stand-in git.exe
// (tests/common/stand_in_windows.cpp): the fixture's Windows half, and what
// only Windows has: the job object, CREATE_NO_WINDOW and CreateProcess's
// habit of searching the current directory first.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/stand_in_windows_testing.h"
#include "common/sync/git_runner.h"
#include "common/sync_fixtures.h"
#include "sync/git_runner_testing.h"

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

GitResult GitRunnerTest::run(const GitDoes& what, std::chrono::nanoseconds limit) {
  return run_git_with_timeout(what.stand_in, limit);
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

// Whether the process with this id still runs as git.exe: an ended one, and
// an id that another program now has, do not count.
bool stand_in_running(DWORD pid) {
  const HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  if (running) {
    std::wstring image(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(h, 0, image.data(), &size)) {
      image.resize(size);
      running = fs::path(image).filename() == L"git.exe";
    }
  }
  CloseHandle(h);
  return running;
}

bool ended_within(DWORD pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (stand_in_running(pid)) {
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

}  // namespace
}  // namespace zem::sync
