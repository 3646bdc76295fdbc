// File locks on POSIX: flock() on a descriptor of the lock's own. Unlike
// fcntl() record locks, an flock() lock belongs to the open file
// description, so two threads of one process with descriptors of their own
// exclude each other too, and closing any other descriptor of the file
// releases nothing.
#include <fcntl.h>
#include <sys/file.h>

#include "common/platform/os_posix.h"

namespace zem::platform {

std::error_code os::open_lock_file(const std::filesystem::path& path, File* file) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  // A lock file that only we may not write (a read-only repository of
  // another user) still takes a lock when opened for reading.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return last_errno();
  *file = File(fd);
  return {};
}

os::LockAttempt os::try_lock(const File& file, std::error_code* error) noexcept {
  while (::flock(fd_of(file), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockAttempt::kBusy;
    *error = last_errno();
    return LockAttempt::kFailed;
  }
  return LockAttempt::kTaken;
}

void os::unlock(const File& file) noexcept { ::flock(fd_of(file), LOCK_UN); }

}  // namespace zem::platform
