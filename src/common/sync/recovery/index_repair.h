// A damaged index (a power cut can leave it truncated) is kept aside and
// rebuilt from HEAD, the work tree untouched. Recognised only from what a
// git that ran anyway says: the healthy path runs nothing for it. Private to
// the sync engine.
#ifndef ZEM_SYNC_RECOVERY_INDEX_REPAIR_H_
#define ZEM_SYNC_RECOVERY_INDEX_REPAIR_H_

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "common/sync/work_tree_git.h"
#include "zem/support/result.h"
#include "zem/sync/git_error.h"
#include "zem/sync/pull_summary.h"

namespace zem::sync::recovery {

// How long "read-tree HEAD" may take.
inline constexpr std::chrono::seconds kIndexRebuildTimeLimit{5};

// True when git's standard error says that the index file it read is
// damaged ("index file smaller than expected", "bad signature", "index file
// corrupt").
bool says_index_damaged(const GitError& error);

// Moves the index of `git_dir` aside as "index.damaged-<UTC time>" and
// rebuilds it from HEAD ("read-tree HEAD": no merge, no update of the work
// tree; on a branch with no commit the index is left empty). Returns what it
// did: the file kept aside, and the index rebuilt. Fails when there is no
// index to move or git fails.
Result<std::vector<RecoveryAction>, GitError> rebuild_index(const internal::WorkTreeGit& git,
                                                            const std::filesystem::path& git_dir,
                                                            std::stop_token stop);

// git.run(args, ...) and, when git says the index is damaged, rebuild_index()
// and the same run once more. What the rebuild did is appended to `actions`.
// When the rebuild fails, the first run's result is returned.
GitResult run_healing_index(const internal::WorkTreeGit& git, const std::vector<std::string>& args,
                            std::chrono::nanoseconds time_limit, std::stop_token stop,
                            std::vector<RecoveryAction>& actions);

}  // namespace zem::sync::recovery

#endif  // ZEM_SYNC_RECOVERY_INDEX_REPAIR_H_
