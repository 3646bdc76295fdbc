// Brings a work tree's branch up to date from "origin" by stash, fetch and
// rebase, naming the remote branch explicitly so that no upstream tracking
// is needed.
#ifndef ZEM_SYNC_PULL_H_
#define ZEM_SYNC_PULL_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/support/result.h"
#include "common/sync/git_error.h"

namespace zem::sync {

// The branch name would not be a valid branch for git (it could be taken
// for an option or a refspec); no git command was run.
struct InvalidBranchName {
  std::string branch;
  bool operator==(const InvalidBranchName&) const = default;
};

using PullError = std::variant<GitError, InvalidBranchName>;
using PullResult = Result<Ok, PullError>;

// The GitError's debug text, or "InvalidBranchName(\"...\")".
std::string debug_text(const PullError& error);

// git's own rules for branch names (`git check-ref-format --branch`), and
// no leading '+', which git allows but a refspec would take as forcing.
bool is_valid_branch_name(std::string_view branch) noexcept;

// Aborts an interrupted rebase, stashes local changes (including untracked
// files), fetches `branch` from "origin" into "origin/<branch>" (an explicit
// forced refspec) and rebases the current branch onto "origin/<branch>" with
// "-X theirs"; records the rebase's outcome.
PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree);

}  // namespace zem::sync

#endif  // ZEM_SYNC_PULL_H_
