// The git runner's cases for every OS. The POSIX and Windows files hold the
// fixture's OS half and what only that OS has.
#include "common/sync/git_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "sync/git_runner_testing.h"

namespace zem::sync {
namespace {

using namespace std::chrono_literals;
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
