// What a caller of the runner hears of git's own process: its id as soon as
// it runs, and whether it ended without the chance to clean up after itself.
// The pull's recovery writes both down, so that what a killed git left can be
// told from what anyone else's git holds. Private to the sync engine.
#ifndef ZEM_SYNC_GIT_RUN_HOOKS_H_
#define ZEM_SYNC_GIT_RUN_HOOKS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "zem/sync/git_error.h"
#include "zem/sync/git_runner.h"

namespace zem::sync::internal {

struct GitRunHooks {
  // Right after git started, on the calling thread; git is not reaped (its
  // id stays git's) until after the call.
  std::function<void(std::uint32_t pid)> started;
  // Once git has ended, before the call returns: true when it was ended by a
  // signal (the runner's on a time limit or a stop, or anyone's), so that its
  // lock files may still be there.
  std::function<void(bool killed)> ended;
};

// run_git_with_timeout() with the options, and the hooks called.
GitResult run_git_with_hooks(const std::vector<std::string>& args,
                             std::chrono::nanoseconds time_limit, std::stop_token stop,
                             const GitRunOptions& options, const GitRunHooks& hooks);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_GIT_RUN_HOOKS_H_
