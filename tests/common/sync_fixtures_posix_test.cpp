// The fixtures against a stand-in git: a shell script first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/git_fixture_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// `dir` in front of the search path.
std::string path_with_first(const fs::path& dir) {
  std::string value = utf8(dir);
  if (const auto old = env_text("PATH")) value += ":" + *old;
  return value;
}

// A "git" shell script in its own directory, for putting first on PATH.
// `body` runs with the real git's path in $REAL_GIT.
fs::path make_fake_git(const fs::path& parent, const std::string& body) {
  const std::optional<fs::path> real = platform::find_program_on_path("git");
  const fs::path bin = parent / "fake-bin";
  fs::create_directories(bin);
  std::string quoted_real = "'";
  for (const char c : utf8(real.value()))
    quoted_real += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted_real += "'";
  const fs::path script = bin / "git";
  write_file(script, "#!/bin/sh\nREAL_GIT=" + quoted_real + "\n" + body);
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return bin;
}

// Rejects --initial-branch the way a git from before that option does.
constexpr std::string_view kRejectInitialBranch =
    "case \"$*\" in\n"
    "  *--initial-branch*) echo 'error: unknown option initial-branch' >&2; exit 129 ;;\n"
    "esac\n";

TEST_F(GitFixtureTest, InitBareRepoFallsBackToTheDefaultBranch) {
  const auto lock = lock_tests();
  // The real git behind the fake one gets "trunk" as its default branch, so
  // the branch shows which of the two runs made the repository.
  const fs::path bin =
      make_fake_git(temp_.path(), std::string(kRejectInitialBranch) +
                                      "exec \"$REAL_GIT\" -c init.defaultBranch=trunk \"$@\"\n");
  const fs::path remote = temp_.path() / "remote.git";
  {
    EnvGuard path("PATH", path_with_first(bin));
    init_bare_repo(remote);
  }
  EXPECT_EQ(git_stdout(remote, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_stdout(remote, {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
}

TEST_F(GitFixtureTest, InitBareRepoReportsOnlyTheSecondRunsError) {
  const auto lock = lock_tests();
  const fs::path bin = make_fake_git(temp_.path(),
                                     "case \"$*\" in\n"
                                     "  *--initial-branch*) echo 'first run' >&2 ;;\n"
                                     "  *) echo 'second run' >&2 ;;\n"
                                     "esac\n"
                                     "exit 1\n");
  EnvGuard path("PATH", path_with_first(bin));
  EXPECT_EQ(failure_of([&] { init_bare_repo(temp_.path() / "remote.git"); }),
            "git init --bare failed: second run\n");
}

TEST_F(GitFixtureTest, StartFailuresOfAStandInGitNameTheRun) {
  const auto lock = lock_tests();
  {
    // Gone after its first run, so the second run cannot start.
    const fs::path bin = make_fake_git(temp_.path(), "/bin/rm -f \"$0\"\nexit 1\n");
    EnvGuard path("PATH", utf8(bin));
    EXPECT_THAT(failure_of([&] { init_bare_repo(temp_.path() / "r2.git"); }),
                StartsWith("git init --bare (no flag) spawn failed: "));
  }
  {
    const fs::path bin = make_fake_git(temp_.path() / "failing", "exit 3\n");
    EnvGuard path("PATH", utf8(bin));
    EXPECT_FALSE(git_available()) << "a version query that fails is no git";
  }
}

}  // namespace
}  // namespace zem::testing
