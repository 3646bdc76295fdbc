// FileLock on every operating system: between threads, between processes
// (lock_holder.cpp), and how a wait ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/os.h"
#include "common/platform/platform.h"
#include "platform/platform_testing.h"

#ifndef ZEM_LOCK_HOLDER
#error "ZEM_LOCK_HOLDER must name the lock_holder executable"
#endif

namespace zem::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// The lock, failing the test when it is not had.
FileLock take(const fs::path& path, std::chrono::milliseconds max_wait = 10s) {
  auto result = FileLock::acquire(path, max_wait);
  if (auto* failure = std::get_if<LockFailure>(&result)) {
    ADD_FAILURE() << "no lock: kind " << static_cast<int>(failure->kind) << ", "
                  << failure->error.message();
    return {};
  }
  return std::get<FileLock>(std::move(result));
}

// What kept the lock from being taken; kUnavailable with "taken" when it was.
LockFailure failure_of(std::variant<FileLock, LockFailure> result) {
  if (auto* failure = std::get_if<LockFailure>(&result)) return *failure;
  return {LockFailure::Kind::kUnavailable, std::make_error_code(std::errc::already_connected)};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(FileLock, MakesTheFileAndLeavesItsBytes) {
  const ScratchDir dir;
  const fs::path made = dir.path() / "new.lock";
  {
    FileLock lock = take(made);
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(fs::is_regular_file(made));
  }
  EXPECT_TRUE(fs::is_regular_file(made)) << "a released lock file stays";

  const fs::path kept = dir.path() / "old.lock";
  write_file(kept, "some bytes");
  {
    FileLock lock = take(kept);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(read_file(kept), "some bytes");
  }
  EXPECT_EQ(read_file(kept), "some bytes");
}

TEST(FileLock, ReleaseAndMove) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "a.lock";
  FileLock first = take(path);
  FileLock second = std::move(first);
  EXPECT_FALSE(first.held());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(second.held());
  EXPECT_EQ(failure_of(FileLock::acquire(path, 0ms)).kind, LockFailure::Kind::kTimedOut);
  second.release();
  EXPECT_FALSE(second.held());
  second.release();  // a second release does nothing
  FileLock again = take(path, 0ms);
  EXPECT_TRUE(again.held());
  // Assigning over a held lock releases it.
  again = FileLock();
  EXPECT_TRUE(take(path, 0ms).held());
}

TEST(FileLock, ThreadsTakeTurns) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "turns.lock";
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int count = 0;  // guarded by the lock alone
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        FileLock lock = take(path, 30s);
        if (!lock.held()) return;
        if (inside.fetch_add(1) != 0) ++overlaps;
        const int seen = count;
        std::this_thread::yield();
        count = seen + 1;
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(count, kThreads * kRounds);
}

TEST(FileLock, AWaiterGetsTheLockWhenItIsReleased) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "wait.lock";
  FileLock held = take(path);
  std::atomic<bool> released{false};
  std::atomic<bool> taken_early{false};
  double waited = 0;
  std::thread waiter([&] {
    const Clock::time_point start = Clock::now();
    FileLock lock = take(path, 30s);
    waited = seconds_since(start);
    if (!released) taken_early = true;
  });
  std::this_thread::sleep_for(200ms);
  released = true;
  held.release();
  waiter.join();
  EXPECT_FALSE(taken_early);
  EXPECT_GE(waited, 0.15);
  // Ends soon after the release (woken by it, or at the next poll within
  // 50 ms); the bound only catches a wait that missed it.
  EXPECT_LT(waited, 5.0);
}

TEST(FileLock, AWaitEndsAfterMaxWait) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "busy.lock";
  const FileLock held = take(path);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(failure_of(FileLock::acquire(path, 0ms)).kind, LockFailure::Kind::kTimedOut);
  EXPECT_LT(seconds_since(start), 1.0) << "no wait means one attempt";
  start = Clock::now();
  EXPECT_EQ(failure_of(FileLock::acquire(path, 300ms)).kind, LockFailure::Kind::kTimedOut);
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 0.29);
  EXPECT_LT(waited, 5.0);
  EXPECT_TRUE(held.held());
}

TEST(FileLock, AStopEndsTheWaitPromptly) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "stop.lock";
  std::stop_source stop;
  stop.request_stop();
  // Requested before: no attempt, even on a free lock.
  EXPECT_EQ(failure_of(FileLock::acquire(path, 10s, stop.get_token())).kind,
            LockFailure::Kind::kStopped);

  const FileLock held = take(path);
  for (const auto max_wait :
       {std::chrono::milliseconds(60'000), std::chrono::milliseconds::max()}) {
    std::stop_source later;
    Clock::time_point requested{};
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      requested = Clock::now();
      later.request_stop();
    });
    const Clock::time_point start = Clock::now();
    const LockFailure failure = failure_of(FileLock::acquire(path, max_wait, later.get_token()));
    const Clock::time_point ended = Clock::now();
    stopper.join();
    EXPECT_EQ(failure.kind, LockFailure::Kind::kStopped);
    EXPECT_GE(seconds_since(start), 0.25);
    // Within 50 ms; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::duration<double>(ended - requested).count(), 0.5);
  }
}

TEST(FileLock, NoLockToBeHad) {
  const ScratchDir dir;
  // In a directory that does not exist, and on a directory.
  for (const fs::path& path : {dir.path() / "missing" / "x.lock", dir.path()}) {
    SCOPED_TRACE(path_to_utf8_lossy(path));
    const Clock::time_point start = Clock::now();
    const LockFailure failure = failure_of(FileLock::acquire(path, 10s));
    EXPECT_EQ(failure.kind, LockFailure::Kind::kUnavailable);
    EXPECT_TRUE(failure.error) << "the error says why";
    EXPECT_LT(seconds_since(start), 1.0) << "not waited for";
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// ---------------------------------------------------------------------------
// Another process

// The lock holder started on `lock`, holding it for `hold` once taken.
Process start_holder(const fs::path& lock, const fs::path& ready, std::chrono::milliseconds hold,
                     std::chrono::milliseconds wait = 30s) {
  auto spawned = Process::spawn(fs::path(ZEM_LOCK_HOLDER),
                                {path_to_utf8_lossy(lock), path_to_utf8_lossy(ready),
                                 std::to_string(hold.count()), std::to_string(wait.count())},
                                SpawnOptions{StdinMode::kNullDevice, OutputMode::kDiscard});
  if (auto* error = std::get_if<std::error_code>(&spawned)) {
    throw std::runtime_error("cannot start lock_holder: " + error->message());
  }
  return std::get<Process>(std::move(spawned));
}

TEST(FileLock, AnotherProcessHoldsIt) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "shared.lock";
  const fs::path ready = dir.path() / "ready";
  Process holder = start_holder(path, ready, 60s);
  ASSERT_TRUE(zem::testing::appears_within(ready, 20s)) << "the holder did not take the lock";
  EXPECT_EQ(failure_of(FileLock::acquire(path, 200ms)).kind, LockFailure::Kind::kTimedOut);

  // Killed while it holds the lock: the system releases it with the process.
  holder.terminate(false);
  EXPECT_NE(test::reap(holder), 0);
  const Clock::time_point start = Clock::now();
  FileLock lock = take(path, 0ms);
  EXPECT_TRUE(lock.held()) << "the lock outlived its holder";
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_TRUE(fs::exists(path));
}

// A process is known by its id and when it started: the identity holds while
// it runs, and not once it has ended (even before it is reaped) or for a
// start time that is not its own.
TEST(ProcessIdentity, HoldsWhileTheProcessRuns) {
  const std::optional<ProcessIdentity> me = current_process_identity();
  ASSERT_TRUE(me);
  EXPECT_TRUE(is_running(*me));
  EXPECT_EQ(process_identity(me->pid), me);

  const ScratchDir dir;
  const fs::path ready = dir.path() / "ready";
  Process holder = start_holder(dir.path() / "identity.lock", ready, 60s);
  ASSERT_TRUE(zem::testing::appears_within(ready, 20s));
  const std::optional<ProcessIdentity> child = process_identity(holder.id());
  ASSERT_TRUE(child);
  EXPECT_TRUE(is_running(*child));
  ProcessIdentity other = *child;
  other.start_time += 1;
  EXPECT_FALSE(is_running(other)) << "an id reused by a later process";
  holder.terminate(false);
  ASSERT_FALSE(holder.wait_for_exit());
  EXPECT_FALSE(is_running(*child)) << "ended, though not reaped";
  EXPECT_FALSE(process_identity(holder.id()));
  (void)test::reap(holder);
  EXPECT_FALSE(is_running(*child));
}

TEST(RemoveFileUnshared, RemovesAClosedFileAndTellsAMissingOne) {
  const ScratchDir dir;
  const fs::path file = dir.path() / "index.lock";
  std::ofstream(file) << "";
  EXPECT_FALSE(remove_file_unshared(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(remove_file_unshared(file), std::errc::no_such_file_or_directory);
}

TEST(FileLock, ProcessesTakeTurns) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "turns.lock";
  {
    // While this process holds it, the other waits, then gives up.
    const FileLock held = take(path);
    Process waiter = start_holder(path, dir.path() / "never", 0ms, 300ms);
    EXPECT_EQ(test::reap(waiter), 2);
    EXPECT_FALSE(fs::exists(dir.path() / "never"));
  }
  // A holder that ends by itself: the waiter here gets the lock after it.
  const fs::path ready = dir.path() / "ready";
  Process holder = start_holder(path, ready, 500ms);
  ASSERT_TRUE(zem::testing::appears_within(ready, 20s));
  FileLock lock = take(path, 30s);
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(test::reap(holder), 0);
}

// ---------------------------------------------------------------------------
// Temporary files of replace_file_atomically() whose writer is gone

TEST(RemoveAbandonedTempFiles, RemovesOnlyThoseOfProcessesThatNoLongerRun) {
  const ScratchDir dir;
  const fs::path file = dir.path() / "settings.json";
  write_file(file, "{}");
  // A process that ran and ended: its id names no running process now.
  Process ended = start_holder(dir.path() / "x.lock", dir.path() / "x.ready", 0ms);
  const std::uint32_t gone = ended.id();
  const std::uint64_t gone_start = 123456;
  EXPECT_TRUE(os::process_runs(gone, 0)) << "it runs until it is reaped";
  (void)test::reap(ended);
  EXPECT_FALSE(os::process_runs(gone, 0));
  const std::uint32_t self = os::current_process_id();
  const std::uint64_t self_start = os::current_process_start();
  EXPECT_TRUE(os::process_runs(self, self_start));
  const auto hex = [](std::uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(n));
    return std::string(text);
  };
  const std::string prefix = "settings.json.tmp-";
  const std::vector<std::string> abandoned = {
      prefix + std::to_string(gone) + "-" + hex(gone_start) + "-0-1a2b",
      // The earlier form, without the start.
      prefix + std::to_string(gone) + "-3-1a2b",
  };
  std::vector<std::string> kept = {
      prefix + std::to_string(self) + "-" + hex(self_start) + "-0-1a2b",
      prefix + std::to_string(self) + "-7-1a2b",
      // Not of this form, or of another file.
      prefix + std::to_string(gone),
      prefix + std::to_string(gone) + "-x-0-1",
      prefix + "-1-2-3",
      "settings.json.bad.tmp-" + std::to_string(gone) + "-1-0-1",
      "other.json.tmp-" + std::to_string(gone) + "-1-0-1",
      "settings.json",
  };
  std::vector<std::string> removed = abandoned;
  if (self_start != 0) {
    // This process's id with another start: a process that had the id
    // before, whose file is abandoned.
    removed.push_back(prefix + std::to_string(self) + "-" + hex(self_start + 1) + "-0-1a2b");
  }
  for (const std::vector<std::string>* names : {&removed, &kept}) {
    for (const std::string& name : *names) {
      if (name != "settings.json") write_file(dir.path() / name, "{\"partial");
    }
  }
  // A directory of such a name is no file of a save.
  const std::string directory = prefix + std::to_string(gone) + "-1-0-2";
  fs::create_directory(dir.path() / directory);
  kept.push_back(directory);

  remove_abandoned_temp_files(file);
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"x.lock", "x.ready"});
  // The holder's ready file may be missing when it ended before writing it.
  std::set<std::string> found = zem::testing::entries(dir.path());
  found.insert("x.ready");
  EXPECT_EQ(found, expected);
  EXPECT_EQ(read_file(file), "{}");
}

}  // namespace
}  // namespace zem::platform
