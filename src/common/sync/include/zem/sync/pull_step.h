// The steps of a pull, their names and their time limits.
#ifndef ZEM_SYNC_PULL_STEP_H_
#define ZEM_SYNC_PULL_STEP_H_

#include <chrono>
#include <string_view>

namespace zem::sync {

// The steps of a pull, in the order they run.
enum class PullStep {
  kWaitForLock,  // another pull of the repository is running
  kAbortRebase,  // "rebase --abort" of a rebase an earlier pull left
  kStash,
  kFetch,
  kRebase,
};

// "waiting for another pull", "abort of an interrupted rebase", "stash",
// "fetch from origin", "rebase".
std::string_view to_text(PullStep step) noexcept;

// How long each step may take; the lock wait is bounded by the sum of the
// others and a margin.
std::chrono::seconds step_time_limit(PullStep step) noexcept;

}  // namespace zem::sync

#endif  // ZEM_SYNC_PULL_STEP_H_
