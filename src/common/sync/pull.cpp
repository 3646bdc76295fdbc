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
#include "common/sync/pull_internal.h"
#include "common/sync/recovery/lock_wait.h"
#include "common/sync/recovery/pull_journal.h"
#include "common/sync/repository_lock.h"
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
    return "InvalidWorkTree(" + quote_escaped(platform::path_to_utf8_lossy(invalid->path)) + ")";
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
      // each, and the record's update.
      return kAbortTimeLimit + 3 * kStepTimeLimit + kLockWaitMargin;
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

// The token by value is the public signature's.
PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree,
                       std::stop_token stop,  // NOLINT(performance-unnecessary-value-param)
                       const PullObserver& observer) {
  return internal::pull_branch_waiting(branch, work_tree, stop, observer,
                                       step_time_limit(PullStep::kWaitForLock));
}

PullResult internal::pull_branch_waiting(std::string_view branch,
                                         const std::filesystem::path& work_tree,
                                         const std::stop_token& stop, const PullObserver& observer,
                                         std::chrono::milliseconds lock_wait) {
  // Checked before anything runs: the name goes into a refspec and an
  // argument list, where it could be taken for an option or a mapping.
  if (!is_valid_branch_name(branch)) return Err{InvalidBranchName{std::string(branch)}};
  auto opened = internal::WorkTreeGit::open(work_tree);
  if (!opened) return Err{PullError(std::move(opened).error())};
  const internal::WorkTreeGit git = std::move(opened).value();
  if (stop.stop_requested()) return cancelled();

  const auto started = [&observer](PullStep step) {
    if (observer.step_started) observer.step_started(step, step_time_limit(step));
  };

  // Held from before the recovery until the outcome is stored: a second pull
  // would otherwise abort this one's rebase, stash the same changes, or race
  // it for git's own locks.
  platform::FileLock lock;
  if (const std::optional<fs::path> lock_file = internal::pull_lock_path(work_tree)) {
    const std::optional<fs::path> state_file = internal::state_file_path(work_tree);
    auto taken = internal::take_pull_lock(
        *lock_file, state_file.value_or(fs::path()), lock_wait, stop, [&observer, lock_wait] {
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
      return result;
    }
    // Otherwise a read-only repository, a file system without locks: the
    // pull runs as it would without the lock.
  }

  internal::PullJournal journal(work_tree, std::string(branch), lock.held());
  const auto ended = [&journal](PullResult result, std::optional<PullStep> step) {
    journal.finish(result, step);
    return result;
  };
  if (auto begun = journal.begin(stop); !begun) return ended(Err{std::move(begun).error()}, {});

  const auto run_step = [&git, &journal](PullStep step, const char* name,
                                         std::vector<std::string> args, std::stop_token token) {
    const internal::GitRunHooks hooks = journal.before_step(name);
    GitResult result =
        git.run(std::move(args), step_time_limit(step), std::move(token), {}, &hooks);
    journal.after_step();
    return result;
  };

  const RecoveryOutcome recovered =
      internal::abort_interrupted_rebase_observed(work_tree, stop, [&started, &journal] {
        started(PullStep::kAbortRebase);
        return journal.before_step("abort");
      });
  if (recovered == RecoveryOutcome::kAborted) journal.after_step();
  if (recovered == RecoveryOutcome::kCancelled || stop.stop_requested()) {
    return ended(cancelled(), PullStep::kAbortRebase);
  }

  started(PullStep::kStash);
  // Leaves the work tree clean for the rebase; when it fails, the rebase
  // says so itself. A local step: a stop lets it finish (see pull_branch()).
  const GitResult stashed =
      run_step(PullStep::kStash, "stash", {"stash", "--include-untracked"}, std::stop_token());
  (void)stashed;
  if (stop.stop_requested()) return ended(cancelled(), PullStep::kStash);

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
  GitResult fetched =
      run_step(PullStep::kFetch, "fetch", {"fetch", "origin", std::move(refspec)}, stop);
  if (!fetched) return ended(Err{PullError(std::move(fetched).error())}, PullStep::kFetch);

  // The full ref that the fetch wrote: "origin/<branch>" would name a tag
  // or a local branch of that name first.
  if (stop.stop_requested()) return ended(cancelled(), PullStep::kFetch);
  started(PullStep::kRebase);
  // A local step: a stop lets it finish, and its outcome is then recorded.
  GitResult rebased = run_step(PullStep::kRebase, "rebase",
                               {"rebase", "-X", "theirs", std::move(tracking)}, std::stop_token());
  const std::error_code saved = record_pull_outcome(rebased);
  if (observer.recorded) observer.recorded(saved);
  if (!rebased) return ended(Err{PullError(std::move(rebased).error())}, PullStep::kRebase);
  return ended(Ok{}, std::nullopt);
}

}  // namespace zem::sync
