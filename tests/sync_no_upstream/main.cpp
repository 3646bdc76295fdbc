// The one test of this executable: pull_branch needs no upstream tracking.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "common/support/text.h"
#include "common/sync_fixtures.h"
#include "zem/settings_store/settings_document.h"
#include "zem/support/result.h"
#include "zem/sync/pull.h"

namespace {

namespace fs = std::filesystem;
using zem::Ok;

// The harness reports the test at this line: the one that holds its name.
constexpr int kTestLine = 26;

void test_body();

// Runs the whole test under the lock of every test that changes ZEM_HOME.
Ok sync_works_without_upstream_tracking() {
  static_assert(__LINE__ == kTestLine + 1, "kTestLine must be the line of the test's name");
  const auto lock = zem::testing::lock_tests("");
  test_body();
  return Ok{};
}

// The debug rendering of an optional text in the failure message.
std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + zem::quote_escaped(*value) + ")" : std::string("None");
}

// `temp` is both the product home and the parent of the three repositories.
void run_scenario(const fs::path& temp) {
  using zem::testing::clone_repo;
  using zem::testing::commit_file;
  using zem::testing::git_ok;
  using zem::testing::run_git;

  const fs::path remote = temp / "fake-remote.git";
  const fs::path seeder = temp / "seeder";
  const fs::path worktree = temp / "worktree";

  zem::testing::init_bare_repo(remote);
  clone_repo(remote, seeder);
  // Read before the first commit: with a git that cannot name the initial
  // branch, this is git's default rather than "main".
  const std::string branch = zem::testing::current_branch(seeder);
  (void)commit_file(seeder, "seed.txt", "seed\n", "seed commit");
  git_ok(seeder, {"push", "origin", branch});

  clone_repo(remote, worktree);
  (void)run_git(worktree, {"branch", "--unset-upstream"});
  if (run_git(worktree, {"rev-parse", "--abbrev-ref", "@{upstream}"}).exit_status == 0) {
    FAIL() << "precondition: worktree must have NO upstream tracking after --unset-upstream";
  }

  (void)commit_file(seeder, "seed.txt", "seed v2\n", "seed commit v2");
  git_ok(seeder, {"push", "origin", branch});

  const zem::sync::PullResult pulled = zem::sync::pull_branch(branch, worktree);
  if (!pulled) {
    FAIL() << "pull_branch must succeed without upstream tracking (Pitfall 4): "
           << zem::sync::debug_text(pulled.error());
  }

  const std::string content = zem::testing::read_text_normalized(worktree / "seed.txt");
  ASSERT_EQ(content, "seed v2\n") << "pull_branch must have fetched + rebased the remote's newer "
                                     "commit without upstream tracking (Pitfall 4)";

  const zem::settings_store::SyncSettings record = zem::settings_store::load_sync_settings();
  ASSERT_EQ(record.consecutive_failures, 0u)
      << "no-upstream pull must succeed (no failure recorded); reason="
      << debug_option(record.last_failure_reason);
  ASSERT_FALSE(record.last_failure_reason.has_value());
}

// Clean-up runs in reverse order, also while a failure travels out: ZEM_HOME
// is restored first, then the temporary directory goes.
void test_body() {
  if (!zem::testing::git_available()) {
    std::cerr << "skip sync_works_without_upstream_tracking: git not on PATH\n";
    return;
  }
  const zem::testing::TempDir temp;
  const zem::testing::HomeGuard home(temp.path());
  run_scenario(temp.path());
}

class SyncNoUpstreamTest : public ::testing::Test {
 private:
  void TestBody() override { (void)sync_works_without_upstream_tracking(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::RegisterTest("sync_no_upstream", "sync_works_without_upstream_tracking", nullptr,
                          nullptr, __FILE__, kTestLine,
                          []() -> ::testing::Test* { return new SyncNoUpstreamTest; });
  return RUN_ALL_TESTS();
}
