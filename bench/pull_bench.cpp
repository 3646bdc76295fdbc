// pull_branch and the scenario executable against the shell running the same
// git commands.
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "common/sync/pull.h"
#include "common/sync_fixtures.h"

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
  benchmark::RegisterBenchmark("scenario/process_vs_sh_script", scenario_process)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(quick ? 2 : 10)
      ->Repetitions(quick ? 1 : 5);
}

}  // namespace zem::bench
