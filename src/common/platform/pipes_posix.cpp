// Pipes on POSIX, and draining a child's two output pipes at once: one small
// slot per pipe and one poll round at a time.
#include <fcntl.h>
#include <poll.h>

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

// Waits up to `timeout_ms` (-1: without limit) for the open pipes, then
// reads each one that is ready. An interrupted wait is an empty round.
std::error_code pump_io_round(PipeSlots& slots, int timeout_ms, ReadBuffer& buffer) {
  pollfd polled[2];
  const PipeSlot* owners[2] = {nullptr, nullptr};
  nfds_t n = 0;
  for (const PipeSlot& slot : slots) {
    if (!slot.open()) continue;
    polled[n] = pollfd{*slot.fd, POLLIN, 0};
    owners[n] = &slot;
    ++n;
  }
  if (::poll(polled, n, timeout_ms) < 0) {
    if (errno == EINTR) return {};
    return os::last_errno();
  }
  for (nfds_t j = 0; j < n; ++j) {
    if (polled[j].revents == 0) continue;
    if ((polled[j].revents & POLLNVAL) != 0) return os::errno_code(EBADF);
    if (const std::error_code ec = owners[j]->read_ready(buffer); ec) return ec;
  }
  return {};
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
  while (any_open(slots)) {
    const std::optional<std::int64_t> wait = wait_ms_until(deadline, INT_MAX);
    if (!wait) {
      out.deadline_reached = true;
      break;
    }
    if (const std::error_code ec = pump_io_round(slots, static_cast<int>(*wait), buffer); ec) {
      return ec;
    }
  }
  return {};
}

void os::close_pipes(Child& child) noexcept {
  close_fd(child.out_fd);
  close_fd(child.err_fd);
}

}  // namespace zem::platform
