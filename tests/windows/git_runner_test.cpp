// The git runner on Windows, against the stand-in git.exe (git_stand_in.cpp):
// the same cases as against git on Linux, plus what only Windows has: the
// job object, CREATE_NO_WINDOW and CreateProcess's habit of searching the
// current directory first.
#include "common/sync/git_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "windows/windows_test_support.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using windows_test::CurrentDirGuard;
using windows_test::EnvRestorer;
using windows_test::install_stand_in;
using windows_test::read_file;
using windows_test::utf8;

std::string shown(const GitResult& result) {
  return result.has_value() ? "value \"" + result.value() + "\"" : debug_text(result.error());
}

// PATH starts with a directory that holds the stand-in as git.exe.
class StandInGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = temp_.path() / "bin";
    stand_in_ = install_stand_in(bin_);
    const platform::EnvValue path = platform::get_env("PATH");
    const auto* rest = std::get_if<std::string>(&path);
    set_path(utf8(bin_) + (rest != nullptr ? ";" + *rest : std::string()));
  }

  static void set_path(const std::string& value) { ASSERT_FALSE(platform::set_env("PATH", value)); }

  // Members are made in this order: the lock before anything changes.
  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  EnvRestorer env_{{"PATH"}};
  zem::testing::TempDir temp_;
  fs::path bin_;
  fs::path stand_in_;
};

TEST_F(StandInGitTest, VersionIsOneLineWithoutItsLineBreak) {
  const GitResult result = run_git_with_timeout({"--version"}, 30s);
  EXPECT_TRUE(result == std::string("git version 2.0.0.stand-in")) << shown(result);
}

TEST_F(StandInGitTest, SettlesOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    GitResult expected;
  };
  const Case cases[] = {
      // Only the final CR LF goes; the inner one stays.
      {{"crlf"}, std::string("a\r\nb")},
      {{"white-space"}, std::string("x\n y")},
      {{"invalid-utf8"},
       std::string("a\xEF\xBF\xBD"
                   "b\xEF\xBF\xBD")},
      {{"empty"}, std::string()},
      // Standard error of a successful command is dropped.
      {{"stderr-and-ok"}, std::string("out")},
      // Standard error of a failure is kept whole: untrimmed, decoded.
      {{"fail"}, Err{GitError(Nonzero{"  fatal: x\xEF\xBF\xBD\n"})}},
      {{"exit", "1"}, Err{GitError(Nonzero{""})}},
      {{"exit", "128"}, Err{GitError(Nonzero{""})}},
      {{"late"}, std::string("late")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const GitResult result = run_git_with_timeout(c.args, 20s);
    EXPECT_TRUE(result == c.expected) << shown(result);
  }
  // The final line feed of standard error shows in the debug text.
  const GitResult failed = run_git_with_timeout({"fail"}, 20s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(debug_text(failed.error()), "Nonzero { stderr: \"  fatal: x\xEF\xBF\xBD\\n\" }");
}

TEST_F(StandInGitTest, StartsGitWithoutAConsoleWindow) {
  const GitResult result = run_git_with_timeout({"console"}, 20s);
  ASSERT_TRUE(result.has_value()) << shown(result);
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

TEST_F(StandInGitTest, NeverRunsAStandInOutsideTheAbsolutePathEntries) {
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
    EXPECT_TRUE(result == Err{GitError(SpawnFailed{})}) << shown(result);
  }
  ASSERT_FALSE(platform::unset_env("PATH"));
  EXPECT_TRUE(run_git_with_timeout({"whoami"}, 20s) == Err{GitError(SpawnFailed{})});

  // Relative entries before the absolute one change nothing either.
  set_path(".;relbin;" + utf8(bin_));
  const GitResult result = run_git_with_timeout({"whoami"}, 20s);
  ASSERT_TRUE(result.has_value()) << shown(result);
  EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(result.value()), stand_in_))
      << result.value() << " ran, not " << utf8(stand_in_) << " (" << utf8(here) << ", "
      << utf8(relative) << ")";
}

TEST_F(StandInGitTest, HugeTimeLimitDoesNotOverflow) {
  const GitResult result = run_git_with_timeout({"--version"}, std::chrono::nanoseconds::max());
  EXPECT_TRUE(result == std::string("git version 2.0.0.stand-in")) << shown(result);
}

TEST_F(StandInGitTest, MegabytesOnBothStreamsDoNotStall) {
  constexpr std::size_t kSize = 5'000'000;
  const std::string size = std::to_string(kSize);
  const GitResult ok = run_git_with_timeout({"megabytes", size, "0"}, 120s);
  ASSERT_TRUE(ok.has_value()) << shown(ok).substr(0, 200);
  EXPECT_EQ(ok.value(), std::string(kSize, 'o'));

  const GitResult failed = run_git_with_timeout({"megabytes", size, "2"}, 120s);
  ASSERT_FALSE(failed.has_value());
  const auto* nonzero = std::get_if<Nonzero>(&failed.error());
  ASSERT_NE(nonzero, nullptr) << debug_text(failed.error()).substr(0, 200);
  EXPECT_EQ(nonzero->stderr_text, std::string(kSize, 'e'));
}

TEST_F(StandInGitTest, CallsOnSeveralThreadsAreIndependent) {
  struct Case {
    std::vector<std::string> args;
    GitResult expected;
  };
  const std::vector<Case> cases = {
      {{"late"}, std::string("late")},
      {{"fail"}, Err{GitError(Nonzero{"  fatal: x\xEF\xBF\xBD\n"})}},
      {{"crlf"}, std::string("a\r\nb")},
      {{"exit", "7"}, Err{GitError(Nonzero{""})}},
  };
  std::vector<std::future<GitResult>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async,
                              [&args = c.args] { return run_git_with_timeout(args, 30s); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args.front());
    const GitResult result = runs[i].get();
    EXPECT_TRUE(result == cases[i].expected) << shown(result);
  }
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

TEST_F(StandInGitTest, TimeoutEndsGitAndTheChildThatHoldsItsStandardError) {
  const fs::path pid_file = temp_.path() / "git.pid";
  const auto start = std::chrono::steady_clock::now();
  const GitResult result = run_git_with_timeout({"child-sleep", "60000", utf8(pid_file)}, 1s);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(result == Err{GitError(Timeout{})}) << shown(result);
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
