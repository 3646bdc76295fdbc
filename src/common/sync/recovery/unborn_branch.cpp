#include "common/sync/recovery/unborn_branch.h"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "common/sync/git_files.h"
#include "common/sync/work_tree_git.h"

namespace zem::sync::recovery {

std::optional<std::string> unborn_branch(const std::filesystem::path& work_tree) {
  const std::optional<std::filesystem::path> git_dir = internal::own_git_dir(work_tree);
  if (!git_dir) return std::nullopt;
  std::optional<std::string> head = internal::symbolic_head(*git_dir);
  if (!head || head->substr(0, 11) != "refs/heads/") return std::nullopt;
  if (internal::ref_exists(internal::common_git_dir_of(*git_dir), *head) !=
      std::optional<bool>(false)) {
    return std::nullopt;
  }
  return head;
}

GitResult bring_into_unborn(const internal::WorkTreeGit& git, const std::string& branch_ref,
                            const std::string& tracking, std::chrono::nanoseconds merge_limit,
                            std::stop_token stop) {
  // The empty tree in the repository's own hash, from empty input.
  GitResult empty = git.run({"mktree"}, kUnbornStepTimeLimit, stop);
  if (!empty) return empty;
  // A two-tree merge from nothing: files of the work tree that origin does
  // not have stay, staged or not; one it would overwrite stops it here.
  GitResult merged = git.run({"read-tree", "-m", "-u", empty.value(), tracking}, merge_limit, stop);
  if (!merged) return merged;
  return git.run({"update-ref", "-m", "zem-sync: first pull", branch_ref, tracking, ""},
                 kUnbornStepTimeLimit, std::move(stop));
}

}  // namespace zem::sync::recovery
