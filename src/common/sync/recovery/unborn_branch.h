// The first pull into a repository whose branch has no commit yet (git
// init, a remote added, files already there): origin's branch is brought in
// the way git's own pull does for such a branch, keeping every file of the
// work tree. Private to the sync engine.
#ifndef ZEM_SYNC_RECOVERY_UNBORN_BRANCH_H_
#define ZEM_SYNC_RECOVERY_UNBORN_BRANCH_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "common/sync/work_tree_git.h"
#include "zem/sync/git_error.h"

namespace zem::sync::recovery {

// The branch ("refs/heads/main") that HEAD names when it has no commit yet:
// neither a loose ref nor a packed one. Read from the repository's files
// alone. nullopt for a detached HEAD, a branch with a commit, a missing or
// unreadable HEAD, or refs that are not kept in files.
std::optional<std::string> unborn_branch(const std::filesystem::path& work_tree);

// Each of its gits; the merge into the work tree gets the rebase's limit.
inline constexpr std::chrono::seconds kUnbornStepTimeLimit{5};

// "mktree" (the empty tree), "read-tree -m -u <empty tree> <tracking>" (the
// files of origin's branch into the index and the work tree; git refuses,
// naming the file, where that would overwrite one it does not track) and
// "update-ref <branch_ref> <tracking> ''" (the branch made, only where it
// still does not exist). The rebase step's result for the record.
GitResult bring_into_unborn(const internal::WorkTreeGit& git, const std::string& branch_ref,
                            const std::string& tracking, std::chrono::nanoseconds merge_limit,
                            std::stop_token stop);

}  // namespace zem::sync::recovery

#endif  // ZEM_SYNC_RECOVERY_UNBORN_BRANCH_H_
