// Pulls killed or stopped at chosen points, through real processes: the pull
// in pull_child, its git, and signals as a crash, the out-of-memory killer or
// a closed application deliver them. Each kill waits for the state file to
// name the step and its git (and, where it matters, for git's lock file), so
// that it lands inside the step; nothing is timed. After each, the next pull
// must heal the repository without losing anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/git_fixture_testing.h"
#include "common/os_testing.h"
#include "common/platform/platform.h"
#include "common/sync/pull_internal.h"
#include "common/sync/recovery/pull_journal.h"
#include "common/sync_fixtures.h"
#include "sync/recovery_testing.h"
#include "sync/sync_testing.h"
#include "zem/sync/last_pull.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::SyncSettingsTest;
using zem::testing::FixtureFailure;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::utf8;
using zem::testing::write_file;

enum class Kill {
  kGit,      // SIGKILL to git alone (the out-of-memory killer)
  kWhole,    // SIGKILL to the pull's process and its git at once (a crash)
  kCaller,   // SIGKILL to the pull's process alone (git follows on SIGTERM)
  kSigterm,  // SIGTERM to the pull's process, which turns it into a stop
};

const char* to_text(Kill kill) {
  switch (kill) {
    case Kill::kGit:
      return "SIGKILL to git";
    case Kill::kWhole:
      return "SIGKILL to the whole pull";
    case Kill::kCaller:
      return "SIGKILL to the caller";
    case Kill::kSigterm:
      return "SIGTERM to the caller";
  }
  return "?";
}

// Where in the pull the kill lands.
enum class Point { kStash, kFetch, kRebase, kRecord };

const char* to_text(Point point) {
  switch (point) {
    case Point::kStash:
      return "during the stash";
    case Point::kFetch:
      return "during the fetch";
    case Point::kRebase:
      return "during the rebase";
    case Point::kRecord:
      return "during the record";
  }
  return "?";
}

using test_support::KilledPullTest;

TEST_F(KilledPullTest, TheNextPullHealsEveryKillPoint) {
  struct Case {
    Point point;
    Kill kill;
  };
  const Case cases[] = {
      {Point::kStash, Kill::kGit},     {Point::kStash, Kill::kWhole},
      {Point::kStash, Kill::kCaller},  {Point::kFetch, Kill::kGit},
      {Point::kFetch, Kill::kWhole},   {Point::kFetch, Kill::kCaller},
      {Point::kRebase, Kill::kGit},    {Point::kRebase, Kill::kWhole},
      {Point::kRebase, Kill::kCaller}, {Point::kRebase, Kill::kSigterm},
      {Point::kRecord, Kill::kWhole},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.kill)) + " " + to_text(c.point));
    const test_support::RecoveryRepos repos(temp_.path() / ("case-" + std::to_string(n++)));
    const fs::path& work = repos.work();
    switch (c.point) {
      case Point::kStash:
      case Point::kRebase:
        repos.slow_filter();
        break;
      case Point::kFetch:
        repos.slow_upload_pack(temp_.path());
        break;
      case Point::kRecord:
        break;
    }
    // The record waits for the settings lock while the test holds it.
    std::optional<platform::FileLock> settings_lock;
    if (c.point == Point::kRecord) {
      fs::create_directories(home());
      auto taken = platform::FileLock::acquire(home() / "settings.json.lock", 0ms);
      ASSERT_TRUE(std::holds_alternative<platform::FileLock>(taken));
      settings_lock.emplace(std::move(std::get<platform::FileLock>(taken)));
    }

    test_support::PullProcess pull(repos.branch(), work);
    const char* step = c.point == Point::kStash   ? "stash"
                       : c.point == Point::kFetch ? "fetch"
                                                  : "rebase";
    const std::optional<std::uint32_t> git = test_support::wait_for_step_git(
        work, step, [&] { return pull.running(); },
        [&](std::uint32_t pid) {
          switch (c.point) {
            case Point::kStash:
            case Point::kRebase:
              // Inside git's own work: its index lock is taken.
              return !test_support::git_locks_in(work / ".git").empty();
            case Point::kFetch:
              return true;
            case Point::kRecord:
              return !platform::process_identity(pid).has_value();
          }
          return true;
        });
    ASSERT_TRUE(git) << "the pull never reached its " << step;
    switch (c.kill) {
      case Kill::kGit:
        ::kill(static_cast<pid_t>(*git), SIGKILL);
        break;
      case Kill::kWhole:
        ::kill(static_cast<pid_t>(*git), SIGKILL);
        ::kill(static_cast<pid_t>(pull.pid()), SIGKILL);
        break;
      case Kill::kCaller:
        ::kill(static_cast<pid_t>(pull.pid()), SIGKILL);
        break;
      case Kill::kSigterm:
        ::kill(static_cast<pid_t>(pull.pid()), SIGTERM);
        break;
    }
    (void)pull.reap();
    settings_lock.reset();
    repos.unslow();

    const PullResult next = pull_branch(repos.branch(), work);
    ASSERT_TRUE(next.has_value()) << debug_text(next.error());
    repos.expect_nothing_lost();
  }
}

// A stop request at the start of the rebase lets the rebase finish: its
// outcome is the pull's, and nothing is left for the next one.
TEST_F(KilledPullTest, AStopAtTheStartOfTheRebaseLetsItFinish) {
  const test_support::RecoveryRepos repos(temp_.path() / "stop");
  std::stop_source stop;
  PullObserver observer;
  observer.step_started = [&stop](PullStep step, std::chrono::seconds /*limit*/) {
    if (step == PullStep::kRebase) stop.request_stop();
  };
  const PullResult result = pull_branch(repos.branch(), repos.work(), stop.get_token(), observer);
  ASSERT_TRUE(result.has_value()) << debug_text(result.error());
  repos.expect_nothing_lost();
  const std::optional<LastPull> last = last_pull(repos.work());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, LastPull::Outcome::kSucceeded);
}

// A person's "git commit -a" waiting in its editor holds index.lock. The
// pull leaves it alone, fails, and its record names the lock, its age and
// what to do; the commit then completes.
TEST_F(KilledPullTest, APersonsCommitInItsEditorKeepsItsIndexLock) {
  const test_support::RecoveryRepos repos(temp_.path() / "commit");
  const fs::path& work = repos.work();
  const fs::path go = temp_.path() / "editor-go";
  const fs::path editor = temp_.path() / "editor";
  write_file(editor, "#!/bin/sh\nwhile [ ! -e '" + utf8(go) +
                         "' ]; do sleep 0.05; done\necho 'person commit' > \"$1\"\n");
  fs::permissions(editor, fs::perms::owner_all);
  // "commit -a" keeps the index locked while its editor is open.
  write_file(work / "local-1.dat", "by hand\n");
  const std::optional<fs::path> git = platform::find_program_on_path("git");
  ASSERT_TRUE(git);
  platform::SpawnOptions options;
  options.output_mode = platform::OutputMode::kDiscard;
  const zem::testing::EnvGuard editor_env("GIT_EDITOR", utf8(editor));
  auto spawned = platform::Process::spawn(*git, {"-C", utf8(work), "commit", "-a"}, options);
  ASSERT_TRUE(std::holds_alternative<platform::Process>(spawned));
  platform::Process commit = std::move(std::get<platform::Process>(spawned));
  const fs::path index_lock = work / ".git" / "index.lock";
  for (int i = 0; i < 6000 && !fs::exists(index_lock); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(index_lock));

  const PullResult result = pull_branch(repos.branch(), work);
  ASSERT_FALSE(result.has_value());
  const auto* git_error = std::get_if<GitError>(&result.error());
  ASSERT_NE(git_error, nullptr) << debug_text(result.error());
  // The stash could not run, so the rebase finds the edit; the record
  // names the lock that stopped it.
  EXPECT_TRUE(std::holds_alternative<Nonzero>(*git_error)) << debug_text(result.error());
  EXPECT_TRUE(fs::exists(index_lock));
  const std::vector<test_support::RecordedAction> actions = test_support::recorded_actions(work);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front().kind, "left-alone");
  EXPECT_EQ(fs::path(actions.front().path), index_lock);
  EXPECT_NE(actions.front().detail.find("remove it"), std::string::npos) << actions.front().detail;

  write_file(go, "");
  EXPECT_EQ(std::get<int>(commit.reap()), 0);
  EXPECT_EQ(git_stdout(work, {"log", "-1", "--format=%s"}), "person commit");
  const PullResult after = pull_branch(repos.branch(), work);
  ASSERT_TRUE(after.has_value()) << debug_text(after.error());
}

// What nobody wrote down is not ours: a planted lock stays, and the record
// says where it is, how old, and what to do.
TEST_F(KilledPullTest, APlantedLockWithNoRecordIsLeftAndExplained) {
  const test_support::RecoveryRepos repos(temp_.path() / "planted");
  const fs::path& work = repos.work();
  const fs::path planted = work / ".git" / "HEAD.lock";
  write_file(planted, "");
  const PullResult result = pull_branch(repos.branch(), work);
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(fs::exists(planted));
  const std::vector<test_support::RecordedAction> actions = test_support::recorded_actions(work);
  ASSERT_EQ(actions.size(), 1U);
  EXPECT_EQ(actions[0].kind, "left-alone");
  EXPECT_EQ(fs::path(actions[0].path), planted);
  EXPECT_NE(actions[0].detail.find(" s old"), std::string::npos) << actions[0].detail;
  fs::remove(planted);
  const PullResult next = pull_branch(repos.branch(), work);
  ASSERT_TRUE(next.has_value()) << debug_text(next.error());
  repos.expect_nothing_lost();
}

// The case left open: a person's git takes a lock on our list while our git
// runs, and ours is then killed. The file appeared while our git ran and no
// process of our git's session holds it, so it is taken for ours and
// removed (the README says so).
TEST_F(KilledPullTest, APersonsLockTakenWhileOurGitRunsGoesWithOurs) {
  const test_support::RecoveryRepos repos(temp_.path() / "residual");
  const fs::path& work = repos.work();
  repos.slow_filter();
  test_support::PullProcess pull(repos.branch(), work);
  const fs::path persons = work / ".git" / "packed-refs.lock";
  const std::optional<std::uint32_t> git = test_support::wait_for_step_git(
      work, "rebase", [&] { return pull.running(); },
      [&](std::uint32_t /*pid*/) { return !test_support::git_locks_in(work / ".git").empty(); });
  ASSERT_TRUE(git);
  write_file(persons, "");
  ::kill(static_cast<pid_t>(*git), SIGKILL);
  (void)pull.reap();
  EXPECT_FALSE(fs::exists(persons));
  repos.unslow();
  const PullResult next = pull_branch(repos.branch(), work);
  ASSERT_TRUE(next.has_value()) << debug_text(next.error());
  repos.expect_nothing_lost();
}

// Pulls queued behind each other, each fetch taking a second: the bound is
// on one holder, so none gives up although the queue of five takes longer
// than the bound.
TEST_F(KilledPullTest, QueuedPullsWaitPerHolderNotPerQueue) {
  zem::testing::SeededRepos repos = zem::testing::make_seeded_repos(temp_.path() / "queue");
  const fs::path script = temp_.path() / "slow-upload-pack";
  write_file(script, "#!/bin/sh\nsleep 1\nexec git upload-pack \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  git_ok(repos.work, {"config", "remote.origin.uploadpack", utf8(script)});
  constexpr int kPulls = 5;
  // Longer than one pull here, shorter than the five of them.
  constexpr auto kPerHolder = 4s;
  std::vector<std::future<PullResult>> pulls;
  for (int i = 0; i < kPulls; ++i) {
    pulls.push_back(std::async(std::launch::async, [&repos, kPerHolder] {
      return internal::pull_branch_waiting(repos.branch, repos.work, {}, {}, kPerHolder);
    }));
  }
  for (auto& pull : pulls) {
    const PullResult result = pull.get();
    EXPECT_TRUE(result.has_value()) << debug_text(result.error());
  }
}

}  // namespace
}  // namespace zem::sync
