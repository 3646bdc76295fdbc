// Pulls in company, with real repositories and real processes
// (pull_child.cpp): two processes or two threads pulling one work tree at
// the same moment, failing pulls of two work trees of one home at the same
// moment, and a holder of the locks killed while it holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/os_testing.h"
#include "common/platform/platform.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

// The threads of a round set off together. Not std::latch: its wait, built
// on atomic waiting, missed the last arrival now and then under MinGW and
// Wine and left a thread waiting for ever.
class StartLine {
 public:
  explicit StartLine(int count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--left_ == 0) {
      all_.notify_all();
      return;
    }
    all_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using settings_store::SyncSettings;
using test_support::git_work_left_in;
using test_support::SyncRepoTest;
using zem::testing::FixtureFailure;
using zem::testing::git_ok;
using zem::testing::git_stdout;
using zem::testing::read_text_normalized;
using zem::testing::write_file;

using ExitStatus = std::variant<int, std::error_code>;

std::string utf8(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

// Under Wine every process start takes a good part of a second, and a pull
// several: fewer rounds there.
int rounds(int elsewhere, int on_windows) {
  return zem::testing::on_windows() ? on_windows : elsewhere;
}

std::string without_carriage_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// pull_child in a process of its own; ended and reaped at the latest when
// this object ends.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    const fs::path program = zem::testing::program_beside_this_one("pull_child");
    auto spawned = platform::Process::spawn(program, args, platform::SpawnOptions{});
    if (const auto* ec = std::get_if<std::error_code>(&spawned)) {
      throw FixtureFailure("cannot start " + utf8(program) + ": " + ec->message());
    }
    process_.emplace(std::move(std::get<platform::Process>(spawned)));
  }

  // Waits for the end; the output with CR LF as LF.
  std::pair<ExitStatus, std::string> finish() {
    auto collected = process_->collect_output(std::chrono::steady_clock::now() + 180s);
    std::string output;
    if (auto* out = std::get_if<platform::CollectedOutput>(&collected)) {
      output = without_carriage_returns(out->stdout_bytes + out->stderr_bytes);
      if (out->deadline_reached) process_->terminate(/*graceful=*/false);
    }
    return {process_->reap(), output};
  }

  // As a crash would: nothing of the child runs any more.
  void kill() {
    process_->terminate(/*graceful=*/false);
    (void)process_->reap();
  }

 private:
  std::optional<platform::Process> process_;
};

// Starts a pull_child "pull" for each work tree and lets them all begin at
// the same moment, once every one of them is ready; the outputs and exit
// statuses in the same order.
std::vector<std::pair<ExitStatus, std::string>> pull_at_once(const fs::path& scratch,
                                                             const std::string& branch,
                                                             const std::vector<fs::path>& trees) {
  static int starts = 0;
  const std::string id = std::to_string(++starts);
  const fs::path go = scratch / ("go-" + id);
  std::vector<Child> children;
  std::vector<fs::path> ready;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    ready.push_back(scratch / ("ready-" + id + "-" + std::to_string(i)));
    children.emplace_back(
        std::vector<std::string>{"pull", branch, utf8(trees[i]), utf8(ready.back()), utf8(go)});
  }
  for (const fs::path& file : ready) {
    if (!zem::testing::appears_within(file, 120s))
      throw FixtureFailure("pull_child never got ready");
  }
  write_file(go, "");
  std::vector<std::pair<ExitStatus, std::string>> ends;
  for (Child& child : children) ends.push_back(child.finish());
  return ends;
}

constexpr std::string_view kWaitLine = "step waiting for another pull\n";

bool waited(const std::string& output) { return output.find(kWaitLine) != std::string::npos; }

// Rounds of two pulls of the work tree at the same moment. Each round brings
// a new commit on origin, a new local commit and an uncommitted edit of a
// tracked file; after it, both pulls have succeeded as if they had run one
// after the other.
class PullsInCompanyTest : public SyncRepoTest {
 protected:
  void prepare_round(int round) {
    const std::string n = std::to_string(round);
    push_from_seeder("remote-" + n + ".txt", "remote " + n + "\n");
    zem::testing::commit_file(work_, "local-" + n + ".txt", "local " + n + "\n", "local " + n);
    write_file(work_ / "seed.txt", "edit " + n + "\n");
    stash_before_ = stash_entries();
  }

  std::size_t stash_entries() const {
    const std::string list = git_stdout(work_, {"stash", "list"});
    return list.empty() ? 0
                        : static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')) + 1;
  }

  void expect_round_pulled(int round) const {
    const std::string n = std::to_string(round);
    // Still on the branch: no pull was left in the middle of a rebase.
    EXPECT_EQ(git_stdout(work_, {"symbolic-ref", "--short", "HEAD"}), branch_);
    EXPECT_EQ(git_work_left_in(work_ / ".git"), std::vector<std::string>{});
    const std::string remote_head = git_stdout(remote_, {"rev-parse", "refs/heads/" + branch_});
    EXPECT_EQ(git_stdout(work_, {"rev-parse", "refs/remotes/origin/" + branch_}), remote_head);
    // Every local commit so far lies on top of origin's newest, once.
    EXPECT_EQ(git_stdout(work_, {"rev-list", "--count", remote_head + "..HEAD"}), n);
    EXPECT_EQ(read_text_normalized(work_ / ("remote-" + n + ".txt")), "remote " + n + "\n");
    EXPECT_EQ(read_text_normalized(work_ / ("local-" + n + ".txt")), "local " + n + "\n");
    // The edit went into one new stash entry; the second pull found nothing
    // to stash.
    EXPECT_EQ(git_stdout(work_, {"status", "--porcelain"}), "");
    EXPECT_EQ(stash_entries(), stash_before_ + 1);
    EXPECT_EQ(git_stdout(work_, {"show", "stash@{0}:seed.txt"}), "edit " + n);
  }

  // The rounds, each pulling the work tree twice at once through
  // `pull_two`, which checks that both pulls succeeded and gives how many of
  // them waited for the other.
  void expect_rounds_both_succeed(const std::function<int()>& pull_two) {
    const int total = rounds(15, 4);
    int overlapped = 0;
    for (int round = 1; round <= total && !HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      prepare_round(round);
      const int waits = pull_two();
      // Only one can have waited: for the other.
      EXPECT_LE(waits, 1);
      if (waits == 1) ++overlapped;
      expect_round_pulled(round);
    }
    // Without a round where one pull found the other running, this test
    // would have shown nothing.
    EXPECT_GT(overlapped, 0);
    EXPECT_EQ(stored(), SyncSettings{});
  }

  std::size_t stash_before_ = 0;
};

TEST_F(PullsInCompanyTest, TwoProcessesPullingOneWorkTreeAtOnceBothSucceed) {
  expect_rounds_both_succeed([this] {
    const auto ends = pull_at_once(temp_.path(), branch_, {work_, work_});
    int waits = 0;
    for (const auto& [status, output] : ends) {
      EXPECT_EQ(status, ExitStatus(0)) << output;
      EXPECT_TRUE(output.ends_with("\nok\n")) << output;
      if (waited(output)) ++waits;
    }
    return waits;
  });
}

TEST_F(PullsInCompanyTest, TwoThreadsPullingOneWorkTreeAtOnceBothSucceed) {
  expect_rounds_both_succeed([this] {
    StartLine start(2);
    std::array<std::optional<PullResult>, 2> results;
    std::array<bool, 2> waits{};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        PullObserver observer;
        observer.step_started = [&waits, i](PullStep step, std::chrono::seconds /*limit*/) {
          if (step == PullStep::kWaitForLock) waits[i] = true;
        };
        start.arrive_and_wait();
        results[i] = pull_branch(branch_, work_, std::stop_token(), observer);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : results) {
      EXPECT_TRUE(result.has_value() && result->has_value())
          << (result ? ::testing::PrintToString(*result) : "no result");
    }
    return static_cast<int>(waits[0]) + static_cast<int>(waits[1]);
  });
}

// Two work trees, one home: the pulls do not wait for each other, but their
// records of the outcome must not lose one another's counts.
TEST_F(PullsInCompanyTest, FailingPullsOfTwoWorkTreesAtOnceAreAllCounted) {
  const fs::path other = temp_.path() / "other";
  zem::testing::clone_repo(remote_, other);
  // A local edit of a file that origin deletes: a conflict that "-X theirs"
  // does not resolve, so every rebase fails and stays behind.
  repos_.push_seed_deletion();
  for (const fs::path& tree : {work_, other}) {
    zem::testing::commit_file(tree, "seed.txt", "local edit\n", "local edit");
    // The rebase's error names this commit, and any "404" in a failure's
    // text marks the remote as missing, which is not counted: a commit id
    // that happens to hold one would make the count miss.
    for (int n = 1; git_stdout(tree, {"rev-parse", "HEAD"}).find("404") != std::string::npos; ++n) {
      git_ok(tree, {"commit", "-q", "--amend", "-m", "local edit " + std::to_string(n)});
    }
  }

  const int total = rounds(10, 3);
  for (int round = 1; round <= total && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto ends = pull_at_once(temp_.path(), branch_, {work_, other});
    for (const auto& [status, output] : ends) {
      EXPECT_EQ(status, ExitStatus(1)) << output;
      EXPECT_NE(output.find("Nonzero"), std::string::npos) << output;
      // From the second round on, each pull first aborts the rebase that its
      // predecessor left.
      EXPECT_EQ(output.find("step abort of an interrupted rebase\n") != std::string::npos,
                round > 1)
          << output;
    }
    const SyncSettings record = stored();
    EXPECT_EQ(record.consecutive_failures, static_cast<std::uint32_t>(2 * round));
    EXPECT_EQ(record.recovered_aborts, static_cast<std::uint32_t>(2 * (round - 1)));
    for (const fs::path& tree : {work_, other}) {
      EXPECT_TRUE(fs::exists(tree / ".git" / "rebase-merge")) << utf8(tree);
    }
  }
}

// Another program holds the settings lock when the rebase is done: a stop
// ends the outcome's wait for it at once. The pull gives the rebase's result,
// the observer hears that nothing was recorded because of the stop, and the
// stored record stays as it was.
TEST_F(PullsInCompanyTest, AStopWhileTheOutcomeWaitsForTheSettingsLock) {
  SyncSettings before;
  before.consecutive_failures = 3;
  before.last_failure_reason = "timeout";
  store(before);
  const std::string stored_text = zem::testing::read_file(settings_file());
  push_from_seeder("seed.txt", "seed v2\n");
  const fs::path ready = temp_.path() / "holding";
  Child holder({"hold", utf8(ready), utf8(settings_store::settings_lock_path())});
  ASSERT_TRUE(zem::testing::appears_within(ready, 120s)) << "the holder never took the lock";

  std::stop_source stop;
  std::vector<std::error_code> saves;
  PullObserver observer;
  observer.recorded = [&saves](std::error_code saved) { saves.push_back(saved); };
  std::optional<PullResult> result;
  std::thread pull([&] { result = pull_branch(branch_, work_, stop.get_token(), observer); });
  // The rebase has brought the new commit; once git has ended (a moment
  // later, well inside the lock's wait of 5 s) the stop comes.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (read_text_normalized(work_ / "seed.txt") != "seed v2\n" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(1500ms);
  stop.request_stop();
  pull.join();
  holder.kill();

  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value()) << ::testing::PrintToString(*result);
  ASSERT_EQ(saves.size(), 1U);
  EXPECT_EQ(saves[0], std::errc::operation_canceled) << saves[0].message();
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "seed v2\n");
  EXPECT_EQ(zem::testing::read_file(settings_file()), stored_text) << "something was recorded";
}

// The system lets go of a dead holder's locks: the next pull neither waits
// for the pull lock nor fails to store its record for want of the settings
// lock (which would take the settings lock's wait, then fail).
TEST_F(PullsInCompanyTest, KilledHolderOfBothLocksHoldsNothing) {
  SyncSettings before;
  before.consecutive_failures = 3;
  before.last_failure_reason = "timeout";
  store(before);
  push_from_seeder("seed.txt", "seed v2\n");
  const std::optional<fs::path> pull_lock = internal::pull_lock_path(work_);
  ASSERT_TRUE(pull_lock);
  const fs::path settings_lock = settings_store::settings_lock_path();

  const fs::path ready = temp_.path() / "holding";
  Child holder({"hold", utf8(ready), utf8(*pull_lock), utf8(settings_lock)});
  ASSERT_TRUE(zem::testing::appears_within(ready, 120s)) << "the holder never took the locks";
  for (const fs::path& lock : {*pull_lock, settings_lock}) {
    const auto taken = platform::FileLock::acquire(lock, 0ms);
    const auto* failure = std::get_if<platform::LockFailure>(&taken);
    ASSERT_NE(failure, nullptr) << "the holder does not hold " << utf8(lock);
    EXPECT_EQ(failure->kind, platform::LockFailure::Kind::kTimedOut) << utf8(lock);
  }
  holder.kill();

  std::vector<PullStep> steps;
  std::vector<std::error_code> saves;
  PullObserver observer;
  observer.step_started = [&steps](PullStep step, std::chrono::seconds /*limit*/) {
    steps.push_back(step);
  };
  observer.recorded = [&saves](std::error_code saved) { saves.push_back(saved); };
  const PullResult result = pull_branch(branch_, work_, std::stop_token(), observer);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(steps, (std::vector<PullStep>{PullStep::kStash, PullStep::kFetch, PullStep::kRebase}));
  EXPECT_EQ(saves, std::vector<std::error_code>{std::error_code()});
  EXPECT_EQ(read_text_normalized(work_ / "seed.txt"), "seed v2\n");
  SyncSettings expected = before;
  expected.consecutive_failures = 0;
  expected.last_failure_reason.reset();
  EXPECT_EQ(stored(), expected);
}

}  // namespace
}  // namespace zem::sync
