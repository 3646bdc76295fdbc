// git for the one work tree a pull was given. Every git of a pull, of its
// recovery and of the command runs through here. Private to the sync engine
// and the command.
#ifndef ZEM_SYNC_WORK_TREE_GIT_H_
#define ZEM_SYNC_WORK_TREE_GIT_H_

#include <chrono>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sync/git_run_hooks.h"
#include "zem/support/result.h"
#include "zem/sync/git_error.h"
#include "zem/sync/pull.h"

namespace zem::sync::internal {

// The variables through which a caller's environment would point git at
// another repository, another index, other objects or a part of the tree,
// whatever "-C" says: git never gets them here. (GIT_CONFIG_* stays: the
// host's configuration and credential helpers.)
std::span<const std::string_view> repository_variables() noexcept;

class WorkTreeGit {
 public:
  // InvalidWorkTree when the path cannot be passed to git exactly (on
  // Windows, a name with an unpaired surrogate); no git runs then. On POSIX
  // git gets the path's bytes as they are.
  static Result<WorkTreeGit, InvalidWorkTree> open(const std::filesystem::path& work_tree);

  // git "-C" <work tree> `args`, under `time_limit`, without the
  // repository_variables(); then `set_env` is set for this call only;
  // `hooks` (may be null) hear of git's process.
  GitResult run(std::vector<std::string> args, std::chrono::nanoseconds time_limit,
                std::stop_token stop,
                const std::vector<std::pair<std::string, std::string>>& set_env = {},
                const GitRunHooks* hooks = nullptr) const;

  // The same, with standard output as git wrote it (neither decoded nor
  // trimmed): for names that need not be UTF-8, such as a branch's.
  GitResult run_for_bytes(std::vector<std::string> args, std::chrono::nanoseconds time_limit,
                          std::stop_token stop) const;

  // The same work tree, each of whose gits (where run() names no hooks of
  // its own) is heard by `hooks`, which must outlive the copy: for steps
  // that run several gits, such as a repair.
  WorkTreeGit with_hooks(const GitRunHooks* hooks) const {
    WorkTreeGit copy = *this;
    copy.hooks_ = hooks;
    return copy;
  }

  const std::filesystem::path& work_tree() const noexcept { return work_tree_; }
  // The work tree as git gets it on its command line.
  const std::string& argument() const noexcept { return argument_; }

 private:
  WorkTreeGit(std::filesystem::path work_tree, std::string argument)
      : work_tree_(std::move(work_tree)), argument_(std::move(argument)) {}

  GitResult run_with(std::vector<std::string> args, std::chrono::nanoseconds time_limit,
                     std::stop_token stop,
                     const std::vector<std::pair<std::string, std::string>>& set_env,
                     bool output_bytes, const GitRunHooks* hooks) const;

  std::filesystem::path work_tree_;
  std::string argument_;
  const GitRunHooks* hooks_ = nullptr;
};

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_WORK_TREE_GIT_H_
