#include "zem-sync/pull_report.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/support/text.h"

namespace zem::cli {
namespace {

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// At most three files by name, then "and N more".
std::string file_list(const std::vector<std::string>& files) { return list_of_first(files, 3); }

}  // namespace

std::vector<std::string> summary_lines(const PullFacts& facts, std::string_view branch,
                                       std::string_view work_tree_word, bool succeeded) {
  const std::string wt(work_tree_word);
  const std::string remote = "origin/" + std::string(branch);
  std::vector<std::string> lines = facts.recovery_lines;
  if (facts.aborted_rebase) {
    lines.push_back(
        "aborted the rebase that was in progress first; git's reflog still has its "
        "commits (git -C " +
        wt + " reflog)");
  }
  if (facts.stash) {
    lines.push_back("local changes are in the stash as " + facts.stash->name + " (" +
                    facts.stash->short_commit + "), not applied back; to get them back: git -C " +
                    wt + " stash pop");
  }
  if (!succeeded) return lines;
  if (!facts.fetched || !facts.ahead) {
    lines.push_back("up to date with " + remote);
  } else if (*facts.fetched == 0) {
    std::string line = "already up to date with " + remote;
    if (*facts.ahead > 0) {
      line +=
          "; " + count_of(*facts.ahead, "local commit is", "local commits are") + " ahead of it";
    }
    lines.push_back(std::move(line));
  } else {
    std::string line = count_of(*facts.fetched, "commit", "commits") + " came from " + remote;
    if (*facts.ahead > 0) {
      line += "; " + count_of(*facts.ahead, "local commit was", "local commits were") +
              " replayed on top";
    }
    lines.push_back(std::move(line));
  }
  if (!facts.both_sides_changed.empty()) {
    lines.push_back("changed both here and on " + remote + ": " +
                    file_list(facts.both_sides_changed) +
                    " (where both changed the same lines, the local ones were kept)");
  }
  return lines;
}

}  // namespace zem::cli
