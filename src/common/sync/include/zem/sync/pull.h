// Brings a work tree's branch up to date from "origin" by stash, fetch and
// rebase, naming the remote branch explicitly so that no upstream tracking
// is needed.
#ifndef ZEM_SYNC_PULL_H_
#define ZEM_SYNC_PULL_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "zem/support/result.h"
#include "zem/sync/git_error.h"
#include "zem/sync/pull_step.h"
#include "zem/sync/pull_summary.h"

namespace zem::sync {

// The branch name would not be a valid branch for git (it could be taken
// for an option or a refspec), or, on Windows, is not UTF-8 and so could not
// reach git as it is; no git command was run.
struct InvalidBranchName {
  std::string branch;
  bool operator==(const InvalidBranchName&) const = default;
};

// Another pull of the same repository (another thread, or another program)
// held the repository's pull lock for longer than one pull can take: one
// holder, not the queue of them that this pull may have waited behind; no
// git command was run and nothing was recorded.
struct PullInProgress {
  // The lock file ("zem-pull.lck"), in the repository's common git
  // directory.
  std::filesystem::path lock_file;
  // The process that held it, as it wrote itself down (0 when unknown),
  // and how long this pull saw it hold the lock.
  std::uint32_t holder_pid = 0;
  std::chrono::seconds held_for{0};
  bool operator==(const PullInProgress&) const = default;
};

// The work tree's path cannot be given to git exactly as it is (on Windows,
// a name with an unpaired UTF-16 surrogate); no git command was run.
struct InvalidWorkTree {
  std::filesystem::path path;
  bool operator==(const InvalidWorkTree&) const = default;
};

// The pull found something in the repository that it must not clear by
// itself (a live process, a lock no pull of ours made, work it could not
// save before an abort, a rebase directory it cannot read, a lock path that
// is no regular file), and ran none of its own steps; nothing was recorded.
struct RecoveryBlocked {
  enum class Reason {
    kLockPathNotAFile,  // the pull lock's path is a directory, a FIFO, ...
    kLiveProcess,       // a process of an earlier pull still runs
    kForeignLock,       // a lock file that no pull of ours made
    kSaveFailed,        // the work tree could not be saved before an abort
    kUnusableRebase,    // a rebase directory with nothing to recover it from
  };
  Reason reason = Reason::kForeignLock;
  // The file or directory concerned.
  std::filesystem::path path;
  // One line for a person: what was found (the process, the lock's age, git's
  // error).
  std::string detail;
  bool operator==(const RecoveryBlocked&) const = default;
};

// pull_current_branch() could not tell the branch to pull; no git command
// was run and nothing was recorded.
struct NoCurrentBranch {
  enum class Reason {
    kDetachedHead,    // HEAD names a commit, and no rebase is stopped
    kNotARepository,  // no git directory with a HEAD for the work tree
  };
  Reason reason = Reason::kDetachedHead;
  std::filesystem::path work_tree;
  bool operator==(const NoCurrentBranch&) const = default;
};

using PullError = std::variant<GitError, InvalidBranchName, PullInProgress, InvalidWorkTree,
                               RecoveryBlocked, NoCurrentBranch>;
using PullResult = Result<Ok, PullError>;

// The GitError's debug text, "InvalidBranchName(\"...\")",
// "PullInProgress(\"<lock file>\")", "NoCurrentBranch(DetachedHead, \"<work
// tree>\")", ...
std::string debug_text(const PullError& error);

// What a caller hears of a pull while it runs. Each is called on the
// thread that runs pull_branch, and may be empty.
struct PullObserver {
  // As each step begins (kWaitForLock only when the lock is not free).
  std::function<void(PullStep step, std::chrono::seconds time_limit)> step_started;
  // After the rebase's outcome was stored: the save's result (empty on
  // success). Not called when nothing is recorded.
  std::function<void(std::error_code saved)> recorded;
  // Once per call that passed the branch check, after the pull lock is
  // released, with what the pull did (PullInProgress and Cancelled
  // included; not when FatalError is thrown). With it, the pull runs a few
  // read-only git queries at its end for the counts and files.
  std::function<void(const PullSummary& summary)> finished;
};

// The functions below touch neither git nor the home: safe on any thread.

// git's own rules for branch names (`git check-ref-format --branch`), and
// no leading '+', which git allows but a refspec would take as forcing.
bool is_valid_branch_name(std::string_view branch) noexcept;

// Ends an interrupted rebase (the work tree's changes saved as a stash
// entry first; RecoveryBlocked when that or the rebase directory fails),
// stashes local changes (including untracked
// files), fetches `branch` from "origin" into "refs/remotes/origin/<branch>"
// (an explicit forced refspec) and rebases the current branch onto that ref
// with "-X theirs"; records the rebase's outcome.
//
// One pull per repository at a time: the whole run holds an advisory lock
// on "zem-pull.lck" in the repository's common git directory, across
// processes and threads; a second pull waits for the ones before it to end,
// giving up (PullInProgress) only when one of them holds the lock longer
// than one pull can take. Where the lock cannot be had at all (a read-only
// repository, a file system without locks), the pull runs without it; a
// lock path that is there but is no regular file gives RecoveryBlocked
// before any git runs.
//
// The pull writes down what it does in "zem-sync-state.json" beside the
// lock, so that the next pull can remove what a git of it that was killed
// left (its lock and temporary files, nothing else); see last_pull() for the
// outcome it keeps there.
//
// Safe to call from several threads at once, on the same work tree or on
// others, while no thread changes the environment (PATH, ZEM_HOME). Throws
// FatalError when the watchdog thread cannot be started, and when there is
// no usable product home (see home_dir()) at the moment the pull records
// its outcome or counts an aborted rebase; an invalid name and
// PullInProgress never touch the home, and a failed fetch or a cancelled
// pull touches it only to count a rebase aborted before.
PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree);

// The same, stopped on request: a stop during the fetch ends git as a
// timeout does, and one during the lock wait ends the wait, at once; a stop
// during a local step (the recovery's abort, the stash, the rebase) lets
// that step finish within its own limit, since a git ended there can leave
// the repository half changed. The pull then runs no further git and gives
// GitError Cancelled, except after the rebase: it gives the rebase's result,
// and its outcome is recorded when the settings lock is free; a stop ends
// the wait for a held one, and `recorded` then gets an error equal to
// std::errc::operation_canceled. A cancelled pull records nothing.
PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree,
                       std::stop_token stop);

// The same, with the observer told of each step.
PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree,
                       std::stop_token stop, const PullObserver& observer);

// The branch the work tree has checked out, or while a rebase is stopped
// there the branch being rebased ("git am" is no rebase), read from the
// repository's files as the bytes git stored; nullopt for a detached HEAD
// or where there is no repository. Runs no git; safe on any thread.
std::optional<std::string> current_branch(const std::filesystem::path& work_tree);

// pull_branch() of current_branch(), told once the pull lock is held, so
// that a pull started during another's rebase pulls the branch being rebased.
// NoCurrentBranch, or InvalidBranchName for a name that pull_branch()
// refuses; PullObserver::finished is then not called (the branch check
// failed). The summary's branch is the branch told.
PullResult pull_current_branch(const std::filesystem::path& work_tree);
PullResult pull_current_branch(const std::filesystem::path& work_tree, std::stop_token stop);
PullResult pull_current_branch(const std::filesystem::path& work_tree, std::stop_token stop,
                               const PullObserver& observer);

}  // namespace zem::sync

#endif  // ZEM_SYNC_PULL_H_
