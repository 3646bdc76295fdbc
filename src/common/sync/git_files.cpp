#include "common/sync/git_files.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"

namespace zem::sync::internal {
namespace {

namespace fs = std::filesystem;

// HEAD, a loose ref, ".git", "commondir" and git's state files hold a line
// or two; anything far larger is not one of them.
constexpr std::uintmax_t kMaxLineFileBytes = std::uintmax_t{1} << 16;
constexpr std::uintmax_t kMaxGitFileBytes = std::uintmax_t{1} << 20;
// packed-refs of a repository with very many tags runs to megabytes.
constexpr std::uintmax_t kMaxPackedRefsBytes = std::uintmax_t{256} << 20;
// git follows at most five levels of symbolic refs.
constexpr int kMaxSymrefDepth = 5;

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// There in any form, a dangling symbolic link included.
bool present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Its attributes can be read (through symbolic links).
bool exists_through_links(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// `dir` as git reads it from a file that lies in `base`: bytes as they are.
fs::path resolved(std::string_view dir, const fs::path& base) {
  fs::path path = platform::path_from_argument(dir);
  if (path.is_relative()) path = base / path;
  return path;
}

// The directory that one line of a ".git" file names, if it is a
// "gitdir:" line naming one.
std::optional<fs::path> gitdir_in_line(std::string_view line, const fs::path& work_tree) {
  constexpr std::string_view kPrefix = "gitdir:";
  line = trim_unicode_white_space(line);
  if (!starts_with(line, kPrefix)) return std::nullopt;
  const std::string_view value = trim_unicode_white_space(line.substr(kPrefix.size()));
  // An empty value names no directory; joined as it is, it would name the
  // work tree itself.
  if (value.empty()) return std::nullopt;
  // git reads a relative gitdir from the directory that holds the file, not
  // from wherever this process happens to be.
  return resolved(value, work_tree);
}

// The target of a symbolic ref's contents ("ref: <target>").
std::optional<std::string_view> symref_target(std::string_view contents) {
  constexpr std::string_view kPrefix = "ref:";
  if (!starts_with(contents, kPrefix)) return std::nullopt;
  const std::string_view target = trim_blanks(contents.substr(kPrefix.size()));
  if (target.empty()) return std::nullopt;
  return target;
}

std::optional<std::string> ref_under(std::string_view ref, std::string_view prefix) {
  if (!starts_with(ref, prefix) || ref.size() == prefix.size()) return std::nullopt;
  return std::string(ref.substr(prefix.size()));
}

// A reftable repository keeps no ref in files of its own name.
bool is_reftable(const fs::path& common_dir) { return is_dir(common_dir / "reftable"); }

// Refs that live in each work tree's own git directory.
bool is_per_work_tree(std::string_view ref) {
  return ref.find('/') == std::string_view::npos || starts_with(ref, "refs/bisect/") ||
         starts_with(ref, "refs/worktree/") || starts_with(ref, "refs/rewritten/");
}

enum class Packed { kFound, kMissing, kUnreadable };

// Looks `ref` up in packed-refs: lines "<object id> <ref>"; comments begin
// with '#', peeled tags with '^'.
Packed packed_ref(const fs::path& common_dir, std::string_view ref, std::string* commit) {
  const platform::FileRead read =
      platform::read_regular_file(common_dir / "packed-refs", kMaxPackedRefsBytes);
  if (read.status == platform::FileRead::Status::kAbsent) return Packed::kMissing;
  if (read.status != platform::FileRead::Status::kOk) return Packed::kUnreadable;
  std::string_view rest = read.bytes;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != ref) continue;
    if (!is_object_id(line.substr(0, space))) continue;
    if (commit != nullptr) *commit = std::string(line.substr(0, space));
    return Packed::kFound;
  }
  return Packed::kMissing;
}

}  // namespace

std::optional<std::string> read_first_line(const fs::path& file) {
  platform::FileRead read = platform::read_regular_file(file, kMaxLineFileBytes);
  if (read.status != platform::FileRead::Status::kOk) return std::nullopt;
  std::string& line = read.bytes;
  line.erase(std::min(line.find('\n'), line.size()));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::move(line);
}

bool is_object_id(std::string_view text) noexcept {
  // SHA-1 or SHA-256 in hex.
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> read_git_file(const fs::path& work_tree) {
  platform::FileRead read = platform::read_regular_file(work_tree / ".git", kMaxGitFileBytes);
  if (read.status != platform::FileRead::Status::kOk) return std::nullopt;
  return std::move(read.bytes);
}

std::vector<fs::path> named_git_dirs(std::string_view git_file, const fs::path& work_tree) {
  std::vector<fs::path> dirs;
  std::string_view rest = git_file;
  while (true) {
    const std::size_t lf = rest.find('\n');
    if (std::optional<fs::path> dir = gitdir_in_line(rest.substr(0, lf), work_tree)) {
      dirs.push_back(std::move(*dir));
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return dirs;
}

std::optional<fs::path> own_git_dir(const fs::path& work_tree) {
  fs::path dot_git = work_tree / ".git";
  if (is_dir(dot_git)) return dot_git;
  const std::optional<std::string> line = read_first_line(dot_git);
  if (!line) return std::nullopt;
  std::optional<fs::path> dir = gitdir_in_line(*line, work_tree);
  if (!dir || !is_dir(*dir)) return std::nullopt;
  return dir;
}

fs::path common_git_dir_of(const fs::path& own_git_dir) {
  // A linked work tree's own git directory names the shared one.
  if (const std::optional<std::string> line = read_first_line(own_git_dir / "commondir")) {
    const std::string_view common = trim_unicode_white_space(*line);
    if (!common.empty()) {
      fs::path shared = resolved(common, own_git_dir);
      if (is_dir(shared)) return shared;
    }
  }
  return own_git_dir;
}

std::optional<fs::path> common_git_dir(const fs::path& work_tree) {
  const std::optional<fs::path> git_dir = own_git_dir(work_tree);
  if (!git_dir) return std::nullopt;
  return common_git_dir_of(*git_dir);
}

bool is_git_dir(const fs::path& dir) {
  if (is_regular(dir / "commondir")) return true;
  return is_regular(dir / "HEAD") && is_dir(dir / "objects") && is_dir(dir / "refs");
}

std::optional<GitDirs> git_dirs_of(const fs::path& work_tree) {
  std::optional<fs::path> git_dir = own_git_dir(work_tree);
  if (!git_dir || !is_regular(*git_dir / "HEAD")) return std::nullopt;
  fs::path common = common_git_dir_of(*git_dir);
  return GitDirs{std::move(*git_dir), std::move(common)};
}

std::optional<std::string> symbolic_head(const fs::path& git_dir) {
  const std::optional<std::string> line = read_first_line(git_dir / "HEAD");
  if (!line) return std::nullopt;
  const std::optional<std::string_view> ref = symref_target(*line);
  if (!ref || !starts_with(*ref, "refs/")) return std::nullopt;
  return std::string(*ref);
}

std::optional<std::string> head_branch(const GitDirs& dirs) {
  const std::optional<std::string> ref = symbolic_head(dirs.git_dir);
  if (!ref) return std::nullopt;
  return ref_under(*ref, "refs/heads/");
}

std::optional<bool> ref_exists(const fs::path& common_dir, std::string_view ref) {
  if (is_reftable(common_dir)) return std::nullopt;
  std::error_code ec;
  const fs::file_status loose =
      fs::symlink_status(common_dir / platform::path_from_argument(ref), ec);
  if (!ec && fs::is_regular_file(loose)) return true;
  switch (packed_ref(common_dir, ref, nullptr)) {
    case Packed::kFound:
      return true;
    case Packed::kMissing:
      return false;
    case Packed::kUnreadable:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> read_ref_commit(const GitDirs& dirs, std::string_view ref) {
  if (is_reftable(dirs.common_dir)) return std::nullopt;
  std::string name(ref);
  for (int depth = 0; depth <= kMaxSymrefDepth; ++depth) {
    const fs::path& base = is_per_work_tree(name) ? dirs.git_dir : dirs.common_dir;
    const std::optional<std::string> loose =
        read_first_line(base / platform::path_from_argument(name));
    if (!loose) {
      std::string commit;
      if (packed_ref(dirs.common_dir, name, &commit) != Packed::kFound) return std::nullopt;
      return commit;
    }
    const std::string_view contents = trim_blanks(*loose);
    if (is_object_id(contents)) return std::string(contents);
    const std::optional<std::string_view> target = symref_target(contents);
    if (!target) return std::nullopt;
    name = std::string(*target);
  }
  return std::nullopt;
}

std::optional<fs::path> rebase_marker_in(const fs::path& git_dir) {
  for (const char* name : {"rebase-merge", "rebase-apply"}) {
    if (exists_through_links(git_dir / name)) return git_dir / name;
  }
  return std::nullopt;
}

bool has_rebase_marker(const GitDirs& dirs) { return rebase_marker_in(dirs.git_dir).has_value(); }

std::optional<std::string> branch_being_rebased(const GitDirs& dirs) {
  const std::optional<fs::path> marker = rebase_marker_in(dirs.git_dir);
  if (!marker) return std::nullopt;
  // rebase-apply is git am's as well; "applying" says it is one.
  if (present(*marker / "applying")) return std::nullopt;
  const std::optional<std::string> name = read_first_line(*marker / "head-name");
  if (!name) return std::nullopt;
  return ref_under(trim_blanks(*name), "refs/heads/");
}

std::optional<GitOperation> operation_in_progress(const GitDirs& dirs) {
  if (present(dirs.git_dir / "rebase-apply" / "applying")) return GitOperation::kAm;
  if (has_rebase_marker(dirs)) return GitOperation::kRebase;
  if (present(dirs.git_dir / "MERGE_HEAD")) return GitOperation::kMerge;
  if (present(dirs.git_dir / "CHERRY_PICK_HEAD")) return GitOperation::kCherryPick;
  if (present(dirs.git_dir / "REVERT_HEAD")) return GitOperation::kRevert;
  return std::nullopt;
}

std::optional<fs::path> index_lock(const GitDirs& dirs) {
  fs::path lock = dirs.git_dir / "index.lock";
  if (!present(lock)) return std::nullopt;
  return lock;
}

}  // namespace zem::sync::internal
