// Lock primitives on Windows: LockFileEx over the whole range of offsets,
// on a handle of the lock file's own.
#include "common/platform/os_windows.h"

namespace zem::platform {

std::error_code os::open_lock_file(const std::filesystem::path& path, File* file) {
  // Without delete sharing, so that nobody can delete the lock file while
  // it is open here; not inherited (no security attributes).
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    // A lock file that is there already can be locked through a handle
    // that only reads (a read-only directory or file).
    const std::error_code first = last_error();
    h = CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return first;
  }
  if (h == INVALID_HANDLE_VALUE) return last_error();
  *file = File(reinterpret_cast<std::intptr_t>(h));
  // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS; a device or
  // pipe name is no lock file.
  if (GetFileType(h) != FILE_TYPE_DISK) return win_error(ERROR_INVALID_FUNCTION);
  return {};
}

bool os::lock_file_busy(const std::error_code& error) noexcept {
  // Held open by a program that shares neither reading nor writing with
  // us: it lets go in time, as a holder does.
  return error.value() == static_cast<int>(ERROR_SHARING_VIOLATION);
}

os::LockAttempt os::try_lock_file(const File& file, std::error_code* error) noexcept {
  OVERLAPPED at{};
  if (LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                 MAXDWORD, &at)) {
    return LockAttempt::kLocked;
  }
  const DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return LockAttempt::kBusy;
  // ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION: no lock to be had here.
  *error = win_error(e);
  return LockAttempt::kFailed;
}

std::variant<os::FileIdentity, std::error_code> os::file_identity(const File& file) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle_of(file), &info)) return last_error();
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

void os::close_lock_file(std::intptr_t native) noexcept {
  const auto h = reinterpret_cast<HANDLE>(native);  // NOLINT(performance-no-int-to-ptr)
  // Unlocked first: the system releases the locks of a closed handle only
  // in its own time.
  OVERLAPPED at{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
  CloseHandle(h);
}

}  // namespace zem::platform
