// Why a pull failed, for a person: the kind of failure, whether the next
// pull meets it again, git's own lines and one hint on what to do next.
//
// explain() runs no git; it reads at most the age of a lock file that git
// named. The other functions are pure. All may be called from any thread.
#ifndef ZEM_SYNC_EXPLAIN_H_
#define ZEM_SYNC_EXPLAIN_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem/sync/pull.h"
#include "zem/sync/pull_step.h"
#include "zem/sync/pull_summary.h"

namespace zem::sync {

struct Explanation {
  // What kind of failure, as a word that stays: "authentication",
  // "unreachable", "no-origin-remote", "missing-branch", "conflict",
  // "left-by-another-tool", "not-a-repository", "detached-head", "timeout",
  // "cancelled", "pull-in-progress", "invalid-branch-name",
  // "invalid-work-tree", the recovery's "live-process", "foreign-lock",
  // "save-failed", "unusable-rebase", "lock-path-not-a-file"; "other".
  // More may come: treat an unknown one as "other".
  std::string kind;
  // The step whose failure this explains: the stash, not the rebase, when a
  // lock file stopped the stash and the rebase then met the dirty tree.
  std::optional<PullStep> step;
  // Whether the next pull meets it again unless someone acts: true for a
  // conflict and for work left by another tool, false for a timeout, an
  // unreachable remote, a stop.
  bool recurs = false;
  // One line for a person: "could not pull origin/main: the rebase failed".
  std::string headline;
  // What failed in a few words or git's standard error (trimmed, with
  // credentials in URLs masked): the stored form of the failure.
  std::string text;
  // git's own lines: no empty ones, no progress lines (which git ends with
  // a bare CR), no colour codes, credentials masked.
  std::vector<std::string> git_lines;
  // One sentence on what a person does next, without "hint: "; empty when
  // there is nothing to advise.
  std::string hint;
  // The command that the hint suggests, as its arguments ("git", "-C", the
  // work tree, ...), for a caller to quote for its platform; empty when the
  // hint suggests none. An argument in capitals ("URL", "BRANCH") is for the
  // person to fill in.
  std::vector<std::string> hint_command;
  // For a conflict: the files git left unmerged.
  std::vector<std::string> conflicted_files;
  // For a lock file that git named: its path and how long ago it was made.
  std::optional<std::string> lock_file;
  std::optional<std::chrono::seconds> lock_age;
  // For work left by another tool: which git command left it.
  std::optional<GitOperation> operation;
  // For a timeout: the step's limit.
  std::optional<std::chrono::seconds> time_limit;
};

// Why the pull whose summary this is failed with `error`. `summary` may be a
// default PullSummary (a pull without PullObserver::finished); the
// explanation then knows less (no conflicted files, no work in progress).
Explanation explain(const PullError& error, const PullSummary& summary);

// "the fetch from origin", "the rebase", ... as a sentence names the step.
std::string step_phrase(PullStep step);

// "30 s", "2 min", "2 min 5 s".
std::string limit_text(std::chrono::seconds limit);

// git's standard error as lines of their own, as Explanation::git_lines.
std::vector<std::string> git_lines_of(std::string_view stderr_text);

// The text as one word for a shell: as it is when it holds only characters
// that no shell treats specially, else in quotes ("..." where that keeps it
// as it is, which also serves cmd.exe, else '...').
std::string shell_word(std::string_view text);

// The arguments as one line for a shell, each one a shell_word().
std::string command_text(const std::vector<std::string>& args);

}  // namespace zem::sync

#endif  // ZEM_SYNC_EXPLAIN_H_
