// The last pull of a work tree, as the pull itself wrote it down in the
// repository (the recovery's state file in the common git directory, beside
// the pull lock). Unlike the stored sync record, it knows of every pull that
// got as far as the branch check: one whose fetch failed, one that was
// stopped and one that gave up waiting for another pull too.
//
// Reads a file and touches neither git nor the home: safe on any thread.
#ifndef ZEM_SYNC_LAST_PULL_H_
#define ZEM_SYNC_LAST_PULL_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "zem/sync/pull_step.h"

namespace zem::sync {

struct LastPull {
  enum class Outcome {
    kSucceeded,
    kFailed,           // a git step failed (the fetch included): see step, reason
    kCancelled,        // stopped by the caller
    kPullInProgress,   // gave up waiting for another pull of the repository
    kRecoveryBlocked,  // found something it must not clear by itself
    kDied,             // ended before it could write its outcome (the next
                       // pull wrote this, when it found what it left)
    kOther,            // an invalid branch or work tree, a fatal error
  };
  // When it ended.
  std::chrono::system_clock::time_point ended;
  Outcome outcome = Outcome::kSucceeded;
  // The step that failed, when one did.
  std::optional<PullStep> step;
  // For a failure, the reason as the failure record stores it
  // ("nonzero: ...", "timeout", ...) or what blocked it; empty on success.
  std::string reason;
  // When a pull of this work tree last succeeded, if one ever did.
  std::optional<std::chrono::system_clock::time_point> last_success;
  bool operator==(const LastPull&) const = default;
};

// The last pull of `work_tree` that wrote down its end, or nullopt when none
// did (never pulled, a repository where nothing can be written, a record
// from before the last boot is still given).
std::optional<LastPull> last_pull(const std::filesystem::path& work_tree);

// The state file that last_pull() reads for `work_tree`, whether or not a
// pull has written it yet; nullopt when `work_tree` is no git work tree that
// a pull could use (no ".git" there naming a git directory: not one, or not
// its top level).
std::optional<std::filesystem::path> pull_state_file(const std::filesystem::path& work_tree);

}  // namespace zem::sync

#endif  // ZEM_SYNC_LAST_PULL_H_
