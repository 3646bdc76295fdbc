// Saves what a work tree holds beyond HEAD as a stash entry before the
// recovery ends a rebase, whose reset would otherwise destroy it. Built
// through an index of its own, so git's index is left as it is. Private to
// the sync engine.
#ifndef ZEM_SYNC_RECOVERY_WORK_SAVE_H_
#define ZEM_SYNC_RECOVERY_WORK_SAVE_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/sync/work_tree_git.h"
#include "zem/support/result.h"
#include "zem/sync/pull.h"
#include "zem/sync/pull_summary.h"

namespace zem::sync::recovery {

// Each git of the save but "add -A"; that one hashes every changed and
// untracked file, the work of the pull's own stash, and gets its limit.
inline constexpr std::chrono::seconds kSaveStepTimeLimit{5};
inline constexpr std::chrono::seconds kSaveAddTimeLimit{30};

// The identity of the saved commits where the repository has none.
inline constexpr const char* kFallbackName = "zem-sync";
inline constexpr const char* kFallbackEmail = "zem-sync@localhost";

// Tracked changes, staged ones and resolutions, unmerged files and untracked
// files that are not ignored become a stash entry whose message is
// `message`: its first parent HEAD, its second the index (HEAD's tree where
// the index holds unmerged entries), its tree the whole work tree. Built in
// "zem-save-index" in `git_dir` (GIT_INDEX_FILE), removed afterwards; a
// leftover of a save that died is cleared first. When the newest stash entry
// already holds exactly this work on this HEAD, it is not stored twice.
//
// nullopt when nothing is beyond HEAD. The action names the entry's commit.
// A damaged index, as git reports it, is rebuilt first (its actions go to
// `actions`). Fails with RecoveryBlocked kSaveFailed naming git's error, or
// GitError Cancelled.
Result<std::optional<RecoveryAction>, PullError> save_work(const internal::WorkTreeGit& git,
                                                           const std::filesystem::path& git_dir,
                                                           const std::string& message,
                                                           const std::stop_token& stop,
                                                           std::vector<RecoveryAction>& actions);

}  // namespace zem::sync::recovery

#endif  // ZEM_SYNC_RECOVERY_WORK_SAVE_H_
