// pull_branch and the scenario executable against the shell running the same
// git commands, and what the pull's locks cost it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "common/platform/platform.h"
#include "common/sync/recovery/pull_journal.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/sync/pull.h"
#include "zem/sync/pull_summary.h"

namespace zem::bench {
namespace {

namespace fs = std::filesystem;
using zem::testing::git_ok;
using zem::testing::git_stdout;

const fs::path kShell = "/bin/sh";

// A remote one commit ahead of a clone whose branch has no upstream, as in
// the scenario, and the two commits' ids.
struct OneBehind {
  zem::testing::TempDir temp;
  fs::path remote = temp.path() / "fake-remote.git";
  fs::path seeder = temp.path() / "seeder";
  fs::path worktree = temp.path() / "worktree";
  std::string branch;
  std::string old_head;
  std::string new_head;

  OneBehind() {
    zem::testing::init_bare_repo(remote);
    zem::testing::clone_repo(remote, seeder);
    branch = zem::testing::current_branch(seeder);
    (void)zem::testing::commit_file(seeder, "seed.txt", "seed\n", "seed commit");
    git_ok(seeder, {"push", "origin", branch});
    zem::testing::clone_repo(remote, worktree);
    git_ok(worktree, {"branch", "--unset-upstream"});
    (void)zem::testing::commit_file(seeder, "seed.txt", "seed v2\n", "seed commit v2");
    git_ok(seeder, {"push", "origin", branch});
    old_head = git_stdout(worktree, {"rev-parse", "HEAD"});
    new_head = git_stdout(seeder, {"rev-parse", "HEAD"});
  }

  // Back to one commit behind, the remote-tracking branch included, so that
  // every fetch has a ref to update and every rebase a commit to take.
  void reset() const {
    git_ok(worktree, {"reset", "-q", "--hard", old_head});
    git_ok(worktree, {"update-ref", "refs/remotes/origin/" + branch, old_head});
  }

  void expect_pulled() const {
    if (git_stdout(worktree, {"rev-parse", "HEAD"}) != new_head) {
      throw std::runtime_error("the work tree did not reach the remote's commit");
    }
  }
};

void pull_one_behind(benchmark::State& state) {
  try {
    const OneBehind repos;
    // The pull records its outcome in settings.json under the home.
    const ScopedEnv home("ZEM_HOME", repos.temp.path().native());
    const std::string tree = repos.worktree.native();
    const std::vector<std::string> shell_args = {
        "-c",
        "git -C \"$1\" stash --include-untracked; "
        "git -C \"$1\" fetch origin \"$2\" && git -C \"$1\" rebase -X theirs \"origin/$2\"",
        "sh", tree, repos.branch};
    bool ran = false;
    run_paired(
        state, kRowPull,
        [&] {
          const sync::PullResult pulled = sync::pull_branch(repos.branch, repos.worktree);
          if (!pulled) {
            throw std::runtime_error("pull_branch failed: " + sync::debug_text(pulled.error()));
          }
        },
        [&] {
          const PlainResult result = plain_run(kShell, shell_args);
          if (result.exit_status != 0) {
            throw std::runtime_error("sh pull failed: " + result.stderr_bytes);
          }
        },
        [&] {
          if (ran) repos.expect_pulled();
          repos.reset();
          ran = true;
        });
  } catch (const std::exception& e) {
    fail(state, kRowPull, e.what());
  }
}

// What the summary's queries add: the same pull with PullObserver::finished
// (its counts and files asked of git after the rebase) against one without.
void pull_with_summary(benchmark::State& state) {
  try {
    const OneBehind repos;
    const ScopedEnv home("ZEM_HOME", repos.temp.path().native());
    std::optional<std::uint64_t> fetched;
    sync::PullObserver observer;
    observer.finished = [&fetched](const sync::PullSummary& s) { fetched = s.commits_fetched; };
    const auto pull = [&](const sync::PullObserver& with) {
      const sync::PullResult pulled =
          sync::pull_branch(repos.branch, repos.worktree, std::stop_token(), with);
      if (!pulled) {
        throw std::runtime_error("pull_branch failed: " + sync::debug_text(pulled.error()));
      }
    };
    bool ran = false;
    run_paired(
        state, kRowPullSummary,
        [&] {
          pull(observer);
          if (fetched != 1U) throw std::runtime_error("the summary did not count the commit");
        },
        [&] { pull(sync::PullObserver{}); },
        [&] {
          if (ran) repos.expect_pulled();
          repos.reset();
          fetched.reset();
          ran = true;
        });
  } catch (const std::exception& e) {
    fail(state, kRowPullSummary, e.what());
  }
}

// One uncontended round trip of a lock, as a pull makes it.
void take_and_release(const fs::path& lock_file) {
  auto taken = platform::FileLock::acquire(lock_file, std::chrono::milliseconds(0));
  if (!std::holds_alternative<platform::FileLock>(taken)) {
    throw std::runtime_error("cannot take " + lock_file.native());
  }
}

// What the locks add to a pull: zem-pull.lck around the whole pull and
// settings.json.lock around the record's update, each taken and released
// once, between runs of git as in a pull; paired with the pull itself, whose
// share they are.
void locks_of_a_pull(benchmark::State& state) {
  try {
    const OneBehind repos;
    const ScopedEnv home("ZEM_HOME", repos.temp.path().native());
    const std::optional<fs::path> pull_lock = sync::internal::pull_lock_path(repos.worktree);
    if (!pull_lock) throw std::runtime_error("the work tree has no pull lock");
    // The settings file and its lock file exist, as after any first pull.
    if (const std::error_code ec = settings_store::save_sync_settings({})) {
      throw std::runtime_error("cannot save the record: " + ec.message());
    }
    const fs::path settings_lock = settings_store::settings_lock_path();
    bool pulled = false;
    run_paired(
        state, kRowLocks,
        [&] {
          take_and_release(*pull_lock);
          take_and_release(settings_lock);
        },
        [&] {
          const sync::PullResult result = sync::pull_branch(repos.branch, repos.worktree);
          if (!result) {
            throw std::runtime_error("pull_branch failed: " + sync::debug_text(result.error()));
          }
          pulled = true;
        },
        [&] {
          if (pulled) repos.expect_pulled();
          pulled = false;
          repos.reset();
        });
  } catch (const std::exception& e) {
    fail(state, kRowLocks, e.what());
  }
}

// What the recovery adds to a pull with nothing to heal: the state file read
// at the start, the holder and each step's entry (with the look for git's
// leftovers) written before its git, git's identity after its start, and the
// outcome at the end; paired with the pull itself, whose share it is.
void recovery_of_a_pull(benchmark::State& state) {
  try {
    const OneBehind repos;
    const ScopedEnv home("ZEM_HOME", repos.temp.path().native());
    const std::optional<platform::ProcessIdentity> me = platform::current_process_identity();
    if (!me) throw std::runtime_error("no identity of this process");
    bool pulled = false;
    run_paired(
        state, kRowRecovery,
        [&] {
          sync::internal::PullJournal journal(repos.worktree, repos.branch, /*lock_held=*/true);
          if (!journal.begin(std::stop_token())) throw std::runtime_error("nothing to heal here");
          for (const char* step : {"stash", "fetch", "rebase"}) {
            const sync::internal::GitRunHooks hooks = journal.before_step(step);
            // As the runner calls them, this process standing in for git.
            hooks.started(me->pid);
            hooks.ended(false);
            journal.after_step();
          }
          journal.finish(sync::PullResult(Ok{}), std::nullopt);
        },
        [&] {
          const sync::PullResult result = sync::pull_branch(repos.branch, repos.worktree);
          if (!result) {
            throw std::runtime_error("pull_branch failed: " + sync::debug_text(result.error()));
          }
          pulled = true;
        },
        [&] {
          if (pulled) repos.expect_pulled();
          pulled = false;
          repos.reset();
        });
  } catch (const std::exception& e) {
    fail(state, kRowRecovery, e.what());
  }
}

// The record's update under the settings lock against the load and save
// that the pull made before there was a lock (the save now takes the lock
// too), on the settings file that a pull leaves.
void record_update(benchmark::State& state) {
  try {
    const zem::testing::TempDir temp;
    const ScopedEnv home("ZEM_HOME", temp.path().native());
    settings_store::SyncSettings record;
    record.last_failure_reason = "nonzero: fatal: could not read from remote repository";
    if (const std::error_code ec = settings_store::save_sync_settings(record)) {
      throw std::runtime_error("cannot save the record: " + ec.message());
    }
    const auto check = [](const std::error_code& ec) {
      if (ec) throw std::runtime_error("the record's save failed: " + ec.message());
    };
    run_paired(
        state, kRowRecordUpdate,
        [&] {
          check(settings_store::update_sync_settings(
              [](settings_store::SyncSettings& r) { ++r.consecutive_failures; }));
        },
        [&] {
          settings_store::SyncSettings r = settings_store::load_sync_settings();
          ++r.consecutive_failures;
          check(settings_store::save_sync_settings(r));
        });
  } catch (const std::exception& e) {
    fail(state, kRowRecordUpdate, e.what());
  }
}

void scenario_process(benchmark::State& state) {
  const fs::path exe = setup().scenario_exe;
  if (exe.empty()) {
    fail(state, kRowScenario, "this build has no scenario executable");
    return;
  }
  const fs::path script = setup().scenario_script;
  run_paired(
      state, kRowScenario,
      [&] {
        const PlainResult result = plain_run(exe, {});
        if (result.exit_status != 0 ||
            result.stdout_bytes.find("[  PASSED  ] 1 test") == std::string::npos) {
          throw std::runtime_error("the scenario executable failed:\n" + result.stdout_bytes +
                                   result.stderr_bytes);
        }
      },
      [&] {
        const PlainResult result = plain_run(kShell, {script.native()});
        if (result.exit_status != 0) {
          throw std::runtime_error("the scenario script failed:\n" + result.stderr_bytes);
        }
      });
}

}  // namespace

void register_pull_benchmarks() {
  const bool quick = setup().quick;
  benchmark::RegisterBenchmark("pull/one_commit_behind_vs_sh", pull_one_behind)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(quick ? 4 : 20)
      ->Repetitions(quick ? 2 : 7);
  benchmark::RegisterBenchmark("pull/with_summary_vs_without", pull_with_summary)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(quick ? 4 : 20)
      ->Repetitions(quick ? 2 : 7);
  benchmark::RegisterBenchmark("pull/locks_vs_pull", locks_of_a_pull)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(quick ? 4 : 40)
      ->Repetitions(quick ? 2 : 7);
  benchmark::RegisterBenchmark("pull/recovery_vs_pull", recovery_of_a_pull)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(quick ? 4 : 40)
      ->Repetitions(quick ? 2 : 7);
  benchmark::RegisterBenchmark("pull/record_update_vs_load_and_save", record_update)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(quick ? 4 : 60)
      ->Repetitions(quick ? 2 : 7);
  benchmark::RegisterBenchmark("scenario/process_vs_sh_script", scenario_process)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(quick ? 2 : 10)
      ->Repetitions(quick ? 1 : 5);
}

}  // namespace zem::bench
