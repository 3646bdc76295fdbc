// Private to the POSIX files of the platform layer: error values, the
// descriptor helpers and the child record they share.
#ifndef ZEM_PLATFORM_OS_POSIX_H_
#define ZEM_PLATFORM_OS_POSIX_H_

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/platform/os.h"

namespace zem::platform::os {

inline std::error_code errno_code(int e) { return {e, std::system_category()}; }
inline std::error_code last_errno() { return errno_code(errno); }

// Closes a descriptor once; close() is not retried on EINTR because Linux
// releases the descriptor even then.
inline void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

inline int fd_of(const File& file) noexcept { return static_cast<int>(file.native()); }

struct Child {
  pid_t pid = -1;
  // The child leads its own process group, which terminate() signals.
  bool group_leader = false;
  // Our ends of its standard output and standard error; -1 when closed.
  int out_fd = -1;
  int err_fd = -1;
  // What wait_for_exit() learnt about the ended child, without reaping it.
  siginfo_t ended{};
};

// A pipe whose both ends are close-on-exec and lie above the standard
// descriptors (pipes_posix.cpp).
std::error_code make_pipe(int fds[2]);

}  // namespace zem::platform::os

#endif  // ZEM_PLATFORM_OS_POSIX_H_
