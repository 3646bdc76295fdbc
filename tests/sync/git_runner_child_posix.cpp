// The runner in a process of its own, for what a test cannot do to its own
// process: run it under a SIGCHLD disposition of the host's choosing, in a
// pseudo-terminal, or under strace.
//
//   git_runner_child RESULT_FILE SIGCHLD LIMIT_SECONDS [GIT_ARGUMENT...]
//
// SIGCHLD is "default", "ignore" (SIG_IGN) or "nocldwait" (a handler with
// SA_NOCLDWAIT). Runs run_git_with_timeout once and writes "ok: " and the
// text, or the error's debug text, to RESULT_FILE. Exits with 0 when it
// could do so, 2 for a usage error.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zem/sync/git_runner.h"

namespace {

void on_sigchld(int /*signal*/) {}

bool set_sigchld(const std::string& mode) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (mode == "default") {
    action.sa_handler = SIG_DFL;
  } else if (mode == "ignore") {
    action.sa_handler = SIG_IGN;
  } else if (mode == "nocldwait") {
    action.sa_handler = on_sigchld;
    action.sa_flags = SA_NOCLDWAIT;
  } else {
    return false;
  }
  return ::sigaction(SIGCHLD, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !set_sigchld(argv[2])) return 2;
  const std::vector<std::string> args(argv + 4, argv + argc);
  const auto limit = std::chrono::seconds(std::strtoul(argv[3], nullptr, 10));
  const zem::sync::GitResult result = zem::sync::run_git_with_timeout(args, limit);
  std::ofstream out(argv[1], std::ios::binary);
  out << (result ? "ok: " + result.value() : zem::sync::debug_text(result.error()));
  return out.flush() ? 0 : 1;
}
