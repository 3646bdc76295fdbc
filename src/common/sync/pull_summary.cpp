/*
 * Gathers what a pull did while it runs and fills the summary its observer receives. The pull
 * reports to the collector in order: the steps as they start, the end of the recovery, then the
 * moments just before and after the stash. References read at those moments are kept, because the
 * rebase later moves HEAD. finish() comes last and derives the failed step, commit counts,
 * conflicts and stash id from them, running git only when queries were asked for.
 */
#include "zem/sync/pull_summary.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/sync/git_files.h"
#include "common/sync/summary_collector.h"
#include "common/sync/work_tree_git.h"

namespace zem::sync {

std::string_view to_text(GitOperation operation) noexcept {
  switch (operation) {
    case GitOperation::kMerge:
      return "merge";
    case GitOperation::kCherryPick:
      return "cherry-pick";
    case GitOperation::kRevert:
      return "revert";
    case GitOperation::kAm:
      return "am";
    case GitOperation::kRebase:
      return "rebase";
  }
  // Reached only by a value outside the enumerators above; with no default label, a compiler can
  // warn when a new one is not handled.
  return "merge";
}

namespace internal {
namespace {

// Any non-digit gives nullopt, even a trailing newline: "12" is 12, "12\n" is nothing. The text
// must therefore arrive already stripped.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// NUL-separated names, as "-z" gives them.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    // Empty pieces are dropped, and a last name without its NUL is still kept: "a\0\0b" gives a
    // and b.
    if (end > 0) names.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return names;
}

// False for a cancelled pull or a refused branch name, so finish() looks for conflicts only after
// git itself reported failure.
bool is_nonzero_failure(const PullResult& result) {
  if (result) return false;
  const auto* git_error = std::get_if<GitError>(&result.error());
  return git_error != nullptr && std::holds_alternative<Nonzero>(*git_error);
}

}  // namespace

// The branch may be empty here: a pull of the current branch sets it in the summary once told,
// before finish() builds the tracking ref from it.
SummaryCollector::SummaryCollector(std::string_view branch, const std::filesystem::path& work_tree,
                                   bool queries)
    : dirs_(git_dirs_of(work_tree)), queries_(queries) {
  summary_.branch = std::string(branch);
  summary_.work_tree = work_tree;
}

void SummaryCollector::step_started(PullStep step) {
  last_step_ = step;
  // The pull announces this step only from the recovery's callback and passes false to
  // recovery_done(), so this is where a found rebase gets noted.
  if (step == PullStep::kAbortRebase) summary_.rebase_found = true;
}

void SummaryCollector::recovery_done(bool marker_found) {
  if (marker_found) summary_.rebase_found = true;
  // The abort "really happened" only when the rebase is gone: an abort that
  // git refused (a "git am" there, a lock) leaves the marker.
  summary_.rebase_aborted = summary_.rebase_found && dirs_ && !has_rebase_marker(*dirs_);
}

void SummaryCollector::before_stash() {
  if (!dirs_) return;
  head_before_ = read_ref_commit(*dirs_, "HEAD");
  stash_before_ = read_ref_commit(*dirs_, "refs/stash");
}

void SummaryCollector::after_stash(const GitResult& stashed) {
  if (!stashed) {
    summary_.stash_error = stashed.error();
    return;
  }
  if (!dirs_) return;
  std::optional<std::string> after = read_ref_commit(*dirs_, "refs/stash");
  // A stash with nothing to save succeeds without adding an entry, so only a changed refs/stash
  // proves that this pull made one.
  if (after && after != stash_before_) summary_.stash_commit = std::move(after);
}

GitResult SummaryCollector::query(const WorkTreeGit& git, std::vector<std::string> args,
                                  std::stop_token stop) {
  // Read-only: without the optional locks, a query never takes the index's
  // lock to refresh it, so it cannot stop another git.
  args.insert(args.begin(), "--no-optional-locks");
  return git.run(std::move(args), kSummaryQueryTimeLimit, std::move(stop));
}

void SummaryCollector::count_and_compare(const WorkTreeGit& git, const std::stop_token& stop) {
  // HEAD as it was before the stash is needed: by now the rebase may have moved it. Without it the
  // counts stay unset rather than zero.
  if (!dirs_ || !head_before_) return;
  const std::string tracking = "refs/remotes/origin/" + summary_.branch;
  const std::optional<std::string> tracking_commit = read_ref_commit(*dirs_, tracking);
  if (!tracking_commit) return;
  if (*tracking_commit == *head_before_) {
    // The branch was origin's commit already: nothing came, nothing to replay.
    summary_.commits_fetched = 0;
    summary_.commits_replayed = 0;
    summary_.local_commits_ahead = 0;
    return;
  }
  // One run for both sides since the merge base: each commit's side ("<" the
  // branch's own, ">" origin's) and the files it changed.
  const GitResult sides =
      query(git,
            {"log", "--no-show-signature", "--no-color", "--left-right", "--no-renames",
             "--name-only", "-z", "--format=%x01%m", *head_before_ + "..." + *tracking_commit},
            stop);
  if (!sides) return;
  std::uint64_t local = 0;
  std::uint64_t remote = 0;
  std::set<std::string> local_files;
  std::set<std::string> remote_files;
  bool on_local = false;
  bool first_after_marker = false;
  std::string_view rest = sides.value();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // git puts a newline between a commit's format line and its first file name. "\x01<", "\na",
    // "b", "\x01>", "\na" count one commit on each side, with a and b local and a remote, so a
    // changed on both.
    if (!token.empty() && token.front() == '\n' && first_after_marker) token.remove_prefix(1);
    if (token.size() >= 2 && token.front() == '\x01') {
      on_local = token[1] == '<';
      ++(on_local ? local : remote);
      first_after_marker = true;
      continue;
    }
    first_after_marker = false;
    if (!token.empty()) (on_local ? local_files : remote_files).emplace(token);
  }
  summary_.commits_fetched = remote;
  if (remote == 0) {
    // The rebase had nothing to replay onto: HEAD stayed where it was.
    summary_.commits_replayed = 0;
    summary_.local_commits_ahead = local;
    return;
  }
  // Both inputs must be sorted, which std::set guarantees.
  std::set_intersection(local_files.begin(), local_files.end(), remote_files.begin(),
                        remote_files.end(), std::back_inserter(summary_.both_sides_changed));
  // Counted after the rebase, which drops commits whose change origin already has: of 3 local
  // commits with one such, 2 are replayed.
  const GitResult ahead = query(git, {"rev-list", "--count", tracking + "..HEAD"}, stop);
  if (!ahead) return;
  summary_.local_commits_ahead = parse_count(ahead.value());
  summary_.commits_replayed = summary_.local_commits_ahead;
}

void SummaryCollector::finish(const WorkTreeGit& git, const PullResult& result,
                              const std::stop_token& stop) {
  if (!result) {
    // The last step announced, also when the pull was cancelled between two steps.
    summary_.failed_step = last_step_;
    if (dirs_) {
      summary_.operation_in_progress = operation_in_progress(*dirs_);
      summary_.index_lock = index_lock(*dirs_);
    }
  }
  // What stands above is filled in even without queries; the pull's journal takes the failed step
  // from it.
  if (!queries_) return;
  if (result) {
    count_and_compare(git, stop);
  } else if (is_nonzero_failure(result) && last_step_ == PullStep::kRebase && dirs_ &&
             has_rebase_marker(*dirs_)) {
    const GitResult unmerged = query(git, {"diff", "--name-only", "--diff-filter=U", "-z"}, stop);
    if (unmerged) summary_.conflicted_files = split_nul(unmerged.value());
  }
  if (summary_.stash_commit) {
    // Asked even after a stop (briefly, on its own limit): a person must
    // learn where their changes went.
    const GitResult short_id =
        query(git, {"rev-parse", "--short", *summary_.stash_commit}, std::stop_token());
    summary_.stash_short_commit =
        short_id ? short_id.value() : summary_.stash_commit->substr(0, 12);
  }
}

}  // namespace internal
}  // namespace zem::sync
