// File locks on Windows: LockFileEx on a handle of the lock's own, which
// excludes every other handle, in this process or another.
#include "common/platform/os_windows.h"

namespace zem::platform {

std::error_code os::open_lock_file(const std::filesystem::path& path, File* file) {
  // Shared in every way: the lock, not the open, is what excludes.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateFileW(path.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return last_error();
  *file = File(reinterpret_cast<std::intptr_t>(h));
  return {};
}

os::LockAttempt os::try_lock(const File& file, std::error_code* error) noexcept {
  OVERLAPPED at{};
  if (LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    return LockAttempt::kTaken;
  }
  const DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return LockAttempt::kBusy;
  *error = win_error(e);
  return LockAttempt::kFailed;
}

void os::unlock(const File& file) noexcept {
  OVERLAPPED at{};
  UnlockFileEx(handle_of(file), 0, 1, 0, &at);
}

}  // namespace zem::platform
