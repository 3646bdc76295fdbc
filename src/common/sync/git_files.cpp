#include "common/sync/git_files.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync/repository_lock.h"

namespace zem::sync::internal {
namespace {

namespace fs = std::filesystem;

// A ref file holds one line; packed-refs may be large, but not without end.
constexpr std::uintmax_t kMaxRefFileBytes = std::uintmax_t{4} << 10;
constexpr std::uintmax_t kMaxPackedRefsBytes = std::uintmax_t{256} << 20;
// git follows at most five levels of symbolic refs.
constexpr int kMaxSymrefDepth = 5;

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// The file's first line without its line end; nullopt when unreadable.
std::optional<std::string> first_line(const fs::path& file) {
  platform::FileRead read = platform::read_regular_file(file, kMaxRefFileBytes);
  if (read.status != platform::FileRead::Status::kOk) return std::nullopt;
  std::string& line = read.bytes;
  line.resize(std::min(line.size(), line.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::move(line);
}

bool is_object_id(std::string_view text) {
  // SHA-1 or SHA-256 in hex.
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Refs that live in each work tree's own git directory.
bool is_per_work_tree(std::string_view ref) {
  return ref.find('/') == std::string_view::npos || ref.rfind("refs/bisect/", 0) == 0 ||
         ref.rfind("refs/worktree/", 0) == 0 || ref.rfind("refs/rewritten/", 0) == 0;
}

std::optional<std::string> packed_ref(const fs::path& common_dir, std::string_view ref) {
  const platform::FileRead read =
      platform::read_regular_file(common_dir / "packed-refs", kMaxPackedRefsBytes);
  if (read.status != platform::FileRead::Status::kOk) return std::nullopt;
  std::string_view rest = read.bytes;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.front() == '#' || line.front() == '^') continue;
    if (line.substr(space + 1) == ref && is_object_id(line.substr(0, space))) {
      return std::string(line.substr(0, space));
    }
  }
  return std::nullopt;
}

// The ref file's contents: an object id, or "ref: <target>".
std::optional<std::string> loose_ref(const GitDirs& dirs, std::string_view ref) {
  const fs::path& base = is_per_work_tree(ref) ? dirs.git_dir : dirs.common_dir;
  return first_line(base / platform::path_from_utf8(ref));
}

std::optional<std::string> ref_under(std::string_view ref, std::string_view prefix) {
  if (ref.substr(0, prefix.size()) != prefix || ref.size() == prefix.size()) return std::nullopt;
  return std::string(ref.substr(prefix.size()));
}

std::optional<fs::path> git_dir_named_by_file(const fs::path& work_tree) {
  const std::optional<std::string> line = first_line(work_tree / ".git");
  constexpr std::string_view kPrefix = "gitdir:";
  if (!line || std::string_view(*line).substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view named =
      trim_unicode_white_space(std::string_view(*line).substr(kPrefix.size()));
  if (named.empty()) return std::nullopt;
  fs::path dir = platform::path_from_utf8(named);
  if (dir.is_relative()) dir = work_tree / dir;
  return dir;
}

}  // namespace

std::optional<fs::path> work_tree_git_dir(const fs::path& work_tree) {
  std::error_code ec;
  std::optional<fs::path> dir;
  if (fs::is_directory(work_tree / ".git", ec)) {
    dir = work_tree / ".git";
  } else {
    dir = git_dir_named_by_file(work_tree);
  }
  if (!dir || !is_regular(*dir / "HEAD")) return std::nullopt;
  return dir;
}

std::optional<GitDirs> git_dirs_of(const fs::path& work_tree) {
  std::optional<fs::path> git_dir = work_tree_git_dir(work_tree);
  if (!git_dir) return std::nullopt;
  std::optional<fs::path> common = common_git_dir(work_tree);
  return GitDirs{*git_dir, common ? *common : *git_dir};
}

std::optional<std::string> read_ref_commit(const GitDirs& dirs, std::string_view ref) {
  std::string name(ref);
  for (int depth = 0; depth <= kMaxSymrefDepth; ++depth) {
    const std::optional<std::string> loose = loose_ref(dirs, name);
    if (!loose) return packed_ref(dirs.common_dir, name);
    if (is_object_id(*loose)) return *loose;
    constexpr std::string_view kSymref = "ref: ";
    if (std::string_view(*loose).substr(0, kSymref.size()) != kSymref) return std::nullopt;
    name = loose->substr(kSymref.size());
  }
  return std::nullopt;
}

std::optional<std::string> head_branch(const GitDirs& dirs) {
  const std::optional<std::string> head = first_line(dirs.git_dir / "HEAD");
  constexpr std::string_view kSymref = "ref: ";
  if (!head || std::string_view(*head).substr(0, kSymref.size()) != kSymref) return std::nullopt;
  return ref_under(std::string_view(*head).substr(kSymref.size()), "refs/heads/");
}

std::optional<std::string> branch_being_rebased(const GitDirs& dirs) {
  for (const char* marker : {"rebase-merge", "rebase-apply"}) {
    const fs::path dir = dirs.git_dir / marker;
    if (!present(dir)) continue;
    // rebase-apply is git am's as well; "applying" says it is one.
    if (present(dir / "applying")) return std::nullopt;
    const std::optional<std::string> name = first_line(dir / "head-name");
    if (!name) return std::nullopt;
    return ref_under(*name, "refs/heads/");
  }
  return std::nullopt;
}

bool has_rebase_marker(const GitDirs& dirs) {
  return present(dirs.git_dir / "rebase-merge") || present(dirs.git_dir / "rebase-apply");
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
