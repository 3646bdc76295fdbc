#include "zem/sync/pull.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync/git_files.h"
#include "common/sync/pull_internal.h"
#include "common/sync/recovery/index_repair.h"
#include "common/sync/recovery/lock_wait.h"
#include "common/sync/recovery/pull_journal.h"
#include "common/sync/recovery/rebase_repair.h"
#include "common/sync/recovery/unborn_branch.h"
#include "common/sync/repository_lock.h"
#include "common/sync/summary_collector.h"
#include "common/sync/work_tree_git.h"
#include "zem/sync/failure_record.h"
#include "zem/sync/git_runner.h"
#include "zem/sync/rebase_recovery.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kStepTimeLimit{30};
// Beyond the steps' own limits: git's grace after each one (about two
// seconds) and the record's update under the settings lock.
constexpr std::chrono::seconds kLockWaitMargin{20};

PullResult cancelled() { return Err{PullError(GitError(Cancelled{}))}; }

bool is_forbidden_char(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return true;
  switch (c) {
    case ' ':
    case '~':
    case '^':
    case ':':
    case '?':
    case '*':
    case '[':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool is_valid_component(std::string_view component) noexcept {
  constexpr std::string_view kLockSuffix = ".lock";
  if (component.empty() || component.front() == '.') return false;
  return !(component.size() >= kLockSuffix.size() &&
           component.substr(component.size() - kLockSuffix.size()) == kLockSuffix);
}

}  // namespace

bool is_valid_branch_name(std::string_view branch) noexcept {
  // A leading '-' would be read as an option, a leading '+' would add a
  // second forced mapping to the fetch's refspec; "HEAD" is refused by git as
  // a branch; "@" alone is git's shorthand for HEAD, so "origin/@" would not
  // name the remote branch.
  if (branch.empty() || branch.front() == '-' || branch.front() == '+' || branch.back() == '.' ||
      branch == "HEAD" || branch == "@") {
    return false;
  }
  for (std::size_t i = 0; i < branch.size(); ++i) {
    const char c = branch[i];
    if (is_forbidden_char(c)) return false;
    if (i + 1 < branch.size()) {
      const char next = branch[i + 1];
      if ((c == '.' && next == '.') || (c == '@' && next == '{')) return false;
    }
  }
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = branch.find('/', begin);
    if (!is_valid_component(branch.substr(begin, slash - begin))) return false;
    if (slash == std::string_view::npos) return true;
    begin = slash + 1;
  }
}

std::string debug_text(const PullError& error) {
  if (const auto* git_error = std::get_if<GitError>(&error)) return debug_text(*git_error);
  if (const auto* busy = std::get_if<PullInProgress>(&error)) {
    return "PullInProgress(" + quote_escaped(platform::path_to_utf8_lossy(busy->lock_file)) + ")";
  }
  if (const auto* blocked = std::get_if<RecoveryBlocked>(&error)) {
    return "RecoveryBlocked(" + quote_escaped(platform::path_to_utf8_lossy(blocked->path)) + ")";
  }
  if (const auto* invalid = std::get_if<InvalidWorkTree>(&error)) {
    return "InvalidWorkTree(" + platform::quote_path(invalid->path) + ")";
  }
  if (const auto* none = std::get_if<NoCurrentBranch>(&error)) {
    const char* reason =
        none->reason == NoCurrentBranch::Reason::kDetachedHead ? "DetachedHead" : "NotARepository";
    return std::string("NoCurrentBranch(") + reason + ", " +
           quote_escaped(platform::path_to_utf8_lossy(none->work_tree)) + ")";
  }
  const auto& invalid = std::get<InvalidBranchName>(error);
  return "InvalidBranchName(" + quote_escaped(mask_url_credentials(invalid.branch)) + ")";
}

std::string_view to_text(PullStep step) noexcept {
  switch (step) {
    case PullStep::kWaitForLock:
      return "waiting for another pull";
    case PullStep::kAbortRebase:
      return "abort of an interrupted rebase";
    case PullStep::kStash:
      return "stash";
    case PullStep::kFetch:
      return "fetch from origin";
    case PullStep::kRebase:
      return "rebase";
  }
  return "pull";
}

std::chrono::seconds step_time_limit(PullStep step) noexcept {
  switch (step) {
    case PullStep::kWaitForLock:
      // What one pull can take: each step to its limit, git's grace after
      // each, the record's update, and the queries for its summary.
      return kAbortTimeLimit + 3 * kStepTimeLimit + kLockWaitMargin +
             internal::kMaxSummaryQueries * internal::kSummaryQueryTimeLimit;
    case PullStep::kAbortRebase:
      return kAbortTimeLimit;
    case PullStep::kStash:
    case PullStep::kFetch:
    case PullStep::kRebase:
      return kStepTimeLimit;
  }
  return kStepTimeLimit;
}

PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree) {
  return pull_branch(branch, work_tree, std::stop_token(), PullObserver{});
}

PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree,
                       std::stop_token stop) {
  return pull_branch(branch, work_tree, std::move(stop), PullObserver{});
}

PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree,
                       std::stop_token stop, const PullObserver& observer) {
  return internal::pull_branch_waiting(branch, work_tree, std::move(stop), observer,
                                       step_time_limit(PullStep::kWaitForLock));
}

namespace {

// The pull's steps, from the recovery to the recorded outcome; the caller
// holds the pull lock.
// Each git of a step is written down in the state file as it starts and
// ends, so that the next pull can tell what a killed one left.
class JournaledStep {
 public:
  JournaledStep(internal::PullJournal& journal, const internal::WorkTreeGit& git, const char* name)
      : journal_(journal), hooks_(journal.before_step(name)), git_(git.with_hooks(&hooks_)) {}
  JournaledStep(const JournaledStep&) = delete;
  JournaledStep& operator=(const JournaledStep&) = delete;
  ~JournaledStep() { journal_.after_step(); }
  const internal::WorkTreeGit& git() const noexcept { return git_; }

 private:
  internal::PullJournal& journal_;
  internal::GitRunHooks hooks_;
  internal::WorkTreeGit git_;
};

// The pull's steps, from the recovery to the recorded outcome; the caller
// holds the pull lock. The local steps (the recovery, the stash, the rebase)
// run to their end on a stop: a git ended there can leave the repository
// half changed.
PullResult run_steps(const std::string& branch, const internal::WorkTreeGit& git,
                     const std::stop_token& stop, const PullObserver& observer,
                     internal::SummaryCollector& collector, internal::PullJournal& journal) {
  const std::filesystem::path& work_tree = git.work_tree();
  const auto started = [&observer, &collector](PullStep step) {
    collector.step_started(step);
    if (observer.step_started) observer.step_started(step, step_time_limit(step));
  };
  // What the repair and the steps changed to heal the repository.
  std::vector<RecoveryAction> recovered;
  const auto note_recovered = [&journal, &recovered] {
    for (RecoveryAction& action : recovered) journal.add_action(std::move(action));
    recovered.clear();
  };

  // ---- Recovery: an interrupted rebase ends (the work saved first) ----
  {
    // The branch and commit an earlier pull wrote down before its rebase,
    // for a rebase directory that git left half written.
    // The state file is read again only where a rebase is there to end.
    std::optional<internal::RebaseStart> start = journal.dead_pull_rebase_start();
    if (!start && recovery::find_rebase_marker(work_tree)) {
      start = internal::recorded_rebase_start(work_tree);
    }
    internal::GitRunHooks hooks;
    bool began = false;
    auto ended =
        recovery::recover_interrupted_rebase(git.with_hooks(&hooks), start, std::stop_token(), [&] {
          started(PullStep::kAbortRebase);
          hooks = journal.before_step("abort");
          began = true;
        });
    if (began) journal.after_step();
    if (!ended) return Err{std::move(ended).error()};
    // A lost count is harmless: it is only bookkeeping.
    if (ended.value().end != recovery::RebaseEnd::kNone) (void)bump_recovered_aborts(stop);
    recovered = std::move(ended.value().actions);
    note_recovered();
  }
  // ---- end of the recovery ----
  collector.recovery_done(false);

  if (stop.stop_requested()) return cancelled();
  started(PullStep::kStash);
  collector.before_stash();
  GitResult stashed = [&] {
    const JournaledStep step(journal, git, "stash");
    // Leaves the work tree clean for the rebase; when it fails, the rebase
    // says so itself. A damaged index, as git reports it, is rebuilt and
    // the step run again.
    return recovery::run_healing_index(step.git(), {"stash", "--include-untracked"},
                                       step_time_limit(PullStep::kStash), std::stop_token(),
                                       recovered);
  }();
  note_recovered();
  collector.after_stash(stashed);
  if (stop.stop_requested()) return cancelled();

  // The remote branch and its remote-tracking branch are both named, so
  // neither upstream tracking nor the configured fetch refspecs are needed:
  // a "remote.origin.fetch" that does not cover the branch (a single-branch
  // clone, "remote set-branches") would otherwise leave "origin/<branch>"
  // stale and the rebase would succeed without bringing anything. Forced,
  // like git's default refspec, so a rewritten remote branch still arrives.
  std::string tracking = "refs/remotes/origin/";
  tracking += branch;
  std::string refspec = "+refs/heads/";
  refspec += branch;
  refspec += ':';
  refspec += tracking;
  started(PullStep::kFetch);
  GitResult fetched = [&] {
    const JournaledStep step(journal, git, "fetch");
    return step.git().run({"fetch", "origin", std::move(refspec)},
                          step_time_limit(PullStep::kFetch), stop);
  }();
  if (!fetched) return Err{PullError(std::move(fetched).error())};

  // The full ref that the fetch wrote: "origin/<branch>" would name a tag
  // or a local branch of that name first.
  if (stop.stop_requested()) return cancelled();
  started(PullStep::kRebase);
  // A branch with no commit yet has nothing to rebase: origin's branch is
  // brought in under the files already there.
  const std::optional<std::string> unborn = recovery::unborn_branch(work_tree);
  GitResult rebased = [&] {
    const JournaledStep step(journal, git, "rebase");
    return unborn
               ? recovery::bring_into_unborn(step.git(), *unborn, tracking,
                                             step_time_limit(PullStep::kRebase), std::stop_token())
               : recovery::run_healing_index(step.git(), {"rebase", "-X", "theirs", tracking},
                                             step_time_limit(PullStep::kRebase), std::stop_token(),
                                             recovered);
  }();
  note_recovered();
  // A stop during the rebase let it finish: its outcome is recorded (a stop
  // ends only a wait for the settings lock).
  const std::error_code saved = record_pull_outcome(rebased, stop);
  if (observer.recorded) observer.recorded(saved);
  if (!rebased) return Err{PullError(std::move(rebased).error())};
  return Ok{};
}

// Takes the pull lock, tells the branch when none was given, and runs the
// steps; `branch_told` stays false when no branch could be told.
PullResult run_locked(std::optional<std::string_view> branch, const internal::WorkTreeGit& git,
                      const std::stop_token& stop, const PullObserver& observer,
                      std::chrono::milliseconds lock_wait, internal::SummaryCollector& collector,
                      bool& branch_told) {
  const std::filesystem::path& work_tree = git.work_tree();
  // Held from before the recovery until the outcome is stored: a second pull
  // would otherwise abort this one's rebase, stash the same changes, or race
  // it for git's own locks.
  platform::FileLock lock;
  if (const std::optional<fs::path> lock_file = internal::pull_lock_path(work_tree)) {
    const std::optional<fs::path> state_file = internal::state_file_path(work_tree);
    auto taken = internal::take_pull_lock(
        *lock_file, state_file.value_or(fs::path()), lock_wait, stop,
        [&observer, &collector, lock_wait] {
          collector.step_started(PullStep::kWaitForLock);
          if (observer.step_started) {
            observer.step_started(PullStep::kWaitForLock,
                                  std::chrono::ceil<std::chrono::seconds>(lock_wait));
          }
        });
    if (auto* held = std::get_if<platform::FileLock>(&taken)) {
      lock = std::move(*held);
    } else if (auto* failed = std::get_if<PullError>(&taken)) {
      PullResult result = Err{std::move(*failed)};
      const bool waited = std::holds_alternative<PullInProgress>(result.error()) ||
                          std::holds_alternative<GitError>(result.error());
      internal::record_unlocked_outcome(
          work_tree, result, waited ? std::optional(PullStep::kWaitForLock) : std::nullopt);
      return internal::finished_with(collector, git, std::move(result), stop);
    }
    // Otherwise a read-only repository, a file system without locks: the
    // pull runs as it would without the lock.
  }
  if (stop.stop_requested()) return internal::finished_with(collector, git, cancelled(), stop);

  // Told under the lock: during another pull's rebase HEAD is detached.
  std::string name;
  if (branch) {
    name = std::string(*branch);
  } else {
    Result<std::string, PullError> told = internal::told_branch(work_tree);
    if (!told) {
      branch_told = false;
      return Err{std::move(told).error()};
    }
    name = std::move(told).value();
    collector.summary().branch = name;
  }
  branch_told = true;

  internal::PullJournal journal(work_tree, name, lock.held());
  PullResult result = [&]() -> PullResult {
    // What dead pulls of the repository left is healed first.
    if (auto begun = journal.begin(stop); !begun) return Err{std::move(begun).error()};
    return run_steps(name, git, stop, observer, collector, journal);
  }();
  collector.summary().recovery = journal.actions();
  result = internal::finished_with(collector, git, std::move(result), stop);
  journal.finish(result, collector.summary().failed_step);
  return result;
}

PullResult pull_observed(std::optional<std::string_view> branch,
                         const std::filesystem::path& work_tree, std::stop_token stop,
                         const PullObserver& observer, std::chrono::milliseconds lock_wait) {
  // Checked before anything runs: the name goes into a refspec and an
  // argument list, where it could be taken for an option or a mapping.
  // On Windows git gets it in UTF-16: bytes that are not UTF-8 would arrive
  // as another name.
  if (branch &&
      (!is_valid_branch_name(*branch) || !platform::passes_exactly_as_argument(*branch))) {
    return Err{InvalidBranchName{std::string(*branch)}};
  }
  internal::SummaryCollector collector(branch.value_or(std::string_view()), work_tree,
                                       static_cast<bool>(observer.finished));
  bool branch_told = branch.has_value();
  PullResult result = [&]() -> PullResult {
    auto opened = internal::WorkTreeGit::open(work_tree);
    if (!opened) return Err{PullError(std::move(opened).error())};
    const internal::WorkTreeGit git = std::move(opened).value();
    if (stop.stop_requested()) return cancelled();
    return run_locked(branch, git, stop, observer, lock_wait, collector, branch_told);
  }();
  // The lock is released by now: a caller may start the next pull from here.
  if (observer.finished && branch_told) observer.finished(collector.summary());
  return result;
}

}  // namespace

PullResult internal::finished_with(SummaryCollector& collector, const WorkTreeGit& git,
                                   PullResult result, const std::stop_token& stop) {
  collector.finish(git, result, stop);
  return result;
}

PullResult internal::pull_branch_waiting(std::string_view branch,
                                         const std::filesystem::path& work_tree,
                                         std::stop_token stop, const PullObserver& observer,
                                         std::chrono::milliseconds lock_wait) {
  return pull_observed(branch, work_tree, std::move(stop), observer, lock_wait);
}

PullResult internal::pull_current_branch_waiting(const std::filesystem::path& work_tree,
                                                 std::stop_token stop, const PullObserver& observer,
                                                 std::chrono::milliseconds lock_wait) {
  return pull_observed(std::nullopt, work_tree, std::move(stop), observer, lock_wait);
}

std::optional<std::string> current_branch(const std::filesystem::path& work_tree) {
  const std::optional<internal::GitDirs> dirs = internal::git_dirs_of(work_tree);
  if (!dirs) return std::nullopt;
  if (std::optional<std::string> branch = internal::head_branch(*dirs)) return branch;
  return internal::branch_being_rebased(*dirs);
}

Result<std::string, PullError> internal::told_branch(const std::filesystem::path& work_tree) {
  const std::optional<GitDirs> dirs = git_dirs_of(work_tree);
  if (!dirs)
    return Err{PullError(NoCurrentBranch{NoCurrentBranch::Reason::kNotARepository, work_tree})};
  std::optional<std::string> branch = head_branch(*dirs);
  if (!branch) branch = branch_being_rebased(*dirs);
  if (!branch)
    return Err{PullError(NoCurrentBranch{NoCurrentBranch::Reason::kDetachedHead, work_tree})};
  if (!is_valid_branch_name(*branch) || !platform::passes_exactly_as_argument(*branch)) {
    return Err{PullError(InvalidBranchName{std::move(*branch)})};
  }
  return std::move(*branch);
}

PullResult pull_current_branch(const std::filesystem::path& work_tree) {
  return pull_current_branch(work_tree, std::stop_token(), PullObserver{});
}

PullResult pull_current_branch(const std::filesystem::path& work_tree, std::stop_token stop) {
  return pull_current_branch(work_tree, std::move(stop), PullObserver{});
}

PullResult pull_current_branch(const std::filesystem::path& work_tree, std::stop_token stop,
                               const PullObserver& observer) {
  return internal::pull_current_branch_waiting(work_tree, std::move(stop), observer,
                                               step_time_limit(PullStep::kWaitForLock));
}

}  // namespace zem::sync
