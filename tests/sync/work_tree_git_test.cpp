// git for the work tree a pull was given, whatever the caller's environment
// says: the variables that would point git at another repository, index or
// object store never reach it, while the host's configuration does, and the
// library's own variables are set after the removal.
#include "common/sync/work_tree_git.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zem::testing::EnvGuard;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::read_text_normalized;
using zem::testing::write_file;

std::string text_of(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

// The seeded repositories and another one, with a commit, a change not yet
// committed and an untracked file: what a caller's GIT_DIR or GIT_WORK_TREE
// would name.
class WorkTreeGitTest : public test_support::SyncRepoTest {
 protected:
  void SetUp() override {
    SyncRepoTest::SetUp();
    if (IsSkipped()) return;
    other_ = temp_.path() / "other";
    git_ok(temp_.path(), {"init", "-q", "other"});
    git_ok(other_, {"config", "user.email", std::string(zem::testing::kTestUserEmail)});
    git_ok(other_, {"config", "user.name", std::string(zem::testing::kTestUserName)});
    zem::testing::commit_file(other_, "other.txt", "other v1\n", "other's own");
    write_file(other_ / "other.txt", "other changed\n");
    write_file(other_ / "untracked.txt", "other's untracked\n");
    other_head_ = git_stdout(other_, {"rev-parse", "HEAD"});
    other_status_ = git_stdout(other_, {"status", "--porcelain"});
  }

  void expect_other_untouched(const std::string& context) const {
    EXPECT_EQ(git_stdout(other_, {"rev-parse", "HEAD"}), other_head_) << context;
    EXPECT_EQ(git_stdout(other_, {"status", "--porcelain"}), other_status_) << context;
    EXPECT_EQ(git_stdout(other_, {"stash", "list"}), "") << context;
    EXPECT_EQ(read_text_normalized(other_ / "other.txt"), "other changed\n") << context;
    EXPECT_EQ(read_text_normalized(other_ / "untracked.txt"), "other's untracked\n") << context;
  }

  fs::path other_;
  std::string other_head_;
  std::string other_status_;
};

TEST_F(WorkTreeGitTest, PullWorksOnItsWorkTreeWhateverTheCallersGitVariablesSay) {
  const std::string other_git = text_of(other_ / ".git");
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"GIT_DIR", other_git}},
      {{"GIT_WORK_TREE", text_of(other_)}},
      {{"GIT_DIR", other_git}, {"GIT_WORK_TREE", text_of(other_)}},
      {{"GIT_INDEX_FILE", text_of(other_ / ".git" / "index")}},
      {{"GIT_OBJECT_DIRECTORY", text_of(other_ / ".git" / "objects")}},
      {{"GIT_COMMON_DIR", other_git}},
      {{"GIT_NAMESPACE", "elsewhere"}, {"GIT_PREFIX", "sub/"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string context = "case " + std::to_string(i) + ":";
    for (const auto& [name, value] : cases[i]) context += " " + name + "=" + value;
    const std::string contents = "seed v" + std::to_string(i + 2) + "\n";
    push_from_seeder("seed.txt", contents);
    write_file(work_ / "precious.txt", "mine " + std::to_string(i) + "\n");

    PullResult result = Ok{};
    {
      // Only around the pull: the fixtures' own git follows the environment.
      const EnvGuard guard({"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                            "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_PREFIX"});
      for (const auto& [name, value] : cases[i]) ASSERT_FALSE(platform::set_env(name, value));
      result = pull_branch(branch_, work_);
    }
    ASSERT_TRUE(result.has_value()) << context << ": " << debug_text(result.error());
    EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), contents) << context;
    // The untracked file went into the work tree's own stash.
    EXPECT_FALSE(fs::exists(work_ / "precious.txt")) << context;
    EXPECT_EQ(git_stdout(work_, {"show", "stash@{0}^3:precious.txt"}), "mine " + std::to_string(i))
        << context;
    expect_other_untouched(context);
  }
}

TEST_F(WorkTreeGitTest, OwnVariablesAreSetAfterTheRemovalAndTheHostsConfigurationStays) {
  const fs::path empty_index = temp_.path() / "empty-index";
  const EnvGuard guard(
      {"GIT_INDEX_FILE", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"});
  ASSERT_FALSE(platform::set_env("GIT_INDEX_FILE", text_of(other_ / ".git" / "index")));
  ASSERT_FALSE(platform::set_env("GIT_CONFIG_COUNT", "1"));
  ASSERT_FALSE(platform::set_env("GIT_CONFIG_KEY_0", "zem.probe"));
  ASSERT_FALSE(platform::set_env("GIT_CONFIG_VALUE_0", "from the host"));
  auto opened = internal::WorkTreeGit::open(work_);
  ASSERT_TRUE(opened.has_value());
  const internal::WorkTreeGit& git = opened.value();

  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> set_env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The work tree's own index, not the caller's.
      {{"ls-files"}, {}, "seed.txt"},
      // The library's own index (none there yet: empty).
      {{"ls-files"}, {{"GIT_INDEX_FILE", text_of(empty_index)}}, ""},
      {{"config", "--get", "zem.probe"}, {}, "from the host"},
  };
  for (const Case& c : cases) {
    const GitResult result = git.run(c.args, 30s, {}, c.set_env);
    ASSERT_TRUE(result.has_value())
        << zem::testing::list_form(c.args) << ": " << debug_text(result.error());
    EXPECT_EQ(result.value(), c.expected) << zem::testing::list_form(c.args);
  }
  // Ours is as it was.
  const platform::EnvValue own = platform::get_env("GIT_INDEX_FILE");
  ASSERT_NE(platform::non_empty(own), nullptr);
  EXPECT_EQ(*platform::non_empty(own), text_of(other_ / ".git" / "index"));
}

}  // namespace
}  // namespace zem::sync
