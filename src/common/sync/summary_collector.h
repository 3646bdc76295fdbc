// Gathers a pull's PullSummary as the pull runs: what it can read from the
// repository's files before and after each step at no cost, and, only for a
// caller that wants the summary, a few read-only git queries at its end.
// Private to the sync engine.
#ifndef ZEM_SYNC_SUMMARY_COLLECTOR_H_
#define ZEM_SYNC_SUMMARY_COLLECTOR_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/sync/git_files.h"
#include "zem/sync/git_error.h"
#include "zem/sync/pull.h"
#include "zem/sync/pull_summary.h"

namespace zem::sync::internal {

class WorkTreeGit;

// Each of the queries at the end of a pull; there are at most
// kMaxSummaryQueries of them.
inline constexpr std::chrono::seconds kSummaryQueryTimeLimit{10};
inline constexpr int kMaxSummaryQueries = 3;

class SummaryCollector {
 public:
  // `queries`: whether the git queries at the end run.
  SummaryCollector(std::string_view branch, const std::filesystem::path& work_tree, bool queries);

  // As each step begins.
  void step_started(PullStep step);
  // Once the recovery has run: whether the marker that it found is gone.
  void recovery_done(bool marker_found);
  void before_stash();
  void after_stash(const GitResult& stashed);
  // Under the pull lock, once the pull's result is known.
  void finish(const WorkTreeGit& git, const PullResult& result, const std::stop_token& stop);

  const PullSummary& summary() const noexcept { return summary_; }
  PullSummary& summary() noexcept { return summary_; }

 private:
  GitResult query(const WorkTreeGit& git, std::vector<std::string> args, std::stop_token stop);
  void count_and_compare(const WorkTreeGit& git, const std::stop_token& stop);

  PullSummary summary_;
  std::optional<GitDirs> dirs_;
  bool queries_;
  std::optional<PullStep> last_step_;
  std::optional<std::string> head_before_;
  std::optional<std::string> stash_before_;
};

}  // namespace zem::sync::internal

#endif  // ZEM_SYNC_SUMMARY_COLLECTOR_H_
