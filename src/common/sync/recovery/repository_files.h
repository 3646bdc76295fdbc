// What the recovery reads from a repository's own files instead of asking
// git: where the work tree's git directory is, what HEAD names, whether a
// branch has a commit. Private to the sync engine.
#ifndef ZEM_SYNC_RECOVERY_REPOSITORY_FILES_H_
#define ZEM_SYNC_RECOVERY_REPOSITORY_FILES_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zem::sync::recovery {

// The work tree's own git directory: its ".git" directory, or the one the
// first "gitdir:" line of its ".git" file names (relative to the work tree).
// nullopt when neither is a directory.
std::optional<std::filesystem::path> own_git_dir(const std::filesystem::path& work_tree);

// The common git directory of `git_dir` (its "commondir" file), else
// `git_dir` itself.
std::filesystem::path common_dir_of(const std::filesystem::path& git_dir);

// The ref that the HEAD file of `git_dir` names ("refs/heads/main"); nullopt
// for a detached HEAD or an unreadable file.
std::optional<std::string> symbolic_head(const std::filesystem::path& git_dir);

// Whether `ref` exists as a loose ref or in packed-refs of `common_dir`;
// nullopt when that cannot be told from the files (a reftable repository,
// an unreadable packed-refs).
std::optional<bool> ref_exists(const std::filesystem::path& common_dir, std::string_view ref);

// A full object name as git writes it in its state files (40 or 64
// lower-case hexadecimal digits).
bool is_object_name(std::string_view text) noexcept;

// The file's first line without its line end; nullopt when unreadable.
std::optional<std::string> read_first_line(const std::filesystem::path& file);

}  // namespace zem::sync::recovery

#endif  // ZEM_SYNC_RECOVERY_REPOSITORY_FILES_H_
