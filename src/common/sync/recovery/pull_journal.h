// What a pull writes down as it runs, so that the next pull can heal what a
// death in the middle left, and what it heals. One state file per
// repository, "zem-sync-state.json" in the common git directory beside the
// pull lock (separate from it: on Windows a locked file cannot be read by
// others), with an entry per work tree. Written by atomic replace only by
// the holder of the pull lock (and by a pull that gave up waiting, for its
// own last outcome); not flushed: a record from before the last boot is
// stale and only read for the last outcome. Private to the sync engine.
#ifndef ZEM_SYNC_RECOVERY_PULL_JOURNAL_H_
#define ZEM_SYNC_RECOVERY_PULL_JOURNAL_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync/git_run_hooks.h"
#include "zem/support/result.h"
#include "zem/sync/last_pull.h"
#include "zem/sync/pull.h"
#include "zem/sync/pull_step.h"
#include "zem/sync/pull_summary.h"

namespace zem::sync::internal {

// The branch and its commit before a pull's rebase, read from the
// repository's files ("refs/heads/main" and its id).
struct RebaseStart {
  std::string branch_ref;
  std::string commit;
  bool operator==(const RebaseStart&) const = default;
};

// Who holds the pull lock of a repository, as the holder wrote it.
struct LockHolder {
  platform::ProcessIdentity process;
  std::string boot_id;
  std::chrono::system_clock::time_point since;
  bool operator==(const LockHolder&) const = default;
};

// The state file of the repository that `work_tree` belongs to; nullopt when
// its common git directory is not found (or is no git directory).
std::optional<std::filesystem::path> state_file_path(const std::filesystem::path& work_tree);

// The holder written to the state file at `state_file`, if one is written
// and its record is from this boot.
std::optional<LockHolder> recorded_holder(const std::filesystem::path& state_file);

// The branch and commit that the last pull of `work_tree` that reached its
// rebase recorded before it, from this boot's record.
std::optional<RebaseStart> recorded_rebase_start(const std::filesystem::path& work_tree);

// Reads HEAD's branch and commit from the repository's files: nullopt for a
// detached or unborn HEAD or files that cannot be read.
std::optional<RebaseStart> read_rebase_start(const std::filesystem::path& own_git_dir,
                                             const std::filesystem::path& common_git_dir);

// How long the next pull waits for a dead pull's git processes to end.
inline constexpr std::chrono::seconds kDeadPullWait{10};

class PullJournal {
 public:
  // For the pull of `branch` in `work_tree`, once the pull lock is held
  // (`lock_held`) or known to be unavailable. Reads the state file; writes
  // nothing yet. Without a git directory it records nothing at all.
  PullJournal(const std::filesystem::path& work_tree, std::string branch, bool lock_held);
  PullJournal(const PullJournal&) = delete;
  PullJournal& operator=(const PullJournal&) = delete;
  // A pull that never called finish() (an exception) ends its entry, so that
  // its gits, all ended by the runner, are not taken for a dead pull's.
  ~PullJournal();

  // Writes this process down as the lock's holder, then heals what dead
  // pulls of the repository left (see heal()).
  // RecoveryBlocked, or GitError Cancelled for a stop during the wait for a
  // dead pull's processes.
  Result<Ok, PullError> begin(const std::stop_token& stop);

  // The branch and commit a dead pull of this work tree recorded before its
  // rebase, if its record says it reached it.
  const std::optional<RebaseStart>& dead_pull_rebase_start() const noexcept {
    return dead_rebase_start_;
  }

  // Before `step`'s git is started: writes the step's entry, and gives the
  // hooks that write git's identity and its end. (`step` names the step for
  // the record: "stash", "fetch", "rebase", "abort", or a repair's own.)
  GitRunHooks before_step(const std::string& step);
  // After the step's git returned: when the runner or a signal ended it,
  // removes at once what it left (see heal()).
  void after_step();

  // Adds something the pull changed to clear an earlier one's leftovers.
  void add_action(RecoveryAction action);
  const std::vector<RecoveryAction>& actions() const noexcept { return actions_; }

  // Ends the entry: the outcome becomes the last pull's, the actions are
  // written, the holder is cleared.
  void finish(const PullResult& result, std::optional<PullStep> failed_step);

  // Test support: the state file, or nullopt.
  const std::optional<std::filesystem::path>& file() const noexcept { return file_; }

 private:
  struct State;
  void write();
  // The refs whose lock files a step of this pull can leave.
  std::vector<std::string> branch_refs() const;
  void remove_leftovers_of(const std::string& entry_key, std::size_t step_index,
                           std::chrono::system_clock::time_point until);

  std::filesystem::path work_tree_;
  std::string branch_;
  bool lock_held_ = false;
  bool finished_ = false;
  // begin() wrote this pull's own entry (a blocked begin leaves a dead
  // pull's entry as it found it, for the next attempt).
  bool began_ = false;
  std::optional<std::filesystem::path> file_;
  std::optional<std::filesystem::path> own_dir_;
  std::optional<std::filesystem::path> common_dir_;
  std::string key_;
  // The branch HEAD named when the pull began.
  std::optional<std::string> head_ref_;
  // The look for git's files that begin() made, for the first step.
  std::optional<std::vector<std::filesystem::path>> last_scan_;
  std::unique_ptr<State> state_;
  std::optional<RebaseStart> dead_rebase_start_;
  std::vector<RecoveryAction> actions_;
};

// Writes a pull's outcome as the last pull of `work_tree` without holding
// the lock (a pull that gave up waiting, or one that could not take it).
void record_unlocked_outcome(const std::filesystem::path& work_tree, const PullResult& result,
                             std::optional<PullStep> failed_step);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_RECOVERY_PULL_JOURNAL_H_
