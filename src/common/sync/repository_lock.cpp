#include "common/sync/repository_lock.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/platform/platform.h"
#include "common/support/text.h"

namespace zem::sync::internal {
namespace {

namespace fs = std::filesystem;

// ".git" and "commondir" files hold a line; anything far larger is not one.
constexpr std::uintmax_t kMaxPointerFileBytes = std::uintmax_t{1} << 16;

// The first line of a small text file, trimmed; nullopt when unreadable or
// empty.
std::optional<std::string> first_line(const fs::path& file) {
  platform::FileRead read = platform::read_regular_file(file, kMaxPointerFileBytes);
  if (read.status != platform::FileRead::Status::kOk || !is_valid_utf8(read.bytes)) {
    return std::nullopt;
  }
  std::string_view text = read.bytes;
  text = trim_unicode_white_space(text.substr(0, text.find('\n')));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// `dir` as git reads it from a file that lies in `base`.
fs::path resolved(std::string_view dir, const fs::path& base) {
  fs::path path = platform::path_from_utf8(dir);
  if (path.is_relative()) path = base / path;
  return path;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::optional<fs::path> own_git_dir(const fs::path& work_tree) {
  fs::path git_dir = work_tree / ".git";
  if (is_dir(git_dir)) return git_dir;
  constexpr std::string_view kPrefix = "gitdir:";
  const std::optional<std::string> line = first_line(git_dir);
  if (!line || std::string_view(*line).substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view named =
      trim_unicode_white_space(std::string_view(*line).substr(kPrefix.size()));
  if (named.empty()) return std::nullopt;
  git_dir = resolved(named, work_tree);
  if (!is_dir(git_dir)) return std::nullopt;
  return git_dir;
}

fs::path common_git_dir_of(const fs::path& own_git_dir) {
  // A linked work tree's own git directory names the shared one.
  if (const std::optional<std::string> common = first_line(own_git_dir / "commondir")) {
    fs::path shared = resolved(*common, own_git_dir);
    if (is_dir(shared)) return shared;
  }
  return own_git_dir;
}

std::optional<fs::path> common_git_dir(const fs::path& work_tree) {
  std::optional<fs::path> git_dir = own_git_dir(work_tree);
  if (!git_dir) return std::nullopt;
  return common_git_dir_of(*git_dir);
}

bool is_git_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_regular_file(dir / "commondir", ec)) return true;
  return fs::is_regular_file(dir / "HEAD", ec) && is_dir(dir / "objects") && is_dir(dir / "refs");
}

std::optional<fs::path> pull_lock_path(const fs::path& work_tree) {
  std::optional<fs::path> dir = common_git_dir(work_tree);
  // A ".git" file that names a directory of any kind ("gitdir: .", "/")
  // must not get our file there.
  if (!dir || !is_git_dir(*dir)) return std::nullopt;
  return *dir / "zem-pull.lck";
}

}  // namespace zem::sync::internal
