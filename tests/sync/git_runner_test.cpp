// The git runner's cases for every OS. The POSIX and Windows files hold the
// fixture's OS half and what only that OS has.
#include "zem/sync/git_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/platform/platform.h"
#include "sync/git_runner_testing.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::GitDoes;
using test_support::GitRunnerTest;

TEST_F(GitRunnerTest, VersionIsOneLineWithoutItsLineBreak) {
  const GitResult result = run_git_with_timeout({"--version"}, 30s);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(result.value().rfind("git version ", 0), 0U) << result.value();
  EXPECT_EQ(result.value().find('\n'), std::string::npos) << result.value();
}

TEST_F(GitRunnerTest, SettlesOutputAndExitStatus) {
  struct Case {
    GitDoes does;
    GitResult expected;
  };
  const Case cases[] = {
      // Only the final CR LF goes; inner ones stay.
      {{"printf 'a\\r\\nb\\r\\n'", {"crlf"}}, std::string("a\r\nb")},
      // Tab, EM SPACE, NO-BREAK SPACE and line feeds around and inside.
      {{"printf ' \\t\\342\\200\\203x\\n y\\302\\240\\n\\n'", {"white-space"}},
       std::string("x\n y")},
      {{"printf 'a\\377b\\300\\n'", {"invalid-utf8"}},
       std::string("a\xEF\xBF\xBD"
                   "b\xEF\xBF\xBD")},
      {{"printf ''", {"empty"}}, std::string()},
      // Standard error of a successful command is dropped.
      {{"echo out; echo err >&2", {"stderr-and-ok"}}, std::string("out")},
      // Standard error of a failure is kept whole: untrimmed, decoded.
      {{"printf '  fatal: x\\377\\n' >&2; echo out; exit 3", {"fail"}},
       Err{GitError(Nonzero{"  fatal: x\xEF\xBF\xBD\n"})}},
      {{"exit 1", {"exit", "1"}}, Err{GitError(Nonzero{""})}},
      {{"exit 128", {"exit", "128"}}, Err{GitError(Nonzero{""})}},
      {{"sleep 0.3; echo late", {"late"}}, std::string("late")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.does.shell);
    EXPECT_EQ(run(c.does, 20s), c.expected);
  }
  // The final line feed of standard error shows in the debug text.
  const GitResult failed = run(cases[5].does, 20s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(debug_text(failed.error()), "Nonzero { stderr: \"  fatal: x\xEF\xBF\xBD\\n\" }");
}

TEST_F(GitRunnerTest, HugeTimeLimitDoesNotOverflow) {
  const GitResult result = run_git_with_timeout({"--version"}, std::chrono::nanoseconds::max());
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(result.value().rfind("git version ", 0), 0U);
}

TEST_F(GitRunnerTest, MegabytesOnBothStreamsDoNotStall) {
  constexpr std::size_t kSize = 5'000'000;
  const std::string size = std::to_string(kSize);
  // Standard error is filled first: a runner that read standard output to
  // its end before touching standard error would deadlock here.
  const std::string produce =
      "head -c 5000000 /dev/zero | tr '\\000' e >&2; "
      "head -c 5000000 /dev/zero | tr '\\000' o";
  const GitResult ok = run({produce, {"megabytes", size, "0"}}, 120s);
  ASSERT_TRUE(ok.has_value()) << debug_text(ok.error()).substr(0, 200);
  EXPECT_EQ(ok.value(), std::string(kSize, 'o'));

  const GitResult failed = run({produce + "; exit 2", {"megabytes", size, "2"}}, 120s);
  ASSERT_FALSE(failed.has_value());
  const auto* nonzero = std::get_if<Nonzero>(&failed.error());
  ASSERT_NE(nonzero, nullptr) << debug_text(failed.error()).substr(0, 200);
  EXPECT_EQ(nonzero->stderr_text, std::string(kSize, 'e'));
}

// A command that appends a line to `file` every 100 ms for 30 s: while any
// part of it lives, the file grows.
GitDoes ticking(const fs::path& file) {
  const std::string name = platform::path_to_utf8_lossy(file);
  return {"i=0; while [ $i -lt 300 ]; do echo tick >>'" + name + "'; sleep 0.1; i=$((i+1)); done",
          {"ticks", "300", "100", name}};
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

bool grows_within(const fs::path& file, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (size_of(file) == 0) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(GitRunnerTest, StopFromAnotherThreadEndsGitAtOnce) {
  const fs::path ticks = temp_.path() / "ticks";
  std::stop_source source;
  Clock::time_point stopped_at{};
  // 1 s into the command, once it shows that it runs.
  std::thread stopper([&] {
    if (grows_within(ticks, 60s)) std::this_thread::sleep_for(1s);
    stopped_at = Clock::now();
    source.request_stop();
  });
  const GitResult result = run(ticking(ticks), 60s, source.get_token());
  const Clock::time_point returned_at = Clock::now();
  stopper.join();

  EXPECT_EQ(result, Err{GitError(Cancelled{})});
  EXPECT_LT(returned_at - stopped_at, 1500ms);
  const std::uintmax_t size = size_of(ticks);
  ASSERT_GT(size, 0U) << "the command never ran";
  // Nothing of it runs any more.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(size_of(ticks), size);
}

TEST_F(GitRunnerTest, StopBeforeTheCallRunsNoGit) {
  const fs::path marker = temp_.path() / "ran";
  const std::string name = platform::path_to_utf8_lossy(marker);
  const GitDoes leaves_marker{": >'" + name + "'", {"sleep", "0", name}};
  std::stop_source source;
  source.request_stop();
  EXPECT_EQ(run(leaves_marker, 20s, source.get_token()), Err{GitError(Cancelled{})});
  EXPECT_FALSE(fs::exists(marker));
  // The same command does leave its marker when nothing stops it.
  const GitResult ran = run(leaves_marker, 20s, std::stop_source().get_token());
  EXPECT_TRUE(ran.has_value()) << ::testing::PrintToString(ran);
  EXPECT_TRUE(fs::exists(marker));
}

// A token that can be stopped gives the results of one that cannot, and a
// stop that comes after git ended changes nothing of them.
TEST_F(GitRunnerTest, StopAfterGitEndedChangesNothing) {
  struct Case {
    GitDoes does;
    GitResult expected;
  };
  const Case cases[] = {
      {{"printf 'a\\r\\nb\\r\\n'", {"crlf"}}, std::string("a\r\nb")},
      {{"printf '  fatal: x\\377\\n' >&2; echo out; exit 3", {"fail"}},
       Err{GitError(Nonzero{"  fatal: x\xEF\xBF\xBD\n"})}},
      {{"sleep 0.3; echo late", {"late"}}, std::string("late")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.does.shell);
    std::stop_source source;
    const GitResult result = run(c.does, 20s, source.get_token());
    // The call's stop callback is gone with the call: this must reach
    // nothing (one left behind would touch the call's freed state, which
    // the sanitizer builds catch).
    source.request_stop();
    EXPECT_EQ(result, c.expected);
  }
}

TEST_F(GitRunnerTest, TimeoutWithAStoppableTokenIsStillATimeout) {
  const fs::path ticks = temp_.path() / "ticks";
  std::stop_source source;
  const Clock::time_point start = Clock::now();
  const GitResult result = run(ticking(ticks), 2s, source.get_token());
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(result, Err{GitError(Timeout{})});
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 10s);
}

TEST_F(GitRunnerTest, CallsOnSeveralThreadsAreIndependent) {
  struct Case {
    GitDoes does;
    GitResult expected;
  };
  const std::vector<Case> cases = {
      {{"sleep 0.3; echo late", {"late"}}, std::string("late")},
      {{"printf '  fatal: x\\377\\n' >&2; echo out; exit 3", {"fail"}},
       Err{GitError(Nonzero{"  fatal: x\xEF\xBF\xBD\n"})}},
      {{"printf 'a\\r\\nb\\r\\n'", {"crlf"}}, std::string("a\r\nb")},
      {{"exit 7", {"exit", "7"}}, Err{GitError(Nonzero{""})}},
  };
  std::vector<std::future<GitResult>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] { return run(c.does, 30s); }));
  }
  std::vector<std::future<GitResult>> versions;
  for (int i = 0; i < 4; ++i) {
    versions.push_back(
        std::async(std::launch::async, [] { return run_git_with_timeout({"--version"}, 30s); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].does.shell);
    EXPECT_EQ(runs[i].get(), cases[i].expected);
  }
  for (auto& version : versions) {
    const GitResult result = version.get();
    EXPECT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  }
}

}  // namespace
}  // namespace zem::sync
