// What the sync engine reads from a repository's own files instead of
// asking git: where a work tree's git directories are, what HEAD names, a
// ref's commit, the work that a git command left in progress. Reads only;
// no git runs. Names read from these files are bytes: a ref or a path that
// is not UTF-8 passes through as it is. Private to the sync engine.
#ifndef ZEM_SYNC_GIT_FILES_H_
#define ZEM_SYNC_GIT_FILES_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem/sync/pull_summary.h"

namespace zem::sync::internal {

// The file's first line without its line end ("\n" or "\r\n"); nullopt when
// it is no regular file or cannot be read.
std::optional<std::string> read_first_line(const std::filesystem::path& file);

// A full object name as git writes it in its files (40 or 64 lower-case
// hexadecimal digits).
bool is_object_id(std::string_view text) noexcept;

// The contents of the work tree's ".git" file; nullopt when it is no
// regular file or cannot be read.
std::optional<std::string> read_git_file(const std::filesystem::path& work_tree);

// The directories that the "gitdir:" lines of `git_file` (the contents of
// the work tree's ".git" file) name, in order, a relative one taken from the
// work tree (where the file lies).
std::vector<std::filesystem::path> named_git_dirs(std::string_view git_file,
                                                  const std::filesystem::path& work_tree);

// The work tree's own git directory: its ".git" directory, or the directory
// that the first line ("gitdir: <dir>") of its ".git" file names (for a
// linked work tree, "worktrees/<name>" in the common one). nullopt when
// neither is a directory.
std::optional<std::filesystem::path> own_git_dir(const std::filesystem::path& work_tree);

// The common git directory of the work tree whose own git directory is
// `own_git_dir`: the directory its "commondir" file names (a relative one
// taken from `own_git_dir`), else `own_git_dir` itself.
std::filesystem::path common_git_dir_of(const std::filesystem::path& own_git_dir);

// common_git_dir_of(own_git_dir(work_tree)).
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& work_tree);

// True for a directory that git would take for a git directory: it holds a
// regular file "HEAD" and the directories "objects" and "refs", or a
// "commondir" file.
bool is_git_dir(const std::filesystem::path& dir);

// A repository's git directories, found once.
struct GitDirs {
  std::filesystem::path git_dir;     // HEAD, the rebase and merge state
  std::filesystem::path common_dir;  // refs, packed-refs, objects
};
// nullopt when the work tree has no own git directory with a regular file
// HEAD.
std::optional<GitDirs> git_dirs_of(const std::filesystem::path& work_tree);

// The ref that the HEAD file of `git_dir` names ("refs/heads/main"); nullopt
// for a detached HEAD or an unreadable file.
std::optional<std::string> symbolic_head(const std::filesystem::path& git_dir);

// The branch that HEAD names ("main"); nullopt for a detached HEAD or a HEAD
// that names no branch.
std::optional<std::string> head_branch(const GitDirs& dirs);

// Whether `ref` exists as a loose ref or in packed-refs of `common_dir`;
// nullopt when the files cannot tell (a reftable repository, an unreadable
// packed-refs).
std::optional<bool> ref_exists(const std::filesystem::path& common_dir, std::string_view ref);

// The commit id that `ref` names ("HEAD", "refs/stash",
// "refs/remotes/origin/main"), following symbolic refs, from loose ref files
// and packed-refs; nullopt when it names none or the files cannot tell (a
// reftable repository).
std::optional<std::string> read_ref_commit(const GitDirs& dirs, std::string_view ref);

// "rebase-merge" or "rebase-apply" in `git_dir` when one is there (a plain
// file counts as well as git's directory).
std::optional<std::filesystem::path> rebase_marker_in(const std::filesystem::path& git_dir);

// True when "rebase-merge" or "rebase-apply" is there.
bool has_rebase_marker(const GitDirs& dirs);

// The branch that a stopped rebase is rebasing (its head-name), as bytes;
// nullopt when no rebase is stopped there ("rebase-apply" of "git am" is no
// rebase) or it rebases a detached HEAD.
std::optional<std::string> branch_being_rebased(const GitDirs& dirs);

// The git command that left its work in progress in the git directory: a
// merge, cherry-pick or revert stopped on a conflict, "git am", a rebase.
std::optional<GitOperation> operation_in_progress(const GitDirs& dirs);

// The index's lock file, when one is there.
std::optional<std::filesystem::path> index_lock(const GitDirs& dirs);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_GIT_FILES_H_
