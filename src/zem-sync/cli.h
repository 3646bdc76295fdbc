// The zem-sync command: pulls a work tree from "origin" and shows the stored
// sync record, for a person at a terminal or a script.
#ifndef ZEM_SYNC_CLI_CLI_H_
#define ZEM_SYNC_CLI_CLI_H_

#include <ostream>
#include <string>
#include <vector>

namespace zem::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitPullFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs the command with `args` (without the program name). Output goes to
// `out`, errors to `err`. Never throws: a fatal error is printed to `err`
// with its message as it is, and gives kExitUsage.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zem::cli

#endif  // ZEM_SYNC_CLI_CLI_H_
