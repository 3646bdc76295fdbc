// POSIX: the standard streams' descriptors.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <optional>

#include "common/platform/os_posix.h"

namespace zem::platform {
namespace {

int fd_of(StandardStream stream) noexcept {
  switch (stream) {
    case StandardStream::kInput:
      return STDIN_FILENO;
    case StandardStream::kOutput:
      return STDOUT_FILENO;
    case StandardStream::kError:
      return STDERR_FILENO;
  }
  return STDERR_FILENO;
}

}  // namespace

bool is_terminal(StandardStream stream) noexcept { return ::isatty(fd_of(stream)) == 1; }

// A terminal takes the UTF-8 bytes as they are.
bool os::is_console(StandardStream /*stream*/) noexcept { return false; }

std::error_code os::write_console(StandardStream /*stream*/, std::string_view /*utf8*/) {
  return errno_code(ENOTSUP);
}

std::optional<int> terminal_columns(StandardStream stream) noexcept {
  struct winsize size {};
  if (::ioctl(fd_of(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<int>(size.ws_col);
}

bool ensure_standard_stream_open(StandardStream stream) noexcept {
  const int fd = fd_of(stream);
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return true;
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0 && null_fd != fd) {
    // A lower standard descriptor was closed too, and took the number.
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
  return false;
}

}  // namespace zem::platform
