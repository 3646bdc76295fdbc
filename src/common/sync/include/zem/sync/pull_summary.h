// What one pull did: what came from origin, what of the person's work went
// where, and what the recovery of an earlier pull's leftovers changed. Given
// to PullObserver::finished once the pull lock is released.
//
// Plain values: nothing here touches git, a file or the home.
#ifndef ZEM_SYNC_PULL_SUMMARY_H_
#define ZEM_SYNC_PULL_SUMMARY_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem/sync/git_error.h"
#include "zem/sync/pull_step.h"

namespace zem::sync {

// One thing a pull changed in the repository before its own steps, to
// clear what an earlier pull (or a git killed under it) left.
struct RecoveryAction {
  enum class Kind {
    kRemoved,    // a lock or temporary file of a dead git of ours: `path`
    kKeptAside,  // a damaged file moved aside: `path` is where it now lies
    kSavedWork,  // the work tree's changes saved as the stash entry `commit`
    kRebuilt,    // a damaged index rebuilt from HEAD: `path`
    kRepaired,   // a half-written or half-removed rebase directory cleared
    kLeftAlone,  // a lock or temporary file that is not ours to remove: `path`,
                 // with its age and what to do in `detail`
  };
  Kind kind = Kind::kRemoved;
  std::filesystem::path path;
  std::string commit;
  // One line for a person: what it was and why it was changed.
  std::string detail;
  bool operator==(const RecoveryAction&) const = default;
};

// A git command that left its work in progress in the repository.
enum class GitOperation {
  kMerge,       // MERGE_HEAD: a merge stopped on a conflict
  kCherryPick,  // CHERRY_PICK_HEAD
  kRevert,      // REVERT_HEAD
  kAm,          // rebase-apply/applying: "git am"
  kRebase,      // rebase-merge, or rebase-apply of a rebase
};

// "merge", "cherry-pick", "revert", "am", "rebase".
std::string_view to_text(GitOperation operation) noexcept;

struct PullSummary {
  // The branch that was pulled (as given, or as read from the work tree).
  std::string branch;
  // The work tree, as the pull was given it.
  std::filesystem::path work_tree;
  // The step that failed, when the pull failed at one.
  std::optional<PullStep> failed_step;
  // The stash step's own error; the pull goes on without it (a rebase then
  // fails on a dirty tree, and this says why the stash did not clear it).
  std::optional<GitError> stash_error;
  // The id of the stash entry this pull made of the work tree's changes
  // (stash@{0} right after the pull), and its abbreviated form as git
  // gives it (asked of git only for PullObserver::finished).
  std::optional<std::string> stash_commit;
  std::optional<std::string> stash_short_commit;
  // The commits that came from origin, and the local commits replayed on
  // top of them; nullopt where the pull did not get that far (or, for a
  // pull without PullObserver::finished, was not asked).
  std::optional<std::uint64_t> commits_fetched;
  std::optional<std::uint64_t> commits_replayed;
  // The branch's own commits on top of origin's after the pull (those
  // replayed, or those already ahead when nothing came).
  std::optional<std::uint64_t> local_commits_ahead;
  // Files changed both by the replayed local commits and by origin since
  // their merge base: where both changed the same lines, the local ones
  // were kept ("-X theirs").
  std::vector<std::string> both_sides_changed;
  // A rebase marker was found before the pull, and its abort really ran
  // and cleared it.
  bool rebase_found = false;
  bool rebase_aborted = false;
  // After a failure: the files a stopped rebase left unmerged (asked of
  // git only for PullObserver::finished), and a merge, am, ... that another
  // git command left in progress (read from the git directory).
  std::vector<std::string> conflicted_files;
  std::optional<GitOperation> operation_in_progress;
  // After a failure: the index's lock file, when one is there (a stash
  // that met it fails without a word).
  std::optional<std::filesystem::path> index_lock;
  // What the recovery removed, kept aside or saved, in order.
  std::vector<RecoveryAction> recovery;
};

}  // namespace zem::sync

#endif  // ZEM_SYNC_PULL_SUMMARY_H_
