// Clears a rebase that an earlier pull left unfinished.
//
// Threads: gitdir_rebase_in_progress() and bump_recovered_aborts() may be
// called from several threads at once (the count is updated under the
// settings lock, so no count overwrites another). abort_interrupted_rebase()
// may too, on different work trees; on the same one two aborts would race in
// git, so call it from one thread at a time there. pull_branch() holds the
// repository's pull lock around it, so pulls need no care of their own.
#ifndef ZEM_SYNC_REBASE_RECOVERY_H_
#define ZEM_SYNC_REBASE_RECOVERY_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <system_error>

namespace zem::sync {

// When a rebase marker exists for the work tree, saves what the work tree
// holds beyond HEAD as a stash entry, then runs "git rebase --abort" (5 s
// limit, result ignored), or clears a rebase directory that git left half
// written with git's own commands, and counts it with
// bump_recovered_aborts(). When the work cannot be saved, or a damaged
// rebase directory tells nothing to go back to, nothing is aborted or
// counted. Without a marker it runs nothing and touches no file. Throws FatalError
// when it has an abort to count and there is no usable product home (see
// home_dir()), or when the watchdog thread cannot be started.
void abort_interrupted_rebase(const std::filesystem::path& work_tree);

// How long the recovery's "rebase --abort" may take.
inline constexpr std::chrono::seconds kAbortTimeLimit{5};

// What abort_interrupted_rebase() with a stop token did.
enum class RecoveryOutcome {
  kNothingToDo,  // no rebase marker
  kAborted,      // "rebase --abort" ran (whatever it achieved), or a damaged
                 // rebase directory was cleared, and it was counted
  kBlocked,      // left as it was: the work could not be saved first, or the
                 // rebase directory names nothing to go back to
  kCancelled,    // stopped before the abort; nothing counted
};

// The same, stopped on request; `before_abort` (may be empty) is called
// just before the abort runs. A stop during the abort lets it finish (within
// its limit): git ended halfway through it can leave the repository worse
// off. The same FatalError; a cancelled abort counts nothing and so never
// needs the home.
RecoveryOutcome abort_interrupted_rebase(const std::filesystem::path& work_tree,
                                         std::stop_token stop,
                                         const std::function<void()>& before_abort);

// True when a git directory named on a "gitdir:" line of the work tree's
// ".git" file holds "rebase-merge" or "rebase-apply". A relative gitdir is
// resolved against the directory that holds the ".git" file. Reads the work
// tree's files only; never throws FatalError.
bool gitdir_rebase_in_progress(const std::filesystem::path& work_tree);

// Adds one (saturating) to recovered_aborts of the stored record, under the
// settings lock; the save's result (empty on success). `stop` ends the wait
// for the lock (an error equal to std::errc::operation_canceled, nothing
// counted). Throws FatalError when there is no usable product home (see
// home_dir()).
std::error_code bump_recovered_aborts(std::stop_token stop = {});

}  // namespace zem::sync

#endif  // ZEM_SYNC_REBASE_RECOVERY_H_
