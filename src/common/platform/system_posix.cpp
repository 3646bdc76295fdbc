// Process identity and the error category on POSIX.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/platform/os_posix.h"

namespace zem::platform {
namespace {

struct ProcStat {
  bool read = false;
  char state = '?';
  std::uint64_t start = 0;
};

// The state and start time of /proc/<pid>/stat (Linux); read is false where
// there is no such file.
ProcStat proc_stat(const std::string& pid) {
  ProcStat stat;
  std::FILE* file = std::fopen(("/proc/" + pid + "/stat").c_str(), "re");
  if (file == nullptr) return stat;
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string text(buffer, n);
  // The program's name stands in parentheses and may hold any of them.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return stat;
  // After it: the state (field 3), then field 22, the start, 19 fields on.
  std::size_t at = close + 2;
  if (at >= text.size()) return stat;
  stat.state = text[at];
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = text.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return stat;
  stat.start = std::strtoull(text.c_str() + at, nullptr, 10);
  stat.read = true;
  return stat;
}

}  // namespace

// On POSIX the system category's values are errno numbers, so `code` goes in unchanged.
std::error_code os_error(int code) noexcept { return {code, std::system_category()}; }

std::error_code os::invalid_argument_error() noexcept { return errno_code(EINVAL); }

std::uint32_t os::current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t os::current_process_start() noexcept {
  try {
    return proc_stat("self").start;
  } catch (...) {  // bad_alloc
    return 0;
  }
}

bool os::process_runs(std::uint32_t pid, std::uint64_t start) noexcept {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
    // EPERM: it runs, as another user's.
    if (pid == 0 || errno != EPERM) return false;
  }
  try {
    const ProcStat stat = proc_stat(std::to_string(pid));
    if (!stat.read) return true;
    // Ended, and only not yet reaped by its parent.
    if (stat.state == 'Z' || stat.state == 'X') return false;
    return start == 0 || stat.start == 0 || stat.start == start;
  } catch (...) {  // bad_alloc
    return true;
  }
}

}  // namespace zem::platform
