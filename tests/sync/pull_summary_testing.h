// Fixtures of the tests of what a pull tells its observer when it ends: the
// pull with its summaries.
#ifndef ZEM_TESTS_SYNC_PULL_SUMMARY_TESTING_H_
#define ZEM_TESTS_SYNC_PULL_SUMMARY_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "zem/sync/pull.h"
#include "zem/sync/pull_summary.h"

namespace zem::sync::test_support {

// A pull with `finished` set: its result and every summary it was given.
struct SummarisedPull {
  PullResult result = Ok{};
  std::vector<PullSummary> summaries;
  // Whether the pull lock was free when `finished` was called.
  std::vector<bool> lock_free;
};

// Pulls `branch`, or the work tree's current branch when none is named.
inline SummarisedPull pull_with_summary(const std::optional<std::string>& branch,
                                        const std::filesystem::path& work_tree,
                                        std::stop_token stop = {}) {
  SummarisedPull pull;
  PullObserver observer;
  observer.finished = [&](const PullSummary& summary) {
    pull.summaries.push_back(summary);
    const std::optional<std::filesystem::path> lock = internal::pull_lock_path(work_tree);
    bool free = true;
    if (lock) {
      auto taken = platform::FileLock::acquire(*lock, std::chrono::milliseconds(0), {});
      free = std::holds_alternative<platform::FileLock>(taken);
    }
    pull.lock_free.push_back(free);
  };
  pull.result = branch ? pull_branch(*branch, work_tree, std::move(stop), observer)
                       : pull_current_branch(work_tree, std::move(stop), observer);
  return pull;
}

}  // namespace zem::sync::test_support

#endif  // ZEM_TESTS_SYNC_PULL_SUMMARY_TESTING_H_
