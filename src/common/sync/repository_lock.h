// Where the pull lock of a repository lives (one pull of it at a time,
// across processes and threads; pull.cpp takes it). Private to the sync
// engine.
#ifndef ZEM_SYNC_REPOSITORY_LOCK_H_
#define ZEM_SYNC_REPOSITORY_LOCK_H_

#include <filesystem>
#include <optional>

// The git directories the lock is found from.
#include "common/sync/git_files.h"

namespace zem::sync::internal {

// "zem-pull.lck" in the common git directory; nullopt unless that is a git
// directory. (Not "*.lock": the common advice for a stuck repository is to
// delete those.)
std::optional<std::filesystem::path> pull_lock_path(const std::filesystem::path& work_tree);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_REPOSITORY_LOCK_H_
