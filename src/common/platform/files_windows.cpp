// File primitives on Windows.
#include <algorithm>

#include "common/platform/os_windows.h"

namespace zem::platform {
namespace {

// The file a symbolic link (or other name surrogate) finally names; any
// other path, and one that does not resolve, stays as it is.
std::filesystem::path resolve_links(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring final_path(MAX_PATH, L'\0');
  DWORD n = 0;
  while (true) {
    n = GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < final_path.size()) break;
    final_path.resize(n);
  }
  CloseHandle(h);
  if (n == 0) return path;
  final_path.resize(n);
  return std::filesystem::path(final_path);
}

FileRead::Status absent_or_failed(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FileRead::Status::kAbsent
                                                                : FileRead::Status::kFailed;
}

}  // namespace

std::error_code os::File::close() noexcept {
  if (!is_open()) return {};
  HANDLE h = handle_of(*this);
  native_ = kNone;
  if (!CloseHandle(h)) return last_error();
  return {};
}

FileRead::Status os::open_regular_file(const std::filesystem::path& path, File* file,
                                       std::uintmax_t* size) noexcept {
  using Status = FileRead::Status;
  const std::wstring& name = path.native();
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return absent_or_failed(GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Status::kNotAFile;
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return absent_or_failed(GetLastError());
  *file = File(reinterpret_cast<std::intptr_t>(h));
  // Checked on the open handle: a console or pipe name is no file.
  if (GetFileType(h) != FILE_TYPE_DISK) return Status::kNotAFile;
  LARGE_INTEGER bytes{};
  if (!GetFileSizeEx(h, &bytes)) return Status::kFailed;
  *size = bytes.QuadPart < 0 ? UINTMAX_MAX : static_cast<std::uintmax_t>(bytes.QuadPart);
  return Status::kOk;
}

std::variant<std::size_t, std::error_code> os::read_some(const File& file, char* buffer,
                                                         std::size_t size) noexcept {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(file), buffer, chunk, &got, nullptr)) return last_error();
  return static_cast<std::size_t>(got);
}

std::variant<os::ReplaceTarget, std::error_code> os::replace_target(
    const std::filesystem::path& path) {
  ReplaceTarget target{resolve_links(path), std::nullopt};
  if (!target.file.has_filename()) return win_error(ERROR_INVALID_NAME);
  const DWORD old_attrs = GetFileAttributesW(target.file.c_str());
  if (old_attrs != INVALID_FILE_ATTRIBUTES && (old_attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return win_error(ERROR_ACCESS_DENIED);
  }
  // The new file carries the old one's visible attributes; its access rights
  // come from the directory, as for any file made there.
  DWORD new_attrs = FILE_ATTRIBUTE_NORMAL;
  if (old_attrs != INVALID_FILE_ATTRIBUTES) {
    const DWORD kept = old_attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept != 0) new_attrs = kept;
  }
  target.kept = new_attrs;
  return target;
}

std::error_code os::create_new_file(const std::filesystem::path& temp, const ReplaceTarget& target,
                                    File* file) {
  const DWORD attrs = target.kept.value_or(FILE_ATTRIBUTE_NORMAL);
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  *file = File(reinterpret_cast<std::intptr_t>(h));
  return {};
}

bool os::already_exists(const std::error_code& error) noexcept {
  return error.value() == static_cast<int>(ERROR_FILE_EXISTS);
}

std::error_code os::already_exists_error() noexcept { return win_error(ERROR_FILE_EXISTS); }

std::error_code os::write_all(const File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_of(file), bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

std::error_code os::flush_to_disk(const File& file) {
  if (!FlushFileBuffers(handle_of(file))) return last_error();
  return {};
}

std::error_code os::carry_over(const File& /*file*/, const ReplaceTarget& /*target*/) {
  // The attributes were given when the file was created.
  return {};
}

std::error_code os::rename_over(const std::filesystem::path& temp, const ReplaceTarget& target) {
  if (!MoveFileExW(temp.c_str(), target.file.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return {};
}

void os::remove_file(const std::filesystem::path& path) noexcept { DeleteFileW(path.c_str()); }

void os::sync_directory(const ReplaceTarget& /*target*/) {
  // MOVEFILE_WRITE_THROUGH already returns only once the rename is on disk.
}

}  // namespace zem::platform
