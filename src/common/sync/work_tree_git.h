// git for the one work tree a pull was given. Every git of a pull, of its
// recovery and of the command runs through here. Private to the sync engine
// and the command.
#ifndef ZEM_SYNC_WORK_TREE_GIT_H_
#define ZEM_SYNC_WORK_TREE_GIT_H_

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/sync/git_run_hooks.h"
#include "zem/support/result.h"
#include "zem/sync/git_error.h"
#include "zem/sync/pull.h"

namespace zem::sync::internal {

class WorkTreeGit {
 public:
  // InvalidWorkTree when the path cannot be passed to git exactly.
  static Result<WorkTreeGit, InvalidWorkTree> open(const std::filesystem::path& work_tree);

  // git "-C" <work tree> `args`, under `time_limit`; `set_env` is set for
  // this call only; `hooks` (may be null) hear of git's process.
  GitResult run(std::vector<std::string> args, std::chrono::nanoseconds time_limit,
                std::stop_token stop,
                const std::vector<std::pair<std::string, std::string>>& set_env = {},
                const GitRunHooks* hooks = nullptr) const;

  const std::filesystem::path& work_tree() const noexcept { return work_tree_; }
  // The work tree as git gets it on its command line.
  const std::string& argument() const noexcept { return argument_; }

 private:
  WorkTreeGit(std::filesystem::path work_tree, std::string argument)
      : work_tree_(std::move(work_tree)), argument_(std::move(argument)) {}

  std::filesystem::path work_tree_;
  std::string argument_;
};

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_WORK_TREE_GIT_H_
