#include "common/sync/work_tree_git.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "zem/sync/git_runner.h"

namespace zem::sync::internal {
namespace {

// Until the runner takes an environment per call, a call's variables are set
// in this process for the call's length. Every git of this class holds the
// lock shared, a call with variables holds it alone, so no other git started
// here inherits them.
std::shared_mutex& environment_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// Restores the variables a call set, as they were before it.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& set_env) {
    for (const auto& [name, value] : set_env) {
      platform::EnvValue before = platform::get_env(name);
      const std::string* text = std::get_if<std::string>(&before);
      saved_.emplace_back(name, text != nullptr ? std::optional<std::string>(*text) : std::nullopt);
      (void)platform::set_env(name, value);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        (void)platform::set_env(name, *value);
      } else {
        (void)platform::unset_env(name);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

Result<WorkTreeGit, InvalidWorkTree> WorkTreeGit::open(const std::filesystem::path& work_tree) {
  return WorkTreeGit(work_tree, platform::path_to_utf8_lossy(work_tree));
}

GitResult WorkTreeGit::run(std::vector<std::string> args, std::chrono::nanoseconds time_limit,
                           std::stop_token stop,
                           const std::vector<std::pair<std::string, std::string>>& set_env) const {
  args.insert(args.begin(), {"-C", argument_});
  if (set_env.empty()) {
    const std::shared_lock<std::shared_mutex> lock(environment_mutex());
    return run_git_with_timeout(args, time_limit, std::move(stop));
  }
  const std::unique_lock<std::shared_mutex> lock(environment_mutex());
  const ScopedEnvironment environment(set_env);
  return run_git_with_timeout(args, time_limit, std::move(stop));
}

}  // namespace zem::sync::internal
