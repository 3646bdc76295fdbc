// The recovery's record and the pull lock's rules, with real repositories:
// where the lock may be made, a lock path that is no file, the last pull's
// outcome, waits bounded per holder, and the state a pull writes down.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/git_fixture_testing.h"
#include "common/os_testing.h"
#include "common/platform/platform.h"
#include "common/sync/pull_internal.h"
#include "common/sync/recovery/pull_journal.h"
#include "common/sync/recovery/state_format.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "sync/recovery_testing.h"
#include "sync/sync_testing.h"
#include "zem/sync/last_pull.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::KilledPullTest;
using test_support::SyncRepoTest;
using test_support::SyncSettingsTest;
using zem::testing::git_ok;
using zem::testing::write_file;

// The lock goes into git directories only: a ".git" file that names
// another kind of directory gets nothing made there.
TEST_F(SyncSettingsTest, TheLockIsMadeOnlyInAGitDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& wt)> make;
    bool git_dir;
  };
  const Case cases[] = {
      {"HEAD, objects and refs",
       [](const fs::path& wt) {
         fs::create_directories(wt / ".git" / "objects");
         fs::create_directories(wt / ".git" / "refs");
         write_file(wt / ".git" / "HEAD", "ref: refs/heads/main\n");
       },
       true},
      {"a commondir file naming a directory that is none",
       [](const fs::path& wt) {
         fs::create_directories(wt / ".git");
         write_file(wt / ".git" / "commondir", "..\n");
       },
       false},
      {"an empty .git directory", [](const fs::path& wt) { fs::create_directories(wt / ".git"); },
       false},
      {"HEAD as a directory",
       [](const fs::path& wt) {
         fs::create_directories(wt / ".git" / "HEAD");
         fs::create_directories(wt / ".git" / "objects");
         fs::create_directories(wt / ".git" / "refs");
       },
       false},
      {"gitdir: .",
       [](const fs::path& wt) {
         fs::create_directories(wt);
         write_file(wt / ".git", "gitdir: .\n");
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path wt = temp_.path() / ("wt-" + std::to_string(n++));
    c.make(wt);
    EXPECT_EQ(internal::pull_lock_path(wt).has_value(), c.git_dir);
    (void)pull_branch("main", wt);
    EXPECT_FALSE(fs::exists(wt / "zem-pull.lck"));
    if (!c.git_dir) {
      EXPECT_FALSE(fs::exists(wt / ".git" / "zem-pull.lck"));
    }
  }
}

// A directory (or anything but a regular file) at the lock's path would let
// every pull run at once: the pull fails before any git runs.
TEST_F(SyncRepoTest, ALockPathThatIsNoFileStopsThePullBeforeGit) {
  const std::optional<fs::path> lock = internal::pull_lock_path(work_);
  ASSERT_TRUE(lock);
  fs::create_directories(*lock);
  push_from_seeder("seed.txt", "seed v2\n");
  write_file(work_ / "edit.txt", "mine\n");
  const PullResult result = pull_branch(branch_, work_);
  ASSERT_FALSE(result.has_value());
  const auto* blocked = std::get_if<RecoveryBlocked>(&result.error());
  ASSERT_NE(blocked, nullptr) << debug_text(result.error());
  EXPECT_EQ(blocked->reason, RecoveryBlocked::Reason::kLockPathNotAFile);
  EXPECT_EQ(blocked->path, *lock);
  // No git ran: the edit is not stashed and nothing was fetched.
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "edit.txt"), "mine\n");
  EXPECT_EQ(zem::testing::git_stdout(work_, {"stash", "list"}), "");
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v1\n");
  EXPECT_FALSE(fs::exists(settings_file()));

  fs::remove(*lock);
  const PullResult next = pull_branch(branch_, work_);
  ASSERT_TRUE(next.has_value()) << debug_text(next.error());
}

// Every pull that passed the branch check leaves its outcome; the time of
// the last success stays through later failures.
TEST_F(SyncRepoTest, LastPullTellsEachOutcomeAndTheLastSuccess) {
  EXPECT_FALSE(last_pull(work_).has_value());
  ASSERT_TRUE(pull_branch(branch_, work_).has_value());
  const std::optional<LastPull> ok = last_pull(work_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->outcome, LastPull::Outcome::kSucceeded);
  EXPECT_FALSE(ok->step);
  ASSERT_TRUE(ok->last_success);
  EXPECT_EQ(*ok->last_success, ok->ended);

  // A fetch that fails is not in the stored record, but it is here.
  EXPECT_FALSE(pull_branch("no-such-branch", work_).has_value());
  const std::optional<LastPull> fetch = last_pull(work_);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->outcome, LastPull::Outcome::kFailed);
  EXPECT_EQ(fetch->step, PullStep::kFetch);
  EXPECT_EQ(fetch->reason.substr(0, 8), "nonzero:") << fetch->reason;
  EXPECT_EQ(fetch->last_success, ok->last_success);
  EXPECT_FALSE(fs::exists(settings_file()) && stored().consecutive_failures != 0);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(pull_branch(branch_, work_, stop.get_token()).has_value());
  // A stop before the lock is even tried is no pull.
  EXPECT_EQ(last_pull(work_), fetch);

  // One that waited and gave up.
  const std::optional<fs::path> lock = internal::pull_lock_path(work_);
  ASSERT_TRUE(lock);
  {
    auto held = platform::FileLock::acquire(*lock, 0ms);
    ASSERT_TRUE(std::holds_alternative<platform::FileLock>(held));
    EXPECT_FALSE(internal::pull_branch_waiting(branch_, work_, {}, {}, 100ms).has_value());
  }
  const std::optional<LastPull> busy = last_pull(work_);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->outcome, LastPull::Outcome::kPullInProgress);
  EXPECT_EQ(busy->step, PullStep::kWaitForLock);
  EXPECT_EQ(busy->last_success, ok->last_success);
}

// A pull writes itself down as the holder while it runs, each step before
// its git starts and the git's identity once it does, and the branch and
// commit before the rebase; at its end the holder and the running entry are
// gone and the outcome is there.
TEST_F(SyncRepoTest, ThePullWritesItsStepsAndClearsThemAtItsEnd) {
  push_from_seeder("seed.txt", "seed v2\n");
  const std::string head = zem::testing::git_stdout(work_, {"rev-parse", "HEAD"});
  std::vector<nlohmann::json> seen;
  PullObserver observer;
  observer.step_started = [&](PullStep /*step*/, std::chrono::seconds /*limit*/) {
    seen.push_back(test_support::read_state(work_));
  };
  ASSERT_TRUE(pull_branch(branch_, work_, {}, observer).has_value());
  ASSERT_EQ(seen.size(), 3U);  // stash, fetch, rebase
  // At the rebase's start: the holder is this process, and the fetch's git
  // was written down with its id.
  const nlohmann::json& at_rebase = seen[2];
  const std::optional<platform::ProcessIdentity> me = platform::current_process_identity();
  ASSERT_TRUE(me);
  EXPECT_EQ(at_rebase["holder"].value("pid", 0U), me->pid);
  const nlohmann::json& running = at_rebase["work_trees"]["."]["running"];
  ASSERT_EQ(running["steps"].size(), 2U);
  EXPECT_EQ(running["steps"][0].value("step", ""), "stash");
  EXPECT_EQ(running["steps"][1].value("step", ""), "fetch");
  EXPECT_NE(running["steps"][1]["git"].value("pid", 0U), 0U);

  const nlohmann::json after = test_support::read_state(work_);
  EXPECT_FALSE(after.contains("holder"));
  const nlohmann::json& entry = after["work_trees"]["."];
  EXPECT_FALSE(entry.contains("running"));
  EXPECT_EQ(entry["last_pull"].value("outcome", ""), "succeeded");
  const std::optional<internal::RebaseStart> start = internal::recorded_rebase_start(work_);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->branch_ref, "refs/heads/" + branch_);
  EXPECT_EQ(start->commit, head);
}

// The branch and its commit come from the repository's files, loose or
// packed; a detached HEAD has none.
TEST_F(SyncRepoTest, RebaseStartIsReadFromTheFiles) {
  const fs::path git_dir = work_ / ".git";
  const std::string head = zem::testing::git_stdout(work_, {"rev-parse", "HEAD"});
  const internal::RebaseStart expected{"refs/heads/" + branch_, head};
  EXPECT_EQ(internal::read_rebase_start(git_dir, git_dir), expected);
  git_ok(work_, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(git_dir / "refs" / "heads" / branch_));
  EXPECT_EQ(internal::read_rebase_start(git_dir, git_dir), expected);
  git_ok(work_, {"checkout", "-q", "--detach"});
  EXPECT_FALSE(internal::read_rebase_start(git_dir, git_dir));
}

// A pull ended as a crash ends it (SIGKILL; on Windows TerminateProcess) as
// its rebase starts, the whole pull or its git alone: the next pull heals
// what they left.
TEST_F(KilledPullTest, APullKilledAsItsRebaseStartsIsHealed) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the whole pull" : "git alone");
    const test_support::RecoveryRepos repos(temp_.path() / (whole ? "whole" : "git"));
    test_support::PullProcess pull(repos.branch(), repos.work());
    const std::optional<std::uint32_t> git = test_support::wait_for_step_git(
        repos.work(), "rebase", [&] { return pull.running(); },
        [](std::uint32_t /*pid*/) { return true; });
    ASSERT_TRUE(git) << "the pull never reached its rebase";
    platform::terminate_process_by_id(*git);
    if (whole) pull.kill();
    (void)pull.reap();
    const PullResult next = pull_branch(repos.branch(), repos.work());
    ASSERT_TRUE(next.has_value()) << debug_text(next.error());
    repos.expect_nothing_lost();
  }
}

// The state file keeps the record before the newest beside it: a write cut
// short (here, the newest slot torn) leaves the previous record, and a
// record too large for the slots is written whole into larger ones.
TEST_F(SyncSettingsTest, TheStateFileSurvivesATornWrite) {
  namespace state = internal::state;
  const fs::path file = temp_.path() / "zem-sync-state.json";
  const auto record = [](int n, std::size_t padding) {
    return nlohmann::json{{"format", state::kFormat}, {"n", n}, {"pad", std::string(padding, 'x')}};
  };
  state::Placement placement;
  ASSERT_FALSE(state::write(file, record(1, 10), placement));
  ASSERT_FALSE(state::write(file, record(2, 10), placement));
  ASSERT_FALSE(state::write(file, record(3, 10), placement));
  EXPECT_EQ(state::read(file).value("n", 0), 3);
  // The third went into the first slot again; tear it.
  ASSERT_EQ(placement.slot, 0);
  ASSERT_FALSE(platform::write_file_at(file, 40, "torn"));
  state::Placement after;
  EXPECT_EQ(state::read(file, &after).value("n", 0), 2);
  EXPECT_EQ(after.slot, 1);

  // Larger than a slot: rewritten with larger slots, then written in place.
  ASSERT_FALSE(state::write(file, record(4, 100 * 1024), after));
  EXPECT_EQ(state::read(file).value("n", 0), 4);
  ASSERT_FALSE(state::write(file, record(5, 100 * 1024), after));
  EXPECT_EQ(state::read(file).value("n", 0), 5);
  EXPECT_EQ(after.slot, 1);
  // Something else entirely is no record.
  write_file(file, "{\"format\": 1}");
  EXPECT_EQ(state::read(file), nlohmann::json::object());
}

// A pull that died while its git runs on: the next pull waits for that git
// (a stop ends the wait), at most 10 s, then fails naming the process and
// leaves the dead pull's record for the next attempt, which heals once the
// process has ended.
TEST_F(KilledPullTest, ALiveProcessOfADeadPullBlocksTheRecovery) {
  const test_support::RecoveryRepos repos(temp_.path() / "live");
  const fs::path& work = repos.work();
  // A process that runs for a minute stands in for the dead pull's git.
  const fs::path ready = temp_.path() / "ready";
  const fs::path program = zem::testing::program_beside_this_one("pull_child");
  platform::SpawnOptions options;
  options.output_mode = platform::OutputMode::kDiscard;
  auto spawned = platform::Process::spawn(program,
                                          {"hold", platform::path_to_utf8_lossy(ready),
                                           platform::path_to_utf8_lossy(temp_.path() / "held.lck")},
                                          options);
  ASSERT_TRUE(std::holds_alternative<platform::Process>(spawned));
  platform::Process git = std::move(std::get<platform::Process>(spawned));
  ASSERT_TRUE(zem::testing::appears_within(ready, 60s));
  const std::optional<platform::ProcessIdentity> id = platform::process_identity(git.id());
  ASSERT_TRUE(id);
  const fs::path left = work / ".git" / "index.lock";
  {
    // What a pull that died in its rebase wrote down.
    internal::PullJournal dead(work, repos.branch(), /*lock_held=*/true);
    ASSERT_TRUE(dead.begin(std::stop_token()).has_value());
    const internal::GitRunHooks hooks = dead.before_step("rebase");
    hooks.started(git.id());
    write_file(left, "");
    // Its end never came: the record stays as it was when it died.
    nlohmann::json kept = test_support::read_state(work);
    // git leads a session of its own; the stand-in shares the test's.
    kept["work_trees"]["."]["running"]["steps"][0]["git"]["session"] = git.id();
    dead.finish(PullResult(Ok{}), std::nullopt);
    internal::state::Placement placement;
    (void)internal::state::read(*dead.file(), &placement);
    ASSERT_FALSE(internal::state::write(*dead.file(), kept, placement));
  }

  std::stop_source stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const PullResult stopped = pull_branch(repos.branch(), work, stop.get_token());
  stopper.join();
  EXPECT_EQ(stopped, Err{PullError(GitError(Cancelled{}))});

  const PullResult blocked = pull_branch(repos.branch(), work);
  ASSERT_FALSE(blocked.has_value());
  const auto* why = std::get_if<RecoveryBlocked>(&blocked.error());
  ASSERT_NE(why, nullptr) << debug_text(blocked.error());
  EXPECT_EQ(why->reason, RecoveryBlocked::Reason::kLiveProcess);
  EXPECT_NE(why->detail.find(std::to_string(git.id())), std::string::npos) << why->detail;
  EXPECT_TRUE(fs::exists(left));

  git.terminate(/*graceful=*/false);
  (void)git.reap();
  const PullResult next = pull_branch(repos.branch(), work);
  ASSERT_TRUE(next.has_value()) << debug_text(next.error());
  EXPECT_FALSE(fs::exists(left));
  repos.expect_nothing_lost();
  const std::vector<test_support::RecordedAction> actions = test_support::recorded_actions(work);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions[0].kind, "removed");
  EXPECT_EQ(fs::path(actions[0].path), left);
}

}  // namespace
}  // namespace zem::sync
