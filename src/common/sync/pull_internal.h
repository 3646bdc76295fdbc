// The pull with a lock wait of the caller's choosing, so that the engine's
// tests can see a pull give up on a held lock without waiting minutes.
// Private to the sync engine.
#ifndef ZEM_SYNC_PULL_INTERNAL_H_
#define ZEM_SYNC_PULL_INTERNAL_H_

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "zem/sync/pull.h"

namespace zem::sync::internal {

// pull_branch() with the observer, waiting at most `lock_wait` for another
// holder of the pull lock (pull_branch() waits
// step_time_limit(PullStep::kWaitForLock)); the observer hears `lock_wait`,
// rounded up to whole seconds, as the wait's limit.
PullResult pull_branch_waiting(std::string_view branch, const std::filesystem::path& work_tree,
                               std::stop_token stop, const PullObserver& observer,
                               std::chrono::milliseconds lock_wait);

// pull_current_branch() with the observer and the same lock wait.
PullResult pull_current_branch_waiting(const std::filesystem::path& work_tree, std::stop_token stop,
                                       const PullObserver& observer,
                                       std::chrono::milliseconds lock_wait);

class SummaryCollector;
class WorkTreeGit;

// `result`, once the collector has seen it (under the pull lock).
PullResult finished_with(SummaryCollector& collector, const WorkTreeGit& git, PullResult result,
                         const std::stop_token& stop);

// The branch a pull of the work tree's current branch pulls: NoCurrentBranch
// or InvalidBranchName when there is none it may pull.
Result<std::string, PullError> told_branch(const std::filesystem::path& work_tree);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_PULL_INTERNAL_H_
