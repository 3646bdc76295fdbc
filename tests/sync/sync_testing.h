// Fixtures of the sync engine's tests, and a stand-in "git" that records
// how it was run.
#ifndef ZEM_TESTS_SYNC_SYNC_TESTING_H_
#define ZEM_TESTS_SYNC_SYNC_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/printers_testing.h"
#include "common/sync_fixtures.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/sync/pull.h"

namespace zem::sync::test_support {

namespace fs = std::filesystem;

// A POSIX shell script "git" in `dir` that appends each of its arguments,
// one per line, to `log`, and fails.
inline fs::path write_fake_git(const fs::path& dir, const fs::path& log) {
  fs::create_directories(dir);
  const fs::path script = dir / "git";
  zem::testing::write_file(script,
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\nexit 1\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return script;
}

// What git leaves in a git directory while it works, and after a crash:
// its lock files (index.lock, HEAD.lock, ref locks, ...) and the state of a
// rebase. The pull's own lock file stays for good, by design, and is not
// among them.
inline std::vector<std::string> git_work_left_in(const fs::path& git_dir) {
  std::vector<std::string> found;
  for (const char* rebase : {"rebase-merge", "rebase-apply"}) {
    if (fs::exists(git_dir / rebase)) found.push_back(rebase);
  }
  for (const auto& entry : fs::recursive_directory_iterator(git_dir)) {
    if (entry.path().filename() == "zem-pull.lck") continue;
    if (entry.path().extension() == ".lock") {
      found.push_back(platform::path_to_utf8_lossy(entry.path().lexically_relative(git_dir)));
    }
  }
  return found;
}

// What the observer hears of a pull: its steps in order, the lock's wait
// only while another holder has the lock, and the record's save.
class ObservedPull {
 public:
  ObservedPull() {
    observer_.step_started = [this](PullStep step, std::chrono::seconds limit) {
      const std::lock_guard<std::mutex> lock(mutex_);
      steps_.push_back(step);
      limits_.push_back(limit);
      changed_.notify_all();
    };
    observer_.recorded = [this](std::error_code saved) {
      const std::lock_guard<std::mutex> lock(mutex_);
      saves_.push_back(saved);
    };
  }
  const PullObserver& observer() const { return observer_; }

  // Whether `step` began within `limit`.
  bool began_within(PullStep step, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::find(steps_.begin(), steps_.end(), step) != steps_.end(); });
  }
  std::vector<PullStep> steps() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }
  std::vector<std::chrono::seconds> limits() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
  }
  std::vector<std::error_code> saves() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return saves_;
  }

 private:
  PullObserver observer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PullStep> steps_;
  std::vector<std::chrono::seconds> limits_;
  std::vector<std::error_code> saves_;
};

// Every test that records or loads settings, or changes PATH: serialised,
// with the product home in a fresh temporary directory.
class SyncSettingsTest : public ::testing::Test {
 protected:
  fs::path home() const { return temp_.path() / "home"; }
  fs::path settings_file() const { return home() / "settings.json"; }
  static settings_store::SyncSettings stored() { return settings_store::load_sync_settings(); }
  static void store(const settings_store::SyncSettings& record) {
    const std::error_code ec = settings_store::save_sync_settings(record);
    if (ec) throw zem::testing::FixtureFailure("cannot save the sync record: " + ec.message());
  }

  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::TempDir temp_;
  zem::testing::HomeGuard home_guard_{temp_.path() / "home"};
};

// The same with real repositories: a bare "origin", a seeder clone that has
// pushed one commit ("seed.txt"), and a work clone of that commit.
class SyncRepoTest : public SyncSettingsTest {
 protected:
  void SetUp() override {
    if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
    repos_ = zem::testing::make_seeded_repos(temp_.path());
    remote_ = repos_.remote;
    seeder_ = repos_.seeder;
    work_ = repos_.work;
    branch_ = repos_.branch;
  }

  // Commits a change in the seeder and pushes it to origin.
  void push_from_seeder(const std::string& file, const std::string& contents) {
    repos_.push_from_seeder(file, contents);
  }

  zem::testing::SeededRepos repos_;
  fs::path remote_;
  fs::path seeder_;
  fs::path work_;
  std::string branch_;
};

}  // namespace zem::sync::test_support

#endif  // ZEM_TESTS_SYNC_SYNC_TESTING_H_
