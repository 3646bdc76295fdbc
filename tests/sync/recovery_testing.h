// Fixtures of the recovery's tests: a repository with work on both sides and
// in the work tree, ways to slow a pull's steps down, the state file as a
// test reads it, and the check that nothing was lost.
#ifndef ZEM_TESTS_SYNC_RECOVERY_TESTING_H_
#define ZEM_TESTS_SYNC_RECOVERY_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/git_fixture_testing.h"
#include "common/os_testing.h"
#include "common/platform/platform.h"
#include "common/sync/recovery/pull_journal.h"
#include "common/sync/recovery/state_format.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"

namespace zem::sync::test_support {

namespace fs = std::filesystem;

// The state file of `work_tree`'s repository as JSON; an empty object when
// there is none.
inline nlohmann::json read_state(const fs::path& work_tree) {
  const std::optional<fs::path> file = internal::state_file_path(work_tree);
  if (!file) return nlohmann::json::object();
  return internal::state::read(*file);
}

// The main work tree's entry.
inline nlohmann::json work_tree_state(const fs::path& work_tree) {
  const nlohmann::json doc = read_state(work_tree);
  if (!doc.contains("work_trees") || !doc["work_trees"].contains(".")) {
    return nlohmann::json::object();
  }
  return doc["work_trees"]["."];
}

struct RecordedAction {
  std::string kind;
  std::string path;
  std::string detail;
};

// What the last pull of the main work tree wrote down that it removed or
// left alone.
inline std::vector<RecordedAction> recorded_actions(const fs::path& work_tree) {
  std::vector<RecordedAction> actions;
  const nlohmann::json entry = work_tree_state(work_tree);
  for (const nlohmann::json& a : entry.value("recovery", nlohmann::json::array())) {
    actions.push_back({a.value("kind", ""), a.value("path", ""), a.value("detail", "")});
  }
  return actions;
}

// git's lock files under `git_dir` (the pull's own lock is no "*.lock").
inline std::vector<std::string> git_locks_in(const fs::path& git_dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lock") {
      found.push_back(platform::path_to_utf8_lossy(it->path().lexically_relative(git_dir)));
    }
  }
  return found;
}

// Waits (at most a minute) until the state file says that `step` runs with
// its git started and `ready` says so of that git's id; the id, or nullopt
// when the pull ended first (`alive` false) or never got there.
inline std::optional<std::uint32_t> wait_for_step_git(
    const fs::path& work_tree, const std::string& step, const std::function<bool()>& alive,
    const std::function<bool(std::uint32_t)>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    const nlohmann::json entry = work_tree_state(work_tree);
    if (entry.contains("running")) {
      const nlohmann::json& steps = entry["running"].value("steps", nlohmann::json::array());
      if (!steps.empty() && steps.back().value("step", "") == step &&
          steps.back().contains("git")) {
        const auto pid = steps.back()["git"].value("pid", std::uint32_t{0});
        if (pid != 0 && ready(pid)) return pid;
      }
    }
    if (!alive()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// A seeded origin with two more commits, a work tree with a dozen local
// commits to replay on them, an uncommitted edit and an untracked file.
class RecoveryRepos {
 public:
  explicit RecoveryRepos(const fs::path& dir) {
    fs::create_directories(dir);
    dir_ = dir;
    repos_ = zem::testing::make_seeded_repos(dir);
    for (int i = 1; i <= 2; ++i) {
      const std::string file = "remote-" + std::to_string(i) + ".txt";
      repos_.push_from_seeder(file, "remote " + std::to_string(i) + "\n");
      remote_commits_.push_back(zem::testing::git_stdout(repos_.seeder, {"rev-parse", "HEAD"}));
    }
    for (int i = 1; i <= 12; ++i) {
      const std::string subject = "local " + std::to_string(i);
      zem::testing::commit_file(repos_.work, "local-" + std::to_string(i) + ".dat", subject + "\n",
                                subject);
      local_subjects_.push_back(subject);
    }
    zem::testing::write_file(repos_.work / "seed.txt", "edited\n");
    zem::testing::write_file(repos_.work / "untracked.dat", "untracked\n");
  }

  const fs::path& work() const { return repos_.work; }
  const std::string& branch() const { return repos_.branch; }

  // Every *.txt passes through a filter that takes a second each way: the
  // stash's clean of the edit and the rebase's checkout of origin's files
  // run while git holds its index lock.
  void slow_filter() const {
    zem::testing::write_file(repos_.work / ".git" / "info" / "attributes", "*.txt filter=slow\n");
    zem::testing::git_ok(repos_.work, {"config", "filter.slow.clean", "sleep 1; cat"});
    zem::testing::git_ok(repos_.work, {"config", "filter.slow.smudge", "sleep 1; cat"});
  }

  // origin's upload-pack waits three seconds before it serves; one whose
  // git was killed meanwhile then ends on the closed pipe.
  void slow_upload_pack(const fs::path& scripts) const {
    const fs::path script = scripts / "waiting-upload-pack";
    zem::testing::write_file(script, "#!/bin/sh\nsleep 3\nexec git upload-pack \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    zem::testing::git_ok(repos_.work,
                         {"config", "remote.origin.uploadpack", zem::testing::utf8(script)});
  }

  void unslow() const {
    std::error_code ec;
    fs::remove(repos_.work / ".git" / "info" / "attributes", ec);
    for (const char* key :
         {"filter.slow.clean", "filter.slow.smudge", "remote.origin.uploadpack"}) {
      (void)zem::testing::run_git(repos_.work, {"config", "--unset", key});
    }
  }

  // HEAD on its branch, every commit of both sides in its history, the edit
  // and the untracked file in the work tree or a stash entry, and nothing of
  // git's left behind.
  void expect_nothing_lost() const {
    const fs::path& work = repos_.work;
    EXPECT_EQ(zem::testing::git_stdout(work, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch());
    for (const std::string& commit : remote_commits_) {
      EXPECT_EQ(
          zem::testing::run_git(work, {"merge-base", "--is-ancestor", commit, "HEAD"}).exit_status,
          0)
          << "origin's " << commit << " is not in the history";
    }
    const std::string subjects = zem::testing::git_stdout(work, {"log", "--format=%s"});
    for (const std::string& subject : local_subjects_) {
      EXPECT_NE(subjects.find(subject + "\n"), std::string::npos) << subject << " is lost";
    }
    EXPECT_TRUE(kept("seed.txt", "edited", false)) << "the uncommitted edit is lost";
    EXPECT_TRUE(kept("untracked.dat", "untracked", true)) << "the untracked file is lost";
    EXPECT_EQ(git_locks_in(work / ".git"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(work / ".git" / "rebase-merge"));
    EXPECT_FALSE(fs::exists(work / ".git" / "rebase-apply"));
    std::error_code ec;
    for (fs::directory_iterator it(work / ".git" / "objects" / "pack", ec), end; !ec && it != end;
         it.increment(ec)) {
      EXPECT_NE(it->path().filename().string().substr(0, 4), "tmp_") << it->path();
    }
  }

 private:
  // `file` holds `text` in the work tree, or in a stash entry (its third
  // parent for an untracked file).
  bool kept(const std::string& file, const std::string& text, bool untracked) const {
    const fs::path& work = repos_.work;
    if (zem::testing::read_text_normalized(work / file) == text + "\n") return true;
    const std::string list = zem::testing::git_stdout(work, {"stash", "list", "--format=%H"});
    std::size_t begin = 0;
    while (begin < list.size()) {
      const std::size_t end = std::min(list.find('\n', begin), list.size());
      const std::string id = list.substr(begin, end - begin);
      const auto shown =
          zem::testing::run_git(work, {"show", id + (untracked ? "^3:" : ":") + file});
      if (shown.exit_status == 0 && shown.stdout_bytes == text + "\n") return true;
      begin = end + 1;
    }
    return false;
  }

  fs::path dir_;
  zem::testing::SeededRepos repos_;
  std::vector<std::string> remote_commits_;
  std::vector<std::string> local_subjects_;
};

// pull_child "pull-now" in a process of its own; killed and reaped at the
// latest when this object ends.
class PullProcess {
 public:
  PullProcess(const std::string& branch, const fs::path& work_tree) {
    const fs::path program = zem::testing::program_beside_this_one("pull_child");
    platform::SpawnOptions options;
    options.output_mode = platform::OutputMode::kDiscard;
    auto spawned = platform::Process::spawn(
        program, {"pull-now", branch, platform::path_to_utf8_lossy(work_tree)}, options);
    if (const auto* ec = std::get_if<std::error_code>(&spawned)) {
      throw zem::testing::FixtureFailure("cannot start pull_child: " + ec->message());
    }
    process_.emplace(std::move(std::get<platform::Process>(spawned)));
  }
  PullProcess(const PullProcess&) = delete;
  PullProcess& operator=(const PullProcess&) = delete;
  ~PullProcess() {
    if (process_ && !reaped_) {
      process_->terminate(/*graceful=*/false);
      (void)process_->reap();
    }
  }
  std::uint32_t pid() const { return process_->id(); }
  bool running() const { return !reaped_ && platform::process_identity(pid()).has_value(); }
  // As a crash: the process alone (SIGKILL; Windows TerminateProcess).
  void kill() const { process_->terminate(/*graceful=*/false); }
  int reap() {
    reaped_ = true;
    auto status = process_->reap();
    return std::holds_alternative<int>(status) ? std::get<int>(status) : -1;
  }

 private:
  std::optional<platform::Process> process_;
  bool reaped_ = false;
};

// The recovery's tests that kill pulls: serialised, with a home of their
// own, skipped without git.
class KilledPullTest : public SyncSettingsTest {
 protected:
  void SetUp() override {
    if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
  }
};

}  // namespace zem::sync::test_support

#endif  // ZEM_TESTS_SYNC_RECOVERY_TESTING_H_
