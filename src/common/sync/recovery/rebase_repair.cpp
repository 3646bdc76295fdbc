#include "common/sync/recovery/rebase_repair.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/support/text.h"
#include "common/sync/git_files.h"
#include "common/sync/recovery/work_save.h"
#include "common/sync/work_tree_git.h"
#include "zem/sync/rebase_recovery.h"

namespace zem::sync::recovery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDetached = "detached HEAD";

bool path_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// git's state file, trimmed; empty when absent or unreadable.
std::string state_file(const fs::path& dir, const char* name) {
  const std::optional<std::string> line = internal::read_first_line(dir / name);
  if (!line || !is_valid_utf8(*line)) return {};
  return std::string(trim_unicode_white_space(*line));
}

bool is_branch_ref(std::string_view ref) {
  return ref.substr(0, 11) == "refs/heads/" && ref.size() > 11;
}

std::string short_name(std::string_view ref) {
  if (ref.empty()) return std::string(kDetached);
  if (is_branch_ref(ref)) ref.remove_prefix(11);
  return std::string(ref);
}

PullError git_failure(const GitError& error, const fs::path& marker, std::string_view what) {
  if (std::holds_alternative<Cancelled>(error)) return PullError(error);
  return PullError(RecoveryBlocked{RecoveryBlocked::Reason::kUnusableRebase, marker,
                                   "the unfinished rebase could not be cleared (" +
                                       std::string(what) + ": " + reason_text(error) + ")"});
}

// What the damaged directory can still be put back from.
struct Target {
  std::string branch_ref;  // empty: detached
  std::string commit;
};

std::optional<Target> target_of(const std::string& head_name, const std::string& orig_head,
                                const std::optional<RebaseStart>& start) {
  const bool name_usable = is_branch_ref(head_name) || head_name == kDetached;
  const bool commit_usable = internal::is_object_id(orig_head);
  Target target;
  if (name_usable) {
    target.branch_ref = head_name == kDetached ? std::string() : head_name;
  } else if (start) {
    target.branch_ref = start->branch_ref;
  } else {
    return std::nullopt;
  }
  if (commit_usable) {
    target.commit = orig_head;
  } else if (start && start->branch_ref == target.branch_ref &&
             internal::is_object_id(start->commit)) {
    // The recorded commit belongs to the recorded branch only.
    target.commit = start->commit;
  } else {
    return std::nullopt;
  }
  return target;
}

// Puts the branch and HEAD back on the target commit with git's own
// commands, then lets git drop its directory. Ordered so that a death at any
// point leaves the marker until the last step, and the next pull repeats
// the same steps.
Result<std::string, PullError> put_back(const internal::WorkTreeGit& git, const fs::path& git_dir,
                                        const fs::path& marker, const Target& target,
                                        const std::stop_token& stop) {
  const auto run = [&](std::vector<std::string> args) {
    return git.run(std::move(args), kRepairStepTimeLimit, stop);
  };
  const std::string commit_ref = target.commit + "^{commit}";
  if (GitResult known = run({"rev-parse", "--verify", "-q", commit_ref}); !known) {
    if (std::holds_alternative<Cancelled>(known.error())) return Err{PullError(known.error())};
    return Err{PullError(
        RecoveryBlocked{RecoveryBlocked::Reason::kUnusableRebase, marker,
                        "an unfinished rebase whose starting commit " + target.commit +
                            " is not in the repository; left as it is (see \"git status\")"})};
  }
  std::string reset_to = target.commit;
  if (!target.branch_ref.empty()) {
    const GitResult current = run({"rev-parse", "--verify", "-q", target.branch_ref});
    if (!current && std::holds_alternative<Cancelled>(current.error())) {
      return Err{PullError(current.error())};
    }
    const bool head_names_it = internal::symbolic_head(git_dir) == target.branch_ref;
    if (head_names_it && current && current.value() != target.commit) {
      // The rebase got as far as moving the branch and HEAD back onto it:
      // both stay where git put them.
      reset_to = current.value();
    } else {
      if (!current || current.value() != target.commit) {
        if (GitResult moved = run({"update-ref", "-m", "zem-sync: branch back before the rebase",
                                   target.branch_ref, target.commit});
            !moved) {
          return Err{git_failure(moved.error(), marker, "update-ref")};
        }
      }
      if (!head_names_it) {
        if (GitResult named = run({"symbolic-ref", "HEAD", target.branch_ref}); !named) {
          return Err{git_failure(named.error(), marker, "symbolic-ref HEAD")};
        }
      }
    }
  }
  if (GitResult reset = run({"reset", "-q", "--hard", reset_to}); !reset) {
    return Err{git_failure(reset.error(), marker, "reset --hard")};
  }
  if (GitResult quit = run({"rebase", "--quit"}); !quit) {
    return Err{git_failure(quit.error(), marker, "rebase --quit")};
  }
  return reset_to;
}

}  // namespace

std::optional<fs::path> find_rebase_marker(const fs::path& work_tree) {
  if (std::optional<fs::path> found = internal::rebase_marker_in(work_tree / ".git")) return found;
  // As gitdir_rebase_in_progress() reads it: text that is not UTF-8 names
  // no directory.
  const std::optional<std::string> text = internal::read_git_file(work_tree);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  for (const fs::path& dir : internal::named_git_dirs(*text, work_tree)) {
    if (std::optional<fs::path> found = internal::rebase_marker_in(dir)) return found;
  }
  return std::nullopt;
}

Result<RebaseRecovery, PullError> recover_interrupted_rebase(
    const internal::WorkTreeGit& git, const std::optional<RebaseStart>& start, std::stop_token stop,
    const std::function<void()>& before_end) {
  const std::optional<fs::path> marker = find_rebase_marker(git.work_tree());
  if (!marker) return RebaseRecovery{};
  if (stop.stop_requested()) return Err{PullError(GitError(Cancelled{}))};
  if (before_end) before_end();
  RebaseRecovery recovery;

  const auto abort = [&]() -> Result<RebaseRecovery, PullError> {
    // Whatever the abort achieves, the pull's own rebase will tell.
    // The last git of this path: the token goes with it.
    const GitResult aborted = git.run({"rebase", "--abort"}, kAbortTimeLimit, std::move(stop));
    if (!aborted && std::holds_alternative<Cancelled>(aborted.error())) {
      return Err{PullError(aborted.error())};
    }
    recovery.end = RebaseEnd::kAborted;
    return std::move(recovery);
  };
  // No rebase of git's (git makes a directory): git's abort finds nothing to
  // reset, so there is nothing to save either.
  if (!is_dir(*marker)) return abort();
  // "git am" keeps its state in rebase-apply too, with "applying" in it. It
  // is no rebase: git refuses the abort, resets nothing, and the pull's own
  // steps then say which tool left it.
  if (path_exists(*marker / "applying")) return abort();

  const fs::path git_dir = marker->parent_path();
  const std::string head_name = state_file(*marker, "head-name");
  const std::string orig_head = state_file(*marker, "orig-head");
  const std::string onto = state_file(*marker, "onto");
  const bool well_formed = (is_branch_ref(head_name) || head_name == kDetached) &&
                           internal::is_object_id(orig_head) && internal::is_object_id(onto);
  std::optional<Target> target;
  if (!well_formed) {
    target = target_of(head_name, orig_head, start);
    if (!target) {
      return Err{PullError(RecoveryBlocked{
          RecoveryBlocked::Reason::kUnusableRebase, *marker,
          "an unfinished rebase whose directory names neither its branch nor its starting "
          "commit, and no record of them; left as it is: see \"git status\", then \"git rebase "
          "--abort\" or \"git rebase --quit\""})};
    }
  }

  std::string message = "zem-sync: work saved before ending the interrupted rebase of " +
                        short_name(well_formed ? head_name : target->branch_ref);
  if (internal::is_object_id(onto)) message += " onto " + onto.substr(0, 12);
  auto saved = save_work(git, git_dir, message, stop, recovery.actions);
  if (!saved) return Err{std::move(saved).error()};
  if (saved.value()) recovery.actions.push_back(std::move(*saved.value()));

  if (well_formed) return abort();
  auto put = put_back(git, git_dir, *marker, *target, stop);
  if (!put) return Err{std::move(put).error()};
  recovery.actions.push_back(
      RecoveryAction{RecoveryAction::Kind::kRepaired, *marker, put.value(),
                     "a rebase directory git had left half written or half removed, cleared; " +
                         short_name(target->branch_ref) + " at " + put.value().substr(0, 12)});
  recovery.end = RebaseEnd::kRepaired;
  return recovery;
}

}  // namespace zem::sync::recovery
