#include "zem/sync/rebase_recovery.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/support/counter.h"
#include "common/support/text.h"
#include "common/sync/git_files.h"
#include "common/sync/recovery/rebase_repair.h"
#include "common/sync/work_tree_git.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/sync/git_runner.h"

namespace zem::sync {
namespace fs = std::filesystem;

bool gitdir_rebase_in_progress(const fs::path& work_tree) {
  // A ".git" file that is not UTF-8 text counts as naming no directory.
  const std::optional<std::string> text = internal::read_git_file(work_tree);
  if (!text || !is_valid_utf8(*text)) return false;
  for (const fs::path& dir : internal::named_git_dirs(*text, work_tree)) {
    if (internal::rebase_marker_in(dir)) return true;
  }
  return false;
}

std::error_code bump_recovered_aborts(std::stop_token stop) {
  return settings_store::update_sync_settings(
      [](settings_store::SyncSettings& record) {
        record.recovered_aborts = saturating_increment(record.recovered_aborts);
      },
      std::move(stop));
}

void abort_interrupted_rebase(const fs::path& work_tree) {
  (void)abort_interrupted_rebase(work_tree, std::stop_token(), {});
}

RecoveryOutcome abort_interrupted_rebase(const fs::path& work_tree, std::stop_token stop,
                                         const std::function<void()>& before_abort) {
  auto git = internal::WorkTreeGit::open(work_tree);
  // A path git cannot be given exactly: nothing to run the abort in.
  if (!git) return RecoveryOutcome::kNothingToDo;
  if (stop.stop_requested() && recovery::find_rebase_marker(work_tree)) {
    return RecoveryOutcome::kCancelled;
  }
  // Not stopped once it runs: an abort ended halfway leaves the repository
  // in a worse state than the rebase it was meant to clear; each of its gits
  // has its own short limit.
  const auto ended = recovery::recover_interrupted_rebase(
      git.value(), internal::recorded_rebase_start(work_tree), std::stop_token(), before_abort);
  if (!ended) {
    // Cut short: the rebase is left for the next pull, which counts it then.
    const auto* error = std::get_if<GitError>(&ended.error());
    if (error != nullptr && std::holds_alternative<Cancelled>(*error)) {
      return RecoveryOutcome::kCancelled;
    }
    return RecoveryOutcome::kBlocked;
  }
  if (ended.value().end == recovery::RebaseEnd::kNone) return RecoveryOutcome::kNothingToDo;
  // A lost count is harmless: it is only bookkeeping.
  (void)bump_recovered_aborts(std::move(stop));
  return RecoveryOutcome::kAborted;
}

}  // namespace zem::sync
