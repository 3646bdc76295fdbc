// Runs git under a time limit enforced by a watchdog thread.
#ifndef ZEM_SYNC_GIT_RUNNER_H_
#define ZEM_SYNC_GIT_RUNNER_H_

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "zem/sync/git_error.h"

namespace zem::sync {

// Runs `git` (found on the absolute entries of PATH) with `args`, standard
// input from the null device, and collects both output streams. Returns the
// standard output, decoded and trimmed of Unicode white space, when git exits
// with 0; otherwise the GitError. When `time_limit` passes, git and the
// processes it started are terminated (its process group; on Windows its
// job) and the result is Timeout, at most about two seconds later even when
// a process that left the group still holds the pipes.
// Where the system reaps child processes by itself (SIGCHLD ignored or
// SA_NOCLDWAIT), git's id could not be kept until the watchdog is done with
// it: the result is then Io, and git is not started.
// Throws FatalError when the watchdog thread cannot be started.
// Safe to call from several threads at once.
GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               std::chrono::nanoseconds time_limit);

// The same, stopped on request: a stop while git runs ends git as a timeout
// does (at once, not at the limit) and gives Cancelled; a stop requested
// before the call starts no git at all.
GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               std::chrono::nanoseconds time_limit, std::stop_token stop);

}  // namespace zem::sync

#endif  // ZEM_SYNC_GIT_RUNNER_H_
