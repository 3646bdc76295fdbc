#include "common/sync/work_tree_git.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform/platform.h"
#include "zem/sync/git_runner.h"

namespace zem::sync::internal {
namespace {

// A dotfiles setup or a script that exported GIT_DIR or GIT_WORK_TREE would
// otherwise have the stash take another repository's files and the rebase
// replace another directory's, while "-C" names this work tree.
constexpr std::array<std::string_view, 14> kRepositoryVariables = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_GRAFT_FILE",
    "GIT_REPLACE_REF_BASE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_INTERNAL_SUPER_PREFIX",
};

}  // namespace

std::span<const std::string_view> repository_variables() noexcept { return kRepositoryVariables; }

Result<WorkTreeGit, InvalidWorkTree> WorkTreeGit::open(const std::filesystem::path& work_tree) {
  // Never a stand-in: a name with U+FFFD in place of what is not Unicode
  // can name another directory.
  std::optional<std::string> argument = platform::path_as_argument(work_tree);
  if (!argument) return Err{InvalidWorkTree{work_tree}};
  return WorkTreeGit(work_tree, std::move(*argument));
}

GitResult WorkTreeGit::run(std::vector<std::string> args, std::chrono::nanoseconds time_limit,
                           std::stop_token stop,
                           const std::vector<std::pair<std::string, std::string>>& set_env,
                           const GitRunHooks* hooks) const {
  return run_with(std::move(args), time_limit, std::move(stop), set_env, false,
                  hooks != nullptr ? hooks : hooks_);
}

GitResult WorkTreeGit::run_for_bytes(std::vector<std::string> args,
                                     std::chrono::nanoseconds time_limit,
                                     std::stop_token stop) const {
  return run_with(std::move(args), time_limit, std::move(stop), {}, true, hooks_);
}

GitResult WorkTreeGit::run_with(std::vector<std::string> args, std::chrono::nanoseconds time_limit,
                                std::stop_token stop,
                                const std::vector<std::pair<std::string, std::string>>& set_env,
                                bool output_bytes, const GitRunHooks* hooks) const {
  args.insert(args.begin(), {"-C", argument_});
  GitRunOptions options;
  options.environment.unset.assign(kRepositoryVariables.begin(), kRepositoryVariables.end());
  // Set after the removal, so that a call of the library's own (a
  // temporary index) still gets its variable.
  options.environment.set = set_env;
  options.output_bytes = output_bytes;
  return run_git_with_hooks(args, time_limit, std::move(stop), options,
                            hooks != nullptr ? *hooks : GitRunHooks{});
}

}  // namespace zem::sync::internal
