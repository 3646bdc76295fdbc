// A pull killed inside its own recovery, at chosen points: a stand-in "git"
// (a shell script in front of the real one) kills the pull's process, as a
// crash would, just before or just after one git of the save or of the
// repair. The next pull still recovers, and nothing is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/os_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::SyncRepoTest;
using zem::testing::commit_file;
using zem::testing::EnvGuard;
using zem::testing::FixtureFailure;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::read_text_normalized;
using zem::testing::run_git;
using zem::testing::write_file;

// "git" in `bin` that runs `real`, and for the call that ZEM_KILL_AT names
// ("before:<word>", "during:<word>" or "after:<word>", <word> the first
// argument after "-C <work tree>", with "stash" only for "stash store"),
// kills the process that started it: before that git runs, as it has made
// the lock of GIT_INDEX_FILE, or once it has ended.
void write_killing_git(const fs::path& bin, const fs::path& real) {
  fs::create_directories(bin);
  write_file(
      bin / "git",
      "#!/bin/sh\n"
      "when=\"${ZEM_KILL_AT%%:*}\"\n"
      "word=\"${ZEM_KILL_AT#*:}\"\n"
      "this=\"$3\"\n"
      "if [ \"$this\" = stash ] && [ \"$4\" != store ]; then this=; fi\n"
      "if [ -n \"$ZEM_KILL_AT\" ] && [ \"$this\" = \"$word\" ]; then\n"
      "  if [ \"$when\" = before ]; then kill -KILL \"$PPID\"; exit 1; fi\n"
      // As git dies inside the open() of its new lock file.
      "  if [ \"$when\" = during ]; then : > \"$GIT_INDEX_FILE.lock\"; kill -KILL \"$PPID\"; "
      "exit 1; fi\n"
      "  '" +
          platform::path_to_utf8_lossy(real) +
          "' \"$@\"; status=$?\n"
          "  kill -KILL \"$PPID\"; exit $status\n"
          "fi\n"
          "exec '" +
          platform::path_to_utf8_lossy(real) + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
}

class KilledRecoveryTest : public SyncRepoTest {
 protected:
  void SetUp() override {
    SyncRepoTest::SetUp();
    if (IsSkipped()) return;
    const std::optional<fs::path> git = platform::find_program_on_path("git");
    if (!git) GTEST_SKIP() << "git not on PATH";
    real_git_ = *git;
  }

  // pull_child runs one pull with the killing git first on PATH; it must die
  // at the kill point.
  void pull_killed_at(const std::string& point) {
    const fs::path bin = temp_.path() / "killing-bin";
    write_killing_git(bin, real_git_);
    const fs::path go = temp_.path() / "go";
    write_file(go, "");
    std::optional<platform::Process> child;
    {
      const std::string path = platform::path_to_utf8_lossy(bin) + ":" +
                               platform::path_to_utf8_lossy(real_git_.parent_path());
      const EnvGuard on_path("PATH", path);
      const EnvGuard kill_at("ZEM_KILL_AT", point);
      auto spawned = platform::Process::spawn(
          zem::testing::program_beside_this_one("pull_child"),
          {"pull", branch_, platform::path_to_utf8_lossy(work_),
           platform::path_to_utf8_lossy(temp_.path() / "ready"), platform::path_to_utf8_lossy(go)},
          platform::SpawnOptions{});
      if (const auto* ec = std::get_if<std::error_code>(&spawned)) {
        throw FixtureFailure("cannot start pull_child: " + ec->message());
      }
      child.emplace(std::move(std::get<platform::Process>(spawned)));
    }
    auto collected = child->collect_output(std::chrono::steady_clock::now() + 120s);
    std::string output;
    if (auto* out = std::get_if<platform::CollectedOutput>(&collected)) output = out->stdout_bytes;
    const auto status = child->reap();
    ASSERT_TRUE(std::holds_alternative<int>(status));
    EXPECT_EQ(std::get<int>(status), 128 + 9) << "not killed at " << point << ":\n" << output;
  }

  // Whether some stash entry, or the work tree, holds `contents` in `file`.
  bool kept(const std::string& file, const std::string& contents) const {
    if (read_text_normalized(work_ / file) == contents) return true;
    const std::string entries =
        run_git(work_, {"log", "-g", "--format=%H", "refs/stash"}).stdout_bytes;
    std::size_t begin = 0;
    while (begin < entries.size()) {
      const std::size_t lf = entries.find('\n', begin);
      const std::string entry = entries.substr(begin, lf - begin);
      for (const std::string& where : {entry, entry + "^3"}) {
        if (run_git(work_, {"show", where + ":" + file}).stdout_bytes == contents) return true;
      }
      if (lf == std::string::npos) break;
      begin = lf + 1;
    }
    return false;
  }

  void expect_recovered() {
    const PullResult result = pull_branch(branch_, work_);
    ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
    EXPECT_EQ(git_stdout(work_, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch_);
    EXPECT_EQ(
        run_git(work_, {"merge-base", "--is-ancestor", "refs/remotes/origin/" + branch_, "HEAD"})
            .exit_status,
        0);
    EXPECT_NE(git_stdout(work_, {"log", "--format=%s"}).find("local commit"), std::string::npos);
    EXPECT_TRUE(kept("local.txt", "edited at the stop\n"));
    EXPECT_TRUE(kept("untracked.txt", "new\n"));
    EXPECT_TRUE(test_support::git_work_left_in(work_ / ".git").empty());
    for (const char* ours : {"zem-save-index", "zem-save-index.lock", "zem-index.new"}) {
      EXPECT_FALSE(fs::exists(work_ / ".git" / ours)) << ours;
    }
  }

  // A fresh set of repositories, the person's rebase stopped at an edit,
  // with an edit and an untracked file; origin one commit ahead.
  void stopped_rebase_with_work(const fs::path& dir) {
    fs::create_directories(dir);
    repos_ = zem::testing::make_seeded_repos(dir);
    work_ = repos_.work;
    commit_file(work_, "local.txt", "local v1\n", "local commit");
    git_ok(work_,
           {"-c", "sequence.editor=sed -i -e s/^pick/edit/", "rebase", "-q", "-i", "HEAD~1"});
    write_file(work_ / "local.txt", "edited at the stop\n");
    write_file(work_ / "untracked.txt", "new\n");
    repos_.push_from_seeder("other.txt", "other\n");
  }

  fs::path real_git_;
};

TEST_F(KilledRecoveryTest, KilledDuringTheSaveOrTheRepairTheNextPullStillRecovers) {
  struct Case {
    const char* point;
    bool damaged;    // "onto" removed: the repair instead of the abort
    bool truncated;  // the index cut short: rebuilt before the save
  };
  const Case cases[] = {
      // The save.
      {"before:write-tree", false, false},
      {"during:add", false, false},
      {"after:add", false, false},
      {"after:commit-tree", false, false},
      {"before:stash", false, false},
      {"after:stash", false, false},
      // Between the save and the abort, and after the abort.
      {"before:rebase", false, false},
      {"after:rebase", false, false},
      // The repair: between the ref update and the reset, after the reset,
      // before git drops its directory.
      {"after:symbolic-ref", true, false},
      {"after:reset", true, false},
      {"before:rebase", true, false},
      // The index rebuild.
      {"before:read-tree", false, true},
      {"during:read-tree", false, true},
      {"after:read-tree", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.damaged ? " (damaged directory)" : "") +
                 (c.truncated ? " (truncated index)" : ""));
    stopped_rebase_with_work(temp_.path() / ("case-" + std::to_string(n++)));
    if (c.damaged) fs::remove(work_ / ".git" / "rebase-merge" / "onto");
    if (c.truncated) {
      const fs::path index = work_ / ".git" / "index";
      write_file(index, zem::testing::read_file(index).substr(0, 20));
    }
    pull_killed_at(c.point);
    expect_recovered();
  }
}

}  // namespace
}  // namespace zem::sync
