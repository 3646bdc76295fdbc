// Timed-out git commands leave no process behind: neither git, nor the
// helpers it started, nor a lock file in the repository. Every test of this
// executable is also checked afterwards by the process leak listener.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/os_posix.h"
#include "common/platform/platform.h"
#include "common/printers_testing.h"
#include "common/sync_fixtures.h"
#include "hardening/process_leak_check.h"
#include "zem/settings_store/settings_document.h"
#include "zem/sync/git_runner.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zem::testing::processes_left_behind;
using zem::testing::processes_left_behind_after;
using zem::testing::processes_with_command_line;

std::string utf8(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

// Every lock file git left in a repository (index.lock, ref locks, ...);
// the pull's own lock file stays for good, by design.
std::vector<std::string> lock_files(const fs::path& git_dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
    if (entry.path().filename() == "zem-pull.lck") continue;
    if (entry.path().extension() == ".lock") found.push_back(utf8(entry.path()));
  }
  return found;
}

class ProcessLeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
    std::random_device device;
    marker_ = "zem-marker-" + std::to_string(device()) + std::to_string(device());
    const std::optional<fs::path> sleep = platform::find_program_on_path("sleep");
    ASSERT_TRUE(sleep) << "sleep not on PATH";
    // "sleep" under a name no other process has: its command line shows it.
    helper_ = temp_.path() / marker_;
    fs::create_symlink(*sleep, helper_);
  }

  // Runs git through the runner while watching for the helper, which must
  // have started for the test to mean anything.
  GitResult run_watched(const std::vector<std::string>& args, std::chrono::seconds limit) {
    auto run = std::async(std::launch::async, [&] { return run_git_with_timeout(args, limit); });
    while (run.wait_for(10ms) != std::future_status::ready) {
      helper_seen_ = helper_seen_ || !processes_with_command_line(marker_).empty();
    }
    return run.get();
  }

  void expect_no_helper_left() {
    EXPECT_TRUE(helper_seen_) << "the helper never started";
    // A process that was just killed takes a moment to go.
    const auto until = std::chrono::steady_clock::now() + 5s;
    auto left = processes_with_command_line(marker_);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      left = processes_with_command_line(marker_);
    }
    EXPECT_TRUE(left.empty()) << zem::testing::describe(left);
    const auto descendants = processes_left_behind_after(5s);
    EXPECT_TRUE(descendants.empty()) << zem::testing::describe(descendants);
  }

  // A bare remote on "main" with one commit, and a clone of it.
  fs::path make_clone() {
    const fs::path remote = temp_.path() / "remote.git";
    const fs::path seeder = temp_.path() / "seeder";
    const fs::path clone = temp_.path() / "clone";
    zem::testing::init_bare_repo(remote);
    zem::testing::clone_repo(remote, seeder);
    zem::testing::git_ok(seeder, {"checkout", "-q", "-B", "main"});
    zem::testing::commit_file(seeder, "seed.txt", "seed\n", "seed");
    zem::testing::git_ok(seeder, {"push", "-q", "origin", "main"});
    zem::testing::clone_repo(remote, clone);
    return clone;
  }

  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::TempDir temp_;
  std::string marker_;
  fs::path helper_;
  bool helper_seen_ = false;
};

TEST_F(ProcessLeakTest, TimedOutRemoteHelperIsGone) {
  const auto start = std::chrono::steady_clock::now();
  const GitResult result = run_watched(
      {"-c", "protocol.ext.allow=always", "ls-remote", "ext::" + utf8(helper_) + " 60"}, 1s);
  EXPECT_EQ(result, Err{GitError(Timeout{})});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  expect_no_helper_left();
}

TEST_F(ProcessLeakTest, TimedOutFetchLeavesNoProcessAndNoLock) {
  const fs::path clone = make_clone();
  // git runs the upload-pack command through the shell, with the remote's
  // path after it; "#" turns that into a comment.
  const GitResult result = run_watched(
      {"-C", utf8(clone), "fetch", "--upload-pack=" + utf8(helper_) + " 30 #", "origin", "main"},
      1s);
  EXPECT_EQ(result, Err{GitError(Timeout{})});
  expect_no_helper_left();

  EXPECT_FALSE(fs::exists(clone / ".git" / "index.lock"));
  EXPECT_EQ(lock_files(clone / ".git"), std::vector<std::string>{});
  EXPECT_EQ(lock_files(temp_.path() / "remote.git"), std::vector<std::string>{});
  // Nothing is wedged: the next fetch and a command that takes the index
  // lock both work.
  const GitResult fetch = run_git_with_timeout({"-C", utf8(clone), "fetch", "origin", "main"}, 30s);
  EXPECT_TRUE(fetch.has_value()) << ::testing::PrintToString(fetch);
  const GitResult add = run_git_with_timeout({"-C", utf8(clone), "add", "-A"}, 30s);
  EXPECT_TRUE(add.has_value()) << ::testing::PrintToString(add);
}

// The whole pull (recovery, stash, fetch, rebase, record) against a remote
// that fails and one that works; the listener checks after the test that
// nothing outlives it.
TEST_F(ProcessLeakTest, PullsLeaveNoProcessAndNoLock) {
  const zem::testing::HomeGuard home(temp_.path() / "home");
  const fs::path clone = make_clone();
  const fs::path seeder = temp_.path() / "seeder";
  zem::testing::commit_file(seeder, "seed.txt", "seed v2\n", "v2");
  zem::testing::git_ok(seeder, {"push", "-q", "origin", "main"});
  zem::testing::commit_file(clone, "local.txt", "local\n", "local");

  // An upload-pack that ends at once without a word.
  zem::testing::git_ok(clone, {"config", "remote.origin.uploadpack", utf8(helper_) + " 0 #"});
  const PullResult failed = pull_branch("main", clone);
  EXPECT_FALSE(failed.has_value());
  zem::testing::git_ok(clone, {"config", "--unset", "remote.origin.uploadpack"});

  const PullResult pulled = pull_branch("main", clone);
  ASSERT_TRUE(pulled.has_value()) << debug_text(pulled.error());
  EXPECT_EQ(zem::testing::read_text_normalized(clone / "seed.txt"), "seed v2\n");
  EXPECT_EQ(zem::testing::read_text_normalized(clone / "local.txt"), "local\n");
  EXPECT_EQ(lock_files(clone / ".git"), std::vector<std::string>{});
  EXPECT_EQ(settings_store::load_sync_settings().consecutive_failures, 0U);
  const auto left = processes_left_behind_after(5s);
  EXPECT_TRUE(left.empty()) << zem::testing::describe(left);
}

// A caller killed while its git runs takes git with it (Linux: git's
// parent-death signal). This git waits for a ref lock that another holder
// keeps, with no process of its own, so only that signal can end it.
TEST_F(ProcessLeakTest, GitEndsWithItsKilledCaller) {
#if !ZEM_SPAWN_VFORK
  GTEST_SKIP() << "git outlives a killed caller on this system";
#endif
  const fs::path clone = make_clone();
  const std::string ref = "refs/heads/" + marker_;
  zem::testing::write_file(clone / ".git" / "refs" / "heads" / (marker_ + ".lock"), "");
  auto spawned =
      platform::Process::spawn(ZEM_DYING_CALLER,
                               {"run-git", "-C", utf8(clone), "-c",
                                "core.filesRefLockTimeout=60000", "update-ref", ref, "HEAD"},
                               platform::SpawnOptions{});
  ASSERT_TRUE(std::holds_alternative<platform::Process>(spawned));
  platform::Process& caller = std::get<platform::Process>(spawned);
  // git is the process with the marker in its command line that is not
  // the caller.
  const auto git_processes = [&] {
    auto found = processes_with_command_line(marker_);
    std::erase_if(found, [&](const auto& p) { return p.pid == static_cast<int>(caller.id()); });
    return found;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (git_processes().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(git_processes().empty()) << "git never started";

  caller.terminate(/*graceful=*/false);
  EXPECT_EQ(std::get<int>(caller.reap()), 128 + SIGKILL);
  const auto gone_by = std::chrono::steady_clock::now() + 1s;
  auto left = git_processes();
  while (!left.empty() && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(10ms);
    left = git_processes();
  }
  EXPECT_TRUE(left.empty()) << "a second after its caller: " << zem::testing::describe(left);
  for (const auto& process : left)
    platform::terminate_process_by_id(static_cast<std::uint32_t>(process.pid));
}

// A pull stopped while its rebase checks out origin's commit (a smudge
// filter that sleeps, with git holding the index lock): a local step is let
// finish, since git ended there can leave its locks and a half-written
// rebase behind. The rebase completes, its outcome is recorded and returned,
// and no process, lock or rebase directory is left.
TEST_F(ProcessLeakTest, PullStoppedDuringItsRebaseLetsTheRebaseFinish) {
  const zem::testing::HomeGuard home(temp_.path() / "home");
  const fs::path clone = make_clone();
  const fs::path seeder = temp_.path() / "seeder";
  zem::testing::commit_file(seeder, "seed.txt", "seed v2\n", "v2");
  zem::testing::git_ok(seeder, {"push", "-q", "origin", "main"});
  zem::testing::commit_file(clone, "local.dat", "local\n", "local");
  zem::testing::write_file(clone / ".git" / "info" / "attributes", "*.txt filter=slow\n");
  zem::testing::git_ok(clone, {"config", "filter.slow.clean", "cat"});
  zem::testing::git_ok(clone, {"config", "filter.slow.smudge", utf8(helper_) + " 2; cat"});

  std::stop_source source;
  std::atomic<bool> rebasing{false};
  sync::PullObserver observer;
  observer.step_started = [&rebasing](sync::PullStep step, std::chrono::seconds /*limit*/) {
    if (step == sync::PullStep::kRebase) rebasing = true;
  };
  auto pull = std::async(std::launch::async,
                         [&] { return pull_branch("main", clone, source.get_token(), observer); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (pull.wait_for(10ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    helper_seen_ = helper_seen_ || (rebasing && !processes_with_command_line(marker_).empty());
    if (helper_seen_) break;
  }
  const bool locked = fs::exists(clone / ".git" / "index.lock");
  source.request_stop();
  const PullResult result = pull.get();

  ASSERT_TRUE(result.has_value()) << debug_text(result.error());
  EXPECT_TRUE(locked) << "the rebase held no index lock while the filter ran";
  expect_no_helper_left();
  EXPECT_EQ(lock_files(clone / ".git"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(clone / ".git" / "rebase-merge"));
  EXPECT_EQ(zem::testing::read_text_normalized(clone / "seed.txt"), "seed v2\n");
  EXPECT_EQ(zem::testing::read_text_normalized(clone / "local.dat"), "local\n");
  // Recorded, as a success.
  EXPECT_TRUE(fs::exists(settings_store::settings_path()));
  const settings_store::SyncSettings record = settings_store::load_sync_settings();
  EXPECT_EQ(record.consecutive_failures, 0U);
  EXPECT_FALSE(record.last_failure_reason.has_value());
}

// The check itself: it must see a running child, an orphaned grandchild that
// left the process tree, and an ended child nobody reaped.
TEST(ProcessLeakCheck, SeesChildrenOrphansAndUnreapedChildren) {
  const std::optional<fs::path> sh = platform::find_program_on_path("sh");
  ASSERT_TRUE(sh);
  const auto pid_of = [](const platform::Process& process) {
    return static_cast<int>(process.id());
  };
  const auto listed = [](int pid) {
    for (const auto& process : processes_left_behind()) {
      if (process.pid == pid) return true;
    }
    return false;
  };

  platform::SpawnOptions discard;
  discard.output_mode = platform::OutputMode::kDiscard;
  auto child = platform::Process::spawn(*sh, {"-c", "exec sleep 30"}, discard);
  ASSERT_TRUE(std::holds_alternative<platform::Process>(child));
  platform::Process& sleeper = std::get<platform::Process>(child);
  EXPECT_TRUE(listed(pid_of(sleeper)));

  // The shell prints the id of a background sleep and ends: the sleep's
  // parent is gone, so only the inherited marker ties it to this test.
  auto parent = platform::Process::spawn(
      *sh, {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"}, platform::SpawnOptions{});
  ASSERT_TRUE(std::holds_alternative<platform::Process>(parent));
  auto output = std::get<platform::Process>(parent).collect_output();
  ASSERT_TRUE(std::holds_alternative<platform::CollectedOutput>(output));
  EXPECT_EQ(std::get<int>(std::get<platform::Process>(parent).reap()), 0);
  const int orphan = std::stoi(std::get<platform::CollectedOutput>(output).stdout_bytes);
  EXPECT_TRUE(listed(orphan)) << orphan;

  sleeper.terminate(/*graceful=*/false);
  (void)sleeper.reap();
  platform::terminate_process_by_id(static_cast<std::uint32_t>(orphan));
  EXPECT_EQ(processes_left_behind_after(5s).size(), 0U);

  const pid_t unreaped = ::fork();
  if (unreaped == 0) ::_exit(0);
  ASSERT_GT(unreaped, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(unreaped), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(zem::testing::reap_ended_children(), std::vector<int>{unreaped});
}

}  // namespace
}  // namespace zem::sync
