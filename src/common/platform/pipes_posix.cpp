// Pipes on POSIX, and draining a child's two output pipes at once: one small
// slot per pipe and one poll round at a time.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <array>
#include <climits>

#include "common/platform/os_posix.h"

namespace zem::platform {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
using ReadBuffer = std::array<char, kReadChunk>;

// One pipe being drained: our end of it and where its bytes go.
struct PipeSlot {
  int* fd = nullptr;
  std::string* sink = nullptr;

  bool open() const noexcept { return *fd >= 0; }

  // Takes what the ready pipe holds; closes it at end of file.
  std::error_code read_ready(ReadBuffer& buffer) const {
    // Read into a fixed buffer and append what came: growing the sink before
    // each read would double a large sink for the final read that only
    // finds end of file.
    const ssize_t got = ::read(*fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) return {};
      return os::last_errno();
    }
    if (got == 0) {
      os::close_fd(*fd);
      return {};
    }
    sink->append(buffer.data(), static_cast<std::size_t>(got));
    return {};
  }
};

using PipeSlots = std::array<PipeSlot, 2>;

bool any_open(const PipeSlots& slots) noexcept { return slots[0].open() || slots[1].open(); }

// How often the read asks whether the child has ended, where no pidfd says
// so at once.
constexpr int kExitPollMs = 50;

// Waits up to `timeout_ms` (-1: without limit) for the open pipes and, when
// `exit_fd` is not -1, for the child's end, then reads each pipe that is
// ready; sets `*ended` when the child has ended. An interrupted wait is an
// empty round.
std::error_code pump_io_round(PipeSlots& slots, int timeout_ms, ReadBuffer& buffer, int exit_fd,
                              bool* ended) {
  pollfd polled[3];
  const PipeSlot* owners[3] = {nullptr, nullptr, nullptr};
  nfds_t n = 0;
  for (const PipeSlot& slot : slots) {
    if (!slot.open()) continue;
    polled[n] = pollfd{*slot.fd, POLLIN, 0};
    owners[n] = &slot;
    ++n;
  }
  if (exit_fd >= 0) polled[n++] = pollfd{exit_fd, POLLIN, 0};
  if (::poll(polled, n, timeout_ms) < 0) {
    if (errno == EINTR) return {};
    return os::last_errno();
  }
  for (nfds_t j = 0; j < n; ++j) {
    if (polled[j].revents == 0) continue;
    if ((polled[j].revents & POLLNVAL) != 0) return os::errno_code(EBADF);
    if (owners[j] == nullptr) {
      *ended = true;
      continue;
    }
    if (const std::error_code ec = owners[j]->read_ready(buffer); ec) return ec;
  }
  return {};
}

// Reads what the pipes hold now, without waiting for more, until they are
// empty (or at end of file) or `deadline` passes.
std::error_code read_what_is_there(PipeSlots& slots, ReadBuffer& buffer,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (any_open(slots) && os::wait_ms_until(deadline, 0)) {
    pollfd polled[2];
    const PipeSlot* owners[2] = {nullptr, nullptr};
    nfds_t n = 0;
    for (const PipeSlot& slot : slots) {
      if (!slot.open()) continue;
      polled[n] = pollfd{*slot.fd, POLLIN, 0};
      owners[n] = &slot;
      ++n;
    }
    const int ready = ::poll(polled, n, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return os::last_errno();
    if (ready == 0) return {};
    for (nfds_t j = 0; j < n; ++j) {
      if (polled[j].revents == 0) continue;
      if ((polled[j].revents & POLLNVAL) != 0) return os::errno_code(EBADF);
      if (const std::error_code ec = owners[j]->read_ready(buffer); ec) return ec;
    }
  }
  return {};
}

// True once the child has ended (or someone else reaped it), its id kept.
bool has_ended(pid_t pid) noexcept {
  siginfo_t info{};
  info.si_pid = 0;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return errno == ECHILD;
  }
  return info.si_pid != 0;
}

}  // namespace

std::error_code os::make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_errno();
  // Above 0..2, so that dup2 onto the standard descriptors in the child
  // always clears the close-on-exec flag.
  for (int k = 0; k < 2; ++k) {
    if (fds[k] > 2) continue;
    const int moved = ::fcntl(fds[k], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const std::error_code ec = last_errno();
      close_fd(fds[0]);
      close_fd(fds[1]);
      return ec;
    }
    ::close(fds[k]);
    fds[k] = moved;
  }
  return {};
}

std::error_code os::drain_pipes(Child& child,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                CollectedOutput& out) {
  PipeSlots slots = {PipeSlot{&child.out_fd, &out.stdout_bytes},
                     PipeSlot{&child.err_fd, &out.stderr_bytes}};
  ReadBuffer buffer{};
  // A group leader's end also ends the read: whatever holds the pipes then
  // is no business of the caller's.
  const bool watch_exit = child.group_leader;
  const bool ask_waitid = watch_exit && child.exit_fd < 0;
  while (any_open(slots)) {
    const std::optional<std::int64_t> wait =
        wait_ms_until(deadline, ask_waitid ? kExitPollMs : INT_MAX);
    if (!wait) {
      out.deadline_reached = true;
      break;
    }
    bool ended = false;
    if (const std::error_code ec = pump_io_round(slots, static_cast<int>(*wait), buffer,
                                                 watch_exit ? child.exit_fd : -1, &ended);
        ec) {
      return ec;
    }
    if (!any_open(slots)) break;
    if (ask_waitid && !ended) ended = has_ended(child.pid);
    if (ended) {
      if (const std::error_code ec = read_what_is_there(slots, buffer, deadline); ec) return ec;
      out.ended_before_end_of_file = any_open(slots);
      break;
    }
  }
  return {};
}

void os::close_pipes(Child& child) noexcept {
  close_fd(child.out_fd);
  close_fd(child.err_fd);
}

}  // namespace zem::platform
