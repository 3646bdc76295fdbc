// Lock primitives on POSIX: flock() on a descriptor of the lock file's own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "common/platform/os_posix.h"

namespace zem::platform {

std::error_code os::open_lock_file(const std::filesystem::path& path, File* file) {
  // Non-blocking for the open alone, in case a FIFO lies there; never
  // truncated; mode 0666 under the umask, as for any new file.
  constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A lock file that is there already can be locked through a
    // descriptor that only reads (a read-only home or repository).
    const std::error_code first = last_errno();
    do {
      fd = ::open(path.c_str(), O_RDONLY | kFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return first;
  }
  if (fd < 0) return last_errno();
  *file = File(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_errno();
  if (!S_ISREG(st.st_mode)) return errno_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return {};
}

bool os::lock_file_busy(const std::error_code& /*error*/) noexcept { return false; }

os::LockAttempt os::try_lock_file(const File& file, std::error_code* error) noexcept {
  for (;;) {
    if (::flock(fd_of(file), LOCK_EX | LOCK_NB) == 0) return LockAttempt::kLocked;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockAttempt::kBusy;
    // ENOLCK, EOPNOTSUPP, EINVAL, EBADF: no lock to be had here.
    *error = last_errno();
    return LockAttempt::kFailed;
  }
}

std::variant<os::FileIdentity, std::error_code> os::file_identity(const File& file) noexcept {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return last_errno();
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void os::close_lock_file(std::intptr_t native) noexcept { ::close(static_cast<int>(native)); }

}  // namespace zem::platform
