// Telling a process apart from a later one with the same id, on POSIX. Linux
// reads /proc: a process's start time in clock ticks since boot, its state
// and its session; elsewhere only kill(pid, 0) and getsid() are there, so
// there an id that was reused cannot be told from the process it was.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/platform.h"

namespace zem::platform {
namespace {

#if defined(__linux__)

// A small /proc file read whole, with as few system calls as can be (it is
// read before and after each git of a pull); nullopt when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (std::size_t{1} << 20)) {
      ::close(fd);
      return std::nullopt;
    }
  }
}

struct ProcStat {
  char state = '?';
  std::uint32_t session = 0;
  std::uint64_t start_time = 0;
};

template <typename T>
bool parse_number(std::string_view text, T* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ... starttime ...";
// the command name may hold spaces and parentheses, so the fields are
// counted from the last ')'.
std::optional<ProcStat> proc_stat(std::uint32_t pid) {
  const std::optional<std::string> text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Fields after the name, from 3 (state) on.
  ProcStat stat;
  int field = 3;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (field == 3 && !value.empty()) stat.state = value.front();
    if (field == 6 && !parse_number(value, &stat.session)) return std::nullopt;
    if (field == 22) {
      if (!parse_number(value, &stat.start_time)) return std::nullopt;
      return stat;
    }
    ++field;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

bool ended(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

#endif

}  // namespace

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) noexcept {
  if (pid == 0) return std::nullopt;
#if defined(__linux__)
  try {
    const std::optional<ProcStat> stat = proc_stat(pid);
    if (!stat || ended(*stat)) return std::nullopt;
    return ProcessIdentity{pid, stat->start_time, stat->session};
  } catch (...) {
    return std::nullopt;
  }
#else
  const auto id = static_cast<pid_t>(pid);
  if (::kill(id, 0) != 0 && errno != EPERM) return std::nullopt;
  const pid_t session = ::getsid(id);
  return ProcessIdentity{pid, 0, session < 0 ? 0U : static_cast<std::uint32_t>(session)};
#endif
}

std::optional<ProcessIdentity> current_process_identity() noexcept {
  return process_identity(static_cast<std::uint32_t>(::getpid()));
}

bool is_running(const ProcessIdentity& identity) noexcept {
  const std::optional<ProcessIdentity> now = process_identity(identity.pid);
  return now && now->start_time == identity.start_time;
}

std::optional<std::uint32_t> live_process_in_session(std::uint32_t session) noexcept {
  if (session == 0) return std::nullopt;
#if defined(__linux__)
  try {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::nullopt;
    std::optional<std::uint32_t> found;
    while (const dirent* entry = ::readdir(dir)) {
      std::uint32_t pid = 0;
      const std::string_view name = entry->d_name;
      if (!parse_number(name, &pid)) continue;
      const std::optional<ProcStat> stat = proc_stat(pid);
      if (stat && !ended(*stat) && stat->session == session) {
        found = pid;
        break;
      }
    }
    ::closedir(dir);
    return found;
  } catch (...) {
    return std::nullopt;
  }
#else
  // Only the leader can be asked for; its members stay unknown.
  const auto id = static_cast<pid_t>(session);
  if (::kill(id, 0) == 0 || errno == EPERM) {
    if (::getsid(id) == id) return session;
  }
  return std::nullopt;
#endif
}

std::string boot_id() {
#if defined(__linux__)
  // The same for the whole life of the process: read once.
  static const std::string id = [] {
    std::optional<std::string> text = read_proc_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::string();
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
  }();
  return id;
#else
  return {};
#endif
}

std::optional<std::chrono::system_clock::time_point> boot_time() noexcept {
#if defined(__linux__)
  try {
    const std::optional<std::string> text = read_proc_file("/proc/stat");
    if (!text) return std::nullopt;
    const std::size_t at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t begin = at + 7;
    const std::size_t end = text->find('\n', begin);
    std::int64_t seconds = 0;
    if (!parse_number(std::string_view(*text).substr(begin, end - begin), &seconds)) {
      return std::nullopt;
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  } catch (...) {
    return std::nullopt;
  }
#else
  return std::nullopt;
#endif
}

bool exit_status_is_signal(int status) noexcept { return status > 128 && status < 128 + 65; }

}  // namespace zem::platform
