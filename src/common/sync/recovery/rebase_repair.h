// Ends a rebase that an earlier pull (or a person) left unfinished: first
// saves what the work tree holds beyond HEAD, then runs git's abort, or,
// where git half wrote or half removed its rebase directory so that the
// abort cannot read it, puts the branch back with git's own commands.
// Private to the sync engine.
#ifndef ZEM_SYNC_RECOVERY_REBASE_REPAIR_H_
#define ZEM_SYNC_RECOVERY_REBASE_REPAIR_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/sync/recovery/pull_journal.h"
#include "common/sync/work_tree_git.h"
#include "zem/support/result.h"
#include "zem/sync/pull.h"
#include "zem/sync/pull_summary.h"

namespace zem::sync::recovery {

// The branch and its commit as they were before a pull's rebase began, as
// the pull recorded them.
using RebaseStart = internal::RebaseStart;

// How long each git of the repair may take ("rebase --abort" has
// kAbortTimeLimit).
inline constexpr std::chrono::seconds kRepairStepTimeLimit{5};

enum class RebaseEnd {
  kNone,      // no rebase marker
  kAborted,   // "rebase --abort" ran (whatever it achieved)
  kRepaired,  // the directory was unreadable for git; the branch put back
};

struct RebaseRecovery {
  RebaseEnd end = RebaseEnd::kNone;
  // The work saved, the index rebuilt, the directory repaired, in order.
  std::vector<RecoveryAction> actions;
};

// Where a rebase marker ("rebase-merge", "rebase-apply") of the work tree
// lies: in its ".git" directory, or in a directory that a "gitdir:" line of
// its ".git" file names. nullopt when there is none.
std::optional<std::filesystem::path> find_rebase_marker(const std::filesystem::path& work_tree);

// Nothing without a marker (no git runs, no file is touched). A marker that
// is a plain file: "rebase --abort", as ever. A rebase directory: the work
// tree's changes saved (see save_work()), then
// - git's state files well formed (head-name, orig-head, onto):
//   "rebase --abort", its result ignored;
// - else the branch from head-name and the commit from orig-head where each
//   is well formed, `start` for what is not: the branch and HEAD put back on
//   that commit ("update-ref", "symbolic-ref HEAD", "reset --hard"; where
//   HEAD names the branch and the branch has already moved on from the
//   commit, both stay), then "rebase --quit";
// - nothing usable: RecoveryBlocked kUnusableRebase, nothing run or saved.
// A failed save is RecoveryBlocked kSaveFailed and nothing is aborted.
// `before_end` (may be empty) is called once a marker is found, before any
// git runs. A stop gives GitError Cancelled.
Result<RebaseRecovery, PullError> recover_interrupted_rebase(
    const internal::WorkTreeGit& git, const std::optional<RebaseStart>& start, std::stop_token stop,
    const std::function<void()>& before_end);

}  // namespace zem::sync::recovery

#endif  // ZEM_SYNC_RECOVERY_REBASE_REPAIR_H_
