// What zem-sync says after a pull: the lines that tell a person what
// happened. Pure text, no git run; why a pull failed comes from
// zem/sync/explain.h.
#ifndef ZEM_SYNC_CLI_PULL_REPORT_H_
#define ZEM_SYNC_CLI_PULL_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem/sync/pull.h"

namespace zem::cli {

// The stash entry that a pull made.
struct StashEntry {
  std::string name;          // "stash@{0}"
  std::string commit;        // its full commit id
  std::string short_commit;  // its abbreviated commit id
};

// What a pull did, as far as the command could see it.
struct PullFacts {
  bool aborted_rebase = false;
  std::optional<StashEntry> stash;
  // After a successful rebase: the commits of origin/<branch> that the
  // branch did not have before, and its own commits on top of them.
  std::optional<std::uint64_t> fetched;
  std::optional<std::uint64_t> ahead;
  // Files that the local commits and origin both changed.
  std::vector<std::string> both_sides_changed;
  // What the recovery changed before the pull, one line each.
  std::vector<std::string> recovery_lines;
};

// The plain lines that tell what the pull did, each without its line feed:
// what the recovery changed, the aborted rebase, the stash entry (when
// `succeeded` is false, only those), and after a success what came from
// origin/<branch> and the files changed on both sides.
std::vector<std::string> summary_lines(const PullFacts& facts, std::string_view branch,
                                       std::string_view work_tree_word, bool succeeded);

}  // namespace zem::cli

#endif  // ZEM_SYNC_CLI_PULL_REPORT_H_
