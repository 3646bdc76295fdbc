#include "common/sync/repository_lock.h"

#include <filesystem>
#include <optional>

#include "common/sync/git_files.h"

namespace zem::sync::internal {

std::optional<std::filesystem::path> pull_lock_path(const std::filesystem::path& work_tree) {
  std::optional<std::filesystem::path> dir = common_git_dir(work_tree);
  // A ".git" file that names a directory of any kind ("gitdir: .", "/")
  // must not get our file there.
  if (!dir || !is_git_dir(*dir)) return std::nullopt;
  return *dir / "zem-pull.lck";
}

}  // namespace zem::sync::internal
