// What zem-sync says after a pull: the lines that tell a person what
// happened, the class of a failure and its one hint. Pure text, no git run.
#ifndef ZEM_SYNC_CLI_PULL_REPORT_H_
#define ZEM_SYNC_CLI_PULL_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem/sync/pull.h"

namespace zem::cli {

// A common kind of failure that has a hint of its own.
enum class FailureClass {
  kOther,
  kAuthentication,     // origin refused the credentials, or git wanted to ask
  kUnreachable,        // no network, no such host, no repository there
  kMissingBranch,      // origin has no such branch
  kConflict,           // the rebase stopped on a conflict
  kLeftByAnotherTool,  // a lock file, or a merge, am or cherry-pick in progress
};

// "authentication", "unreachable", "missing-branch", "conflict",
// "left-by-another-tool"; "other".
std::string_view to_json_name(FailureClass failure) noexcept;

// The class of a failure of `step` (kFetch or kRebase) by git's standard
// error.
FailureClass classify_failure(sync::PullStep step, std::string_view git_stderr);

// The path in git's "Unable to create '<path>': File exists.".
std::optional<std::string> lock_file_in(std::string_view git_stderr);

// The text as one word for a shell: as it is when it holds only characters
// that no shell treats specially, else in quotes ("..." where that keeps it
// as it is, else '...').
std::string shell_word(std::string_view text);

// What the hint of a failure needs to know.
struct HintFacts {
  std::string work_tree_word;  // shell_word() of the work tree
  std::string branch;
  std::vector<std::string> conflicted_files;
  std::optional<std::string> lock_file;
};

// The one hint line for the class, without "hint: "; empty for kOther.
std::string hint_text(FailureClass failure, const HintFacts& facts);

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
};

// The plain lines that tell what the pull did, each without its line feed:
// the aborted rebase, the stash entry (when `succeeded` is false, only those
// two), and after a success what came from origin/<branch>.
std::vector<std::string> summary_lines(const PullFacts& facts, std::string_view branch,
                                       std::string_view work_tree_word, bool succeeded);

// "the fetch from origin", "the rebase", ... as a sentence names the step.
std::string step_phrase(sync::PullStep step);

// "30 s", "2 min", "2 min 5 s".
std::string limit_text(std::chrono::seconds limit);

}  // namespace zem::cli

#endif  // ZEM_SYNC_CLI_PULL_REPORT_H_
