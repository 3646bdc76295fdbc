// The files a killed git can leave in a repository, found from the file
// system alone. Private to the recovery.
#ifndef ZEM_SYNC_RECOVERY_LEFTOVERS_H_
#define ZEM_SYNC_RECOVERY_LEFTOVERS_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zem::sync::internal {

// The lock files (and, with `with_temp_files`, the temporary pack files and
// a fetch's ".keep") that a git of a pull can leave and that are there now:
// index.lock, HEAD.lock, ORIG_HEAD.lock, REBASE_HEAD.lock, AUTO_MERGE.lock,
// CHERRY_PICK_HEAD.lock, index.stash.<pid>.lock, packed-refs.lock,
// refs/stash.lock and "<ref>.lock" for each of `refs`, in the work tree's own
// git directory and the common one; objects/pack/tmp_* and
// objects/pack/*.keep in the common one.
//
// `fixed_names_only` looks for the names known in advance alone (a stat
// each, no directory read): what a step notes before its git starts. The
// others carry a pid or random letters, so none of them can be there before
// the git that makes it; they are told apart by their modification time.
std::vector<std::filesystem::path> present_leftovers(const std::filesystem::path& own_git_dir,
                                                     const std::filesystem::path& common_git_dir,
                                                     const std::vector<std::string>& refs,
                                                     bool with_temp_files,
                                                     bool fixed_names_only = false);

// Temporary object files (objects/pack/tmp_*, objects/??/tmp_obj_*) last
// modified before `older_than`.
std::vector<std::filesystem::path> old_temp_objects(
    const std::filesystem::path& common_git_dir, std::chrono::system_clock::time_point older_than);

// True while git's own housekeeping may be at work: "gc.pid" names a running
// process, or "objects/maintenance.lock" is there.
bool repository_maintenance_running(const std::filesystem::path& common_git_dir);

// When the file was last modified; nullopt when that cannot be read.
std::optional<std::chrono::system_clock::time_point> modified_at(const std::filesystem::path& file);

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_RECOVERY_LEFTOVERS_H_
