// What a pull reads from a repository's own files instead of asking git:
// HEAD, a ref's commit, the work that a git command left in progress. Reads
// only; no git runs. Private to the sync engine.
#ifndef ZEM_SYNC_GIT_FILES_H_
#define ZEM_SYNC_GIT_FILES_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zem/sync/pull_summary.h"

namespace zem::sync::internal {

// The work tree's own git directory: its ".git" directory, or the one that
// its ".git" file names (a linked work tree, a submodule). nullopt when
// there is none, or when it lacks a regular file HEAD.
std::optional<std::filesystem::path> work_tree_git_dir(const std::filesystem::path& work_tree);

// A repository's git directories, found once.
struct GitDirs {
  std::filesystem::path git_dir;     // HEAD, the rebase and merge state
  std::filesystem::path common_dir;  // refs, packed-refs, objects
};
std::optional<GitDirs> git_dirs_of(const std::filesystem::path& work_tree);

// The commit id that `ref` names ("HEAD", "refs/stash",
// "refs/remotes/origin/main"), following symbolic refs, from loose ref files
// and packed-refs; nullopt when it names none or the files cannot tell (a
// ref store in another format).
std::optional<std::string> read_ref_commit(const GitDirs& dirs, std::string_view ref);

// The branch that HEAD names, as the bytes git stored; nullopt for a
// detached HEAD or a HEAD that names no branch.
std::optional<std::string> head_branch(const GitDirs& dirs);

// The branch that a stopped rebase is rebasing (its head-name), as bytes;
// nullopt when no rebase is stopped there ("rebase-apply" of "git am" is no
// rebase) or it rebases a detached HEAD.
std::optional<std::string> branch_being_rebased(const GitDirs& dirs);

// True when "rebase-merge" or "rebase-apply" is there.
bool has_rebase_marker(const GitDirs& dirs);

// The git command that left its work in progress in the git directory: a
// merge, cherry-pick or revert stopped on a conflict, "git am", a rebase.
std::optional<GitOperation> operation_in_progress(const GitDirs& dirs);

// The index's lock file, when one is there.
std::optional<std::filesystem::path> index_lock(const GitDirs& dirs);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_GIT_FILES_H_
