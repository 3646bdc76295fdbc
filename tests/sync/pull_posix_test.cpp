// The sync engine against a stand-in git, a shell script that logs its
// arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync/pull_internal.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "hardening/process_leak_check.h"
#include "sync/sync_testing.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/sync/pull.h"
#include "zem/sync/rebase_recovery.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using settings_store::SyncSettings;
using test_support::SyncRepoTest;
using test_support::SyncSettingsTest;
using test_support::write_fake_git;
using zem::testing::EnvGuard;
using zem::testing::read_file;
using zem::testing::write_file;

TEST_F(SyncSettingsTest, RebaseMarkersRunTheAbortAndCountIt) {
  const fs::path log = temp_.path() / "git-args";
  const fs::path bin = temp_.path() / "bin";
  write_fake_git(bin, log);
  const EnvGuard path("PATH", platform::path_to_utf8_lossy(bin));

  const fs::path clean = temp_.path() / "clean";
  fs::create_directories(clean / ".git");
  abort_interrupted_rebase(clean);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(settings_file()));

  // A plain file is no rebase of git's: the abort runs and is counted, as
  // ever. A directory is one: its work is saved before any abort, and a
  // stand-in git that fails at everything fails that save, so nothing is
  // aborted or counted; an empty one names nothing to go back to, so not
  // even the save runs.
  const std::string head = std::string(40, 'a');
  struct Case {
    const char* marker;
    bool directory;
    bool state_files;
    RecoveryOutcome outcome;
    const char* first_git;  // the first git run, after "-C <work tree>"
  };
  const Case cases[] = {
      {"rebase-merge", false, false, RecoveryOutcome::kAborted, "rebase\n--abort\n"},
      {"rebase-apply", false, false, RecoveryOutcome::kAborted, "rebase\n--abort\n"},
      {"rebase-merge", true, true, RecoveryOutcome::kBlocked, "rev-parse\nHEAD\nHEAD^{tree}\n"},
      {"rebase-apply", true, true, RecoveryOutcome::kBlocked, "rev-parse\nHEAD\nHEAD^{tree}\n"},
      {"rebase-merge", true, false, RecoveryOutcome::kBlocked, nullptr},
  };
  std::uint32_t expected_count = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + (c.directory ? " directory" : " file") +
                 (c.state_files ? " with state" : ""));
    const fs::path work_tree = temp_.path() / ("wt" + std::to_string(n++));
    fs::create_directories(work_tree / ".git");
    const fs::path marker = work_tree / ".git" / c.marker;
    if (c.directory) {
      fs::create_directories(marker);
      if (c.state_files) {
        write_file(marker / "head-name", "refs/heads/main\n");
        write_file(marker / "orig-head", head + "\n");
        write_file(marker / "onto", head + "\n");
      }
    } else {
      write_file(marker, "");
    }
    fs::remove(log);
    EXPECT_EQ(abort_interrupted_rebase(work_tree, std::stop_token(), {}), c.outcome);
    if (c.first_git == nullptr) {
      EXPECT_FALSE(fs::exists(log));
    } else {
      EXPECT_EQ(read_file(log).rfind(
                    "-C\n" + platform::path_to_utf8_lossy(work_tree) + "\n" + c.first_git, 0),
                0U)
          << read_file(log);
    }
    if (c.outcome == RecoveryOutcome::kAborted) ++expected_count;
    EXPECT_EQ(stored().recovered_aborts, expected_count);
    EXPECT_TRUE(fs::exists(marker)) << "the stand-in git removes nothing";
  }
}

// A git that succeeds at everything shows each argument list of a pull.
TEST_F(SyncSettingsTest, PullRunsStashFetchAndRebaseWithTheseArguments) {
  const fs::path log = temp_.path() / "git-args";
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\nprintf '%s\\n' \"$@\" '--' >> '" + log.string() + "'\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const EnvGuard path("PATH", platform::path_to_utf8_lossy(bin));
  const fs::path work_tree = temp_.path() / "wt";
  fs::create_directories(work_tree / ".git");
  const std::string tree = platform::path_to_utf8_lossy(work_tree);

  const PullResult result = pull_branch("feature/x-1", work_tree);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(read_file(log), "-C\n" + tree + "\nstash\n--include-untracked\n--\n" + "-C\n" + tree +
                                "\nfetch\norigin\n" +
                                "+refs/heads/feature/x-1:refs/remotes/origin/feature/x-1\n--\n" +
                                "-C\n" + tree +
                                "\nrebase\n-X\ntheirs\nrefs/remotes/origin/feature/x-1\n--\n");
  EXPECT_TRUE(fs::exists(settings_file()));
  EXPECT_EQ(stored(), SyncSettings{});
}

// Runs the pull on this thread and requests the stop from another, `delay`
// after `step` began; the pull's result and how long after the stop it came.
struct StoppedPull {
  PullResult result;
  std::chrono::nanoseconds after_stop;
  bool step_began;
};

StoppedPull pull_stopped_during(
    PullStep step, std::chrono::milliseconds delay,
    const std::function<PullResult(std::stop_token, const PullObserver&)>& pull) {
  test_support::ObservedPull signal;
  std::stop_source source;
  Clock::time_point stopped_at{};
  bool began = false;
  std::thread stopper([&] {
    began = signal.began_within(step, 60s);
    if (began) std::this_thread::sleep_for(delay);
    stopped_at = Clock::now();
    source.request_stop();
  });
  PullResult result = pull(source.get_token(), signal.observer());
  const Clock::time_point returned_at = Clock::now();
  stopper.join();
  return {std::move(result), returned_at - stopped_at, began};
}

const PullResult kCancelled = Err{PullError(GitError(Cancelled{}))};

// origin's upload-pack sleeps 20 s before it serves: a fetch that hangs.
class SlowOriginTest : public SyncRepoTest {
 protected:
  void SetUp() override {
    SyncRepoTest::SetUp();
    if (IsSkipped()) return;
    upload_pack_ = temp_.path() / "slow-upload-pack";
    write_file(upload_pack_, "#!/bin/sh\nsleep 20\nexec git upload-pack \"$@\"\n");
    fs::permissions(upload_pack_, fs::perms::owner_all);
    zem::testing::git_ok(work_, {"config", "remote.origin.uploadpack", upload_pack_.string()});
  }

  fs::path upload_pack_;
};

TEST_F(SlowOriginTest, StopDuringTheFetchEndsItAndRecordsNothing) {
  struct Case {
    const char* what;
    std::optional<SyncSettings> record;
  };
  SyncSettings failing;
  failing.consecutive_failures = 2;
  failing.last_failure_ts = "2024-01-01T00:00:00Z";
  failing.last_failure_reason = "timeout";
  failing.next_retry_after_ts = "2024-01-01T00:05:00Z";
  const Case cases[] = {{"no record yet", std::nullopt}, {"a stored record", failing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.record) store(*c.record);
    const std::string settings_before = read_file(settings_file());
    push_from_seeder("seed.txt", std::string("seed after ") + c.what + "\n");
    const std::string tracking_ref = "refs/remotes/origin/" + branch_;
    const std::string tracking = zem::testing::git_stdout(work_, {"rev-parse", tracking_ref});
    const std::string head = zem::testing::git_stdout(work_, {"rev-parse", "HEAD"});

    const StoppedPull stopped = pull_stopped_during(
        PullStep::kFetch, 1s, [&](std::stop_token stop, const PullObserver& observer) {
          return pull_branch(branch_, work_, std::move(stop), observer);
        });
    EXPECT_TRUE(stopped.step_began);
    EXPECT_EQ(stopped.result, kCancelled);
    EXPECT_LT(stopped.after_stop, 1500ms);

    // No git of the pull, and not the upload-pack it started, is left.
    const auto left = zem::testing::processes_left_behind_after(2s);
    EXPECT_TRUE(left.empty()) << zem::testing::describe(left);
    EXPECT_TRUE(zem::testing::processes_with_command_line(work_.string()).empty());
    EXPECT_TRUE(zem::testing::processes_with_command_line(upload_pack_.string()).empty());
    // Nothing recorded, not even a new file.
    EXPECT_EQ(fs::exists(settings_file()), c.record.has_value());
    EXPECT_EQ(read_file(settings_file()), settings_before);
    // And nothing moves later either.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(zem::testing::git_stdout(work_, {"rev-parse", tracking_ref}), tracking);
    EXPECT_EQ(zem::testing::git_stdout(work_, {"rev-parse", "HEAD"}), head);
  }
}

// A stop requested before the call: not even the recovery's abort runs,
// though a rebase marker asks for it.
TEST_F(SyncSettingsTest, StopBeforeThePullRunsNoGit) {
  const fs::path log = temp_.path() / "git-args";
  const fs::path bin = temp_.path() / "bin";
  write_fake_git(bin, log);
  const EnvGuard path("PATH", platform::path_to_utf8_lossy(bin));
  const fs::path work_tree = temp_.path() / "wt";
  fs::create_directories(work_tree / ".git");
  write_file(work_tree / ".git" / "rebase-merge", "");

  std::stop_source source;
  source.request_stop();
  test_support::ObservedPull signal;
  EXPECT_EQ(pull_branch("main", work_tree, source.get_token(), signal.observer()), kCancelled);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(signal.steps().empty());
  // Without the stop, the same pull does run git.
  (void)pull_branch("main", work_tree);
  EXPECT_TRUE(fs::exists(log));
}

// Another holder keeps the pull lock: a stop ends the wait at once, and a
// wait that runs out gives PullInProgress; neither runs git or records.
TEST_F(SyncSettingsTest, PullWaitingForTheLockEndsOnAStopOrAtItsLimit) {
  const fs::path log = temp_.path() / "git-args";
  const fs::path bin = temp_.path() / "bin";
  write_fake_git(bin, log);
  const EnvGuard path("PATH", platform::path_to_utf8_lossy(bin));
  const fs::path work_tree = temp_.path() / "wt";
  // What makes a directory a git directory, for the lock to be made there.
  fs::create_directories(work_tree / ".git" / "objects");
  fs::create_directories(work_tree / ".git" / "refs");
  write_file(work_tree / ".git" / "HEAD", "ref: refs/heads/main\n");
  const std::optional<fs::path> lock_file = internal::pull_lock_path(work_tree);
  ASSERT_TRUE(lock_file);
  auto taken = platform::FileLock::acquire(*lock_file, 0ms);
  ASSERT_TRUE(std::holds_alternative<platform::FileLock>(taken));

  // Waiting for as long as a whole pull may take, but stopped 200 ms in.
  const StoppedPull stopped = pull_stopped_during(
      PullStep::kWaitForLock, 200ms, [&](std::stop_token stop, const PullObserver& observer) {
        return pull_branch("main", work_tree, std::move(stop), observer);
      });
  EXPECT_TRUE(stopped.step_began);
  EXPECT_EQ(stopped.result, kCancelled);
  EXPECT_LT(stopped.after_stop, 1500ms);

  const PullResult busy = internal::pull_branch_waiting("main", work_tree, {}, {}, 200ms);
  ASSERT_FALSE(busy.has_value());
  const auto* in_progress = std::get_if<PullInProgress>(&busy.error());
  ASSERT_NE(in_progress, nullptr) << debug_text(busy.error());
  EXPECT_EQ(in_progress->lock_file, *lock_file);
  // This holder wrote nothing down: known by its lock alone.
  EXPECT_EQ(in_progress->holder_pid, 0U);

  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(settings_file()));
  // The lock file stays, as every holder needs the same file.
  EXPECT_TRUE(fs::exists(*lock_file));
}

TEST_F(SyncSettingsTest, InvalidBranchNameRunsNothingAndRecordsNothing) {
  const fs::path log = temp_.path() / "git-args";
  const fs::path bin = temp_.path() / "bin";
  write_fake_git(bin, log);
  const EnvGuard path("PATH", platform::path_to_utf8_lossy(bin));
  // A stopped rebase would make the recovery run git first, were the name
  // checked too late.
  const fs::path work_tree = temp_.path() / "wt";
  fs::create_directories(work_tree / ".git" / "rebase-merge");

  for (const char* name : {"-x", "--upload-pack=touch", "main:other", "a..b", "", "+main", "+"}) {
    SCOPED_TRACE(name);
    const PullResult result = pull_branch(name, work_tree);
    EXPECT_EQ(result, Err{PullError(InvalidBranchName{name})});
  }
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
}  // namespace zem::sync
