#include "common/sync/work_tree_git.h"

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/platform.h"
#include "zem/sync/git_runner.h"

namespace zem::sync::internal {

Result<WorkTreeGit, InvalidWorkTree> WorkTreeGit::open(const std::filesystem::path& work_tree) {
  return WorkTreeGit(work_tree, platform::path_to_utf8_lossy(work_tree));
}

GitResult WorkTreeGit::run(std::vector<std::string> args, std::chrono::nanoseconds time_limit,
                           std::stop_token stop,
                           const std::vector<std::pair<std::string, std::string>>& set_env,
                           const GitRunHooks* hooks) const {
  (void)set_env;
  args.insert(args.begin(), {"-C", argument_});
  if (hooks != nullptr) return run_git_with_hooks(args, time_limit, std::move(stop), *hooks);
  return run_git_with_timeout(args, time_limit, std::move(stop));
}

}  // namespace zem::sync::internal
