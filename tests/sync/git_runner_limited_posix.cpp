// The runner in a process of its own under a resource limit, for the tests
// of a start or a watchdog that the system refuses.
//
//   git_runner_limited RESULT_FILE nofile|nproc N [GIT_ARGUMENT...]
//
// Sets RLIMIT_NOFILE or RLIMIT_NPROC to N (for nproc, a process running as
// root first takes the user id ZEM_TEST_UID, since root is never held to
// RLIMIT_NPROC), runs run_git_with_timeout once with a 30 s limit and writes
// to RESULT_FILE, opened before any limit is set, one of:
//   "ok: <text>"
//   "<debug text>: <the system's reason>" (SpawnFailed) or "<debug text>"
//   "fatal <subject>: <message>" (FatalError; subject "watchdog" or "home")
// Exits with 0 when it could write it, 2 for a usage error.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "zem/support/fatal_error.h"
#include "zem/sync/git_runner.h"

namespace {

std::string outcome(const std::vector<std::string>& args) {
  try {
    const zem::sync::GitResult result =
        zem::sync::run_git_with_timeout(args, std::chrono::seconds(30));
    if (result) return "ok: " + result.value();
    std::string text = zem::sync::debug_text(result.error());
    if (const auto* failed = std::get_if<zem::sync::SpawnFailed>(&result.error())) {
      text += ": " + failed->error.message();
    }
    return text;
  } catch (const zem::FatalError& e) {
    const bool watchdog = e.about() == zem::FatalError::About::kWatchdog;
    return std::string("fatal ") + (watchdog ? "watchdog" : "home") + ": " + e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 2;
  const std::string kind = argv[2];
  const auto n = static_cast<rlim_t>(std::strtoul(argv[3], nullptr, 10));
  const rlimit limit{n, n};
  if (kind == "nproc") {
    const char* uid = std::getenv("ZEM_TEST_UID");
    if (::geteuid() == 0 && uid != nullptr) {
      const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 2;
    }
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 2;
  } else if (kind == "nofile") {
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  } else {
    return 2;
  }
  const std::string text = outcome(std::vector<std::string>(argv + 4, argv + argc));
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const int status = std::fclose(out) == 0 && written ? 0 : 1;
  // At once: a sanitizer's checks at exit need threads and descriptors that
  // the limit refuses.
  std::_Exit(status);
}
