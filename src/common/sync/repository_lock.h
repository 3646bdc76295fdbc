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

// "zem-pull.lock" in the common git directory.
std::optional<std::filesystem::path> pull_lock_path(const std::filesystem::path& work_tree);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_REPOSITORY_LOCK_H_
