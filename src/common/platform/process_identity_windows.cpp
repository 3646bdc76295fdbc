// Telling a process apart from a later one with the same id, on Windows: the
// id and its creation time. Processes have no POSIX sessions here; git's
// helpers live in git's job, which ends with its caller.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/os_windows.h"
#include "common/platform/platform.h"

namespace zem::platform {

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) noexcept {
  if (pid == 0) return std::nullopt;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  std::optional<ProcessIdentity> identity;
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  DWORD code = 0;
  if (GetExitCodeProcess(h, &code) && code == STILL_ACTIVE &&
      GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    const std::uint64_t start =
        (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    identity = ProcessIdentity{pid, start, 0};
  }
  CloseHandle(h);
  return identity;
}

std::optional<ProcessIdentity> current_process_identity() noexcept {
  return process_identity(GetCurrentProcessId());
}

bool is_running(const ProcessIdentity& identity) noexcept {
  const std::optional<ProcessIdentity> now = process_identity(identity.pid);
  return now && now->start_time == identity.start_time;
}

std::optional<std::uint32_t> live_process_in_session(std::uint32_t /*session*/) noexcept {
  return std::nullopt;
}

std::string boot_id() { return {}; }

std::optional<std::chrono::system_clock::time_point> boot_time() noexcept {
  const auto up = std::chrono::milliseconds(GetTickCount64());
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - up);
}

bool exit_status_is_signal(int /*status*/) noexcept { return false; }

}  // namespace zem::platform
