// The zem-sync command: pulls a work tree from "origin" and shows the stored
// sync record, for a person at a terminal or a script.
#ifndef ZEM_SYNC_CLI_CLI_H_
#define ZEM_SYNC_CLI_CLI_H_

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zem::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
// The pull failed, or the command could not tell which branch to pull.
inline constexpr int kExitPullFailed = 1;
// A usage error, or no usable zem home: nothing was run.
inline constexpr int kExitUsage = 2;
// Standard output could not be written (main() checks it).
inline constexpr int kExitOutputFailed = 3;
// The pull succeeded but its outcome could not be stored in the record.
inline constexpr int kExitNotRecorded = 4;

// What main() knows of the process, for run().
struct Session {
  // Requested when the person asks the command to stop (a signal, Ctrl+C):
  // a pull then ends early, records nothing, and run() returns the stop's
  // exit status.
  std::stop_token stop;
  // The exit status for the stop, once it was requested (130, 143, 129).
  std::function<int()> stop_exit_status;
  // Standard error is a terminal: a pull shows its progress line there.
  bool progress = false;
};

// Runs the command with `args` (without the program name). Output goes to
// `out`, errors and the progress line to `err`. Never throws: a fatal error
// is printed to `err` with its message (control characters escaped), and
// gives kExitUsage.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Session& session = {});

// The candidate closest to a mistyped `word` by edit distance (a swap of
// two neighbours counts as one edit), when it is close enough to be the one
// meant; nullopt otherwise.
std::optional<std::string> closest_match(std::string_view word,
                                         std::span<const std::string_view> candidates);

}  // namespace zem::cli

#endif  // ZEM_SYNC_CLI_CLI_H_
