// Taking a repository's pull lock, waiting for its holders one by one.
// Private to the sync engine.
#ifndef ZEM_SYNC_RECOVERY_LOCK_WAIT_H_
#define ZEM_SYNC_RECOVERY_LOCK_WAIT_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <variant>

#include "common/platform/platform.h"
#include "zem/sync/pull.h"

namespace zem::sync::internal {

// The lock could not be had at all (a read-only repository, a file system
// without locks): the pull runs without it.
struct LockUnavailable {};

// Takes the lock on `lock_file`. While another pull holds it, waits; the
// bound `per_holder` applies to each holder (as the state file names it) on
// its own, so a queue of pulls that each take their time never gives up,
// while one holder that keeps the lock longer than a pull can take gives
// PullInProgress naming it. `on_wait` is called once, when the wait begins.
// A stop ends the wait at once (GitError Cancelled). A lock path that is
// there but is no regular file gives RecoveryBlocked kLockPathNotAFile.
std::variant<platform::FileLock, PullError, LockUnavailable> take_pull_lock(
    const std::filesystem::path& lock_file, const std::filesystem::path& state_file,
    std::chrono::milliseconds per_holder, const std::stop_token& stop,
    const std::function<void()>& on_wait);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_RECOVERY_LOCK_WAIT_H_
