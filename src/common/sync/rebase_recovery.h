// Clears a rebase that an earlier pull left unfinished.
#ifndef ZEM_SYNC_REBASE_RECOVERY_H_
#define ZEM_SYNC_REBASE_RECOVERY_H_

#include <filesystem>
#include <functional>
#include <stop_token>
#include <system_error>

namespace zem::sync {

// When a rebase marker exists for the work tree, runs "git rebase --abort"
// (5 s limit, result ignored) and counts it with bump_recovered_aborts().
void abort_interrupted_rebase(const std::filesystem::path& work_tree);

// What abort_interrupted_rebase() with a stop token did.
enum class RecoveryOutcome {
  kNothingToDo,  // no rebase marker
  kAborted,      // "rebase --abort" ran (whatever it achieved) and was counted
  kCancelled,    // stopped before or during the abort; nothing counted
};

// The same, stopped on request; `before_abort` (may be empty) is called
// just before the abort runs.
RecoveryOutcome abort_interrupted_rebase(const std::filesystem::path& work_tree,
                                         std::stop_token stop,
                                         const std::function<void()>& before_abort);

// True when a git directory named on a "gitdir:" line of the work tree's
// ".git" file holds "rebase-merge" or "rebase-apply". A relative gitdir is
// resolved against the directory that holds the ".git" file.
bool gitdir_rebase_in_progress(const std::filesystem::path& work_tree);

// Adds one (saturating) to recovered_aborts of the stored record, under the
// settings lock; the save's result (empty on success).
std::error_code bump_recovered_aborts();

}  // namespace zem::sync

#endif  // ZEM_SYNC_REBASE_RECOVERY_H_
