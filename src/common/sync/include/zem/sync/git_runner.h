// Runs git under a time limit enforced by a watchdog thread.
#ifndef ZEM_SYNC_GIT_RUNNER_H_
#define ZEM_SYNC_GIT_RUNNER_H_

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "zem/sync/git_error.h"

namespace zem::sync {

// How git's environment differs from the caller's, for one call: the
// variables named in `unset` are left out, then each of `set` is set. The
// caller's own environment is not touched. On Windows names are compared
// without regard to case, and the "=C:" entries (each drive's current
// directory) are kept.
struct GitEnvironment {
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> set;
};

// What one call may change about how git runs.
struct GitRunOptions {
  GitEnvironment environment;
  // The success text is standard output as git wrote it: neither decoded
  // nor trimmed (for names that need not be UTF-8).
  bool output_bytes = false;
};

// Runs `git` (found on the absolute entries of PATH) with `args`, standard
// input from the null device, and collects both output streams. Returns the
// standard output, decoded and trimmed of Unicode white space, when git exits
// with 0; otherwise the GitError. Every wait of the call is bounded by
// `time_limit` (plus git's grace): once git itself has ended, what its pipes
// hold is read and its process group ended, and git's own result returned,
// even while another process (one git left behind outside its group, or a
// fork of the host that did not exec) still holds a copy of the pipes.
// SpawnFailed carries the system's reason; a start refused for a passing
// want of resources (EAGAIN) is tried once more. When `time_limit` passes, git and the
// processes it started are terminated (its process group; on Windows its
// job) and the result is Timeout, at most about two seconds later even when
// a process that left the group still holds the pipes.
// Where the system reaps child processes by itself (SIGCHLD ignored or
// SA_NOCLDWAIT), git's id could not be kept until the watchdog is done with
// it: the result is then Io, and git is not started.
// Throws FatalError (About::kWatchdog) when the watchdog thread cannot be
// started, also after one more try on EAGAIN.
// Safe to call from several threads at once.
GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               std::chrono::nanoseconds time_limit);

// The same, stopped on request: a stop while git runs ends git as a timeout
// does (at once, not at the limit) and gives Cancelled; a stop requested
// before the call starts no git at all.
GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               std::chrono::nanoseconds time_limit, std::stop_token stop);

// The same, with git's environment changed as `options` says, and perhaps
// its standard output as bytes. A name or value the system cannot take
// (empty, holding '=' or NUL) gives SpawnFailed with that error.
GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               std::chrono::nanoseconds time_limit, std::stop_token stop,
                               const GitRunOptions& options);

}  // namespace zem::sync

#endif  // ZEM_SYNC_GIT_RUNNER_H_
