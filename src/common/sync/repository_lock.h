// Where the pull lock of a repository lives (one pull of it at a time,
// across processes and threads; pull.cpp takes it). Private to the sync
// engine.
#ifndef ZEM_SYNC_REPOSITORY_LOCK_H_
#define ZEM_SYNC_REPOSITORY_LOCK_H_

#include <filesystem>
#include <optional>

namespace zem::sync::internal {

// The repository's common git directory, found from the file system alone:
// the work tree's ".git" directory, or for a linked work tree (or a
// submodule) the directory that its ".git" file names, and from there the
// one its "commondir" file names. nullopt when neither can be read.
std::optional<std::filesystem::path> common_git_dir(const std::filesystem::path& work_tree);

// The work tree's own git directory: its ".git" directory, or the one its
// ".git" file names (for a linked work tree, "worktrees/<name>" in the
// common one). nullopt when it cannot be read.
std::optional<std::filesystem::path> own_git_dir(const std::filesystem::path& work_tree);

// The common git directory of the work tree whose own git directory is
// `own_git_dir` (itself, or what its "commondir" file names).
std::filesystem::path common_git_dir_of(const std::filesystem::path& own_git_dir);

// True for a directory that git would take for a git directory: it holds a
// regular file "HEAD" and the directories "objects" and "refs", or a
// "commondir" file.
bool is_git_dir(const std::filesystem::path& dir);

// "zem-pull.lck" in the common git directory; nullopt unless that is a git
// directory. (Not "*.lock": the common advice for a stuck repository is to
// delete those.)
std::optional<std::filesystem::path> pull_lock_path(const std::filesystem::path& work_tree);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_REPOSITORY_LOCK_H_
