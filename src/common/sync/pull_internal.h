// The pull with a lock wait of the caller's choosing, so that the engine's
// tests can see a pull give up on a held lock without waiting minutes.
// Private to the sync engine.
#ifndef ZEM_SYNC_PULL_INTERNAL_H_
#define ZEM_SYNC_PULL_INTERNAL_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "common/sync/git_run_hooks.h"
#include "zem/sync/pull.h"
#include "zem/sync/rebase_recovery.h"

namespace zem::sync::internal {

// pull_branch() with the observer, waiting at most `lock_wait` for another
// holder of the pull lock (pull_branch() waits
// step_time_limit(PullStep::kWaitForLock)); the observer hears `lock_wait`,
// rounded up to whole seconds, as the wait's limit.
PullResult pull_branch_waiting(std::string_view branch, const std::filesystem::path& work_tree,
                               const std::stop_token& stop, const PullObserver& observer,
                               std::chrono::milliseconds lock_wait);

// abort_interrupted_rebase() with the stop, where `before_abort` gives the
// hooks that the abort's git runs with.
RecoveryOutcome abort_interrupted_rebase_observed(const std::filesystem::path& work_tree,
                                                  const std::stop_token& stop,
                                                  const std::function<GitRunHooks()>& before_abort);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_PULL_INTERNAL_H_
