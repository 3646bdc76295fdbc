/*
 * Answers questions about a repository from its own files, starting no git process. A caller goes
 * from the work tree to its git directory, and from there to the ref HEAD names and to the common
 * directory, where that ref can be looked up. The one-line files all go through read_first_line(),
 * and an answer that cannot be had comes back as nullopt or as the path passed in. Nothing is kept
 * between calls, so an answer holds only for the moment of its reads.
 */
#include "common/sync/recovery/repository_files.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/platform.h"
#include "common/support/text.h"

namespace zem::sync::recovery {
namespace {

namespace fs = std::filesystem;

// HEAD, ".git" and state files hold a line.
constexpr std::uintmax_t kMaxLineFileBytes = std::uintmax_t{1} << 16;
// packed-refs of a large repository runs to megabytes.
constexpr std::uintmax_t kMaxPackedRefsBytes = std::uintmax_t{1} << 28;

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

fs::path made_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path made = fs::absolute(path, ec);
  return ec ? path : made;
}

// A relative name counts from `base`, not from the process's current directory: "../x" in "/r/wt"
// becomes "/r/wt/../x", which is not normalised.
fs::path resolved(std::string_view dir, const fs::path& base) {
  fs::path path = platform::path_from_argument(dir);
  if (path.is_relative()) path = base / path;
  return path;
}

}  // namespace

std::optional<std::string> read_first_line(const fs::path& file) {
  platform::FileRead read = platform::read_regular_file(file, kMaxLineFileBytes);
  if (read.status != platform::FileRead::Status::kOk) return std::nullopt;
  // Without a line feed find() gives npos and the whole text is the line. An empty file therefore
  // gives an empty string, not nullopt.
  std::string line = read.bytes.substr(0, read.bytes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<fs::path> own_git_dir(const fs::path& work_tree) {
  const fs::path dot_git = work_tree / ".git";
  // Absolute, as git gets it in GIT_INDEX_FILE after "-C" has moved it.
  if (is_dir(dot_git)) return made_absolute(dot_git);
  constexpr std::string_view kPrefix = "gitdir:";
  const std::optional<std::string> line = read_first_line(dot_git);
  if (!line || !is_valid_utf8(*line) ||
      std::string_view(*line).substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  const std::string_view named =
      trim_unicode_white_space(std::string_view(*line).substr(kPrefix.size()));
  if (named.empty()) return std::nullopt;
  fs::path dir = resolved(named, work_tree);
  // A ".git" file can outlive the directory it names, so the path counts only while that directory
  // exists.
  if (!is_dir(dir)) return std::nullopt;
  return made_absolute(dir);
}

fs::path common_dir_of(const fs::path& git_dir) {
  if (const std::optional<std::string> common = read_first_line(git_dir / "commondir")) {
    if (!common->empty() && is_valid_utf8(*common)) {
      // The name counts from the git directory itself: "../.." in "/r/.git/worktrees/a" leads to
      // "/r/.git".
      fs::path shared = resolved(*common, git_dir);
      if (is_dir(shared)) return shared;
    }
  }
  return git_dir;
}

std::optional<std::string> symbolic_head(const fs::path& git_dir) {
  constexpr std::string_view kPrefix = "ref:";
  const std::optional<std::string> line = read_first_line(git_dir / "HEAD");
  if (!line || std::string_view(*line).substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view ref = std::string_view(*line).substr(kPrefix.size());
  while (!ref.empty() && (ref.front() == ' ' || ref.front() == '\t')) ref.remove_prefix(1);
  while (!ref.empty() && (ref.back() == ' ' || ref.back() == '\t')) ref.remove_suffix(1);
  if (ref.substr(0, 5) != "refs/") return std::nullopt;
  return std::string(ref);
}

// The loose file is looked for first because a ref need not be in packed-refs at all.
std::optional<bool> ref_exists(const fs::path& common_dir, std::string_view ref) {
  // A reftable repository keeps no ref in files of its own name.
  if (is_dir(common_dir / "reftable")) return std::nullopt;
  std::error_code ec;
  const fs::file_status loose =
      fs::symlink_status(common_dir / platform::path_from_argument(ref), ec);
  if (!ec && fs::is_regular_file(loose)) return true;
  platform::FileRead packed =
      platform::read_regular_file(common_dir / "packed-refs", kMaxPackedRefsBytes);
  // No packed-refs file is a definite no, while one that cannot be read leaves the question open.
  if (packed.status == platform::FileRead::Status::kAbsent) return false;
  if (packed.status != platform::FileRead::Status::kOk) return std::nullopt;
  // Lines "<object name> <ref>"; comments begin with '#', peeled tags with '^'.
  std::string_view rest = packed.bytes;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // In "<40 digits> refs/heads/main" the space is at 40 and the rest must equal `ref` whole. The
    // object name check keeps out the "#" header, which has spaces too.
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == ref &&
        is_object_name(line.substr(0, space))) {
      return true;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return false;
}

bool is_object_name(std::string_view text) noexcept {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zem::sync::recovery
