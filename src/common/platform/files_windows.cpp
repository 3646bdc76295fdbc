// File primitives on Windows.
#include <algorithm>
#include <cstring>
#include <vector>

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

// The absolute form of `path`, for a rename by handle, which takes the new
// name whole.
std::variant<std::wstring, std::error_code> full_path(const std::filesystem::path& path) {
  std::wstring full(MAX_PATH, L'\0');
  while (true) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return os::last_error();
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
}

std::error_code move_over(const std::wstring& from, const std::wstring& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return os::last_error();
  }
  return {};
}

// Where the system knows no FileRenameInfoEx (before Windows 10 1607, and
// some emulations) or the file system no POSIX semantics (FAT), it says so
// with one of these.
bool rename_ex_unsupported(DWORD e) {
  return e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION ||
         e == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames `from` to the absolute `to`, replacing a file there, with POSIX
// semantics; nullopt where that kind of rename is not supported.
std::optional<std::error_code> posix_rename(const std::filesystem::path& from,
                                            const std::wstring& to) {
  constexpr DWORD kReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
  constexpr DWORD kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
  // FileRenameInfoEx, which older headers lack.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os::last_error();
  const std::size_t name_bytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // The union's Flags member, named by position: older headers give only
  // the BOOLEAN ReplaceIfExists that shares its place.
  const DWORD flags = kReplaceIfExists | kPosixSemantics;
  std::memcpy(buffer.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, to.data(), name_bytes);
  const BOOL ok =
      SetFileInformationByHandle(h, kRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
  const DWORD e = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  if (ok) return std::error_code();
  if (rename_ex_unsupported(e)) return std::nullopt;
  return os::win_error(e);
}

bool blocked_now(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; }

FileRead::Status why_not_opened(DWORD e, std::error_code* error) {
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return FileRead::Status::kAbsent;
  *error = os::win_error(e);
  return blocked_now(e) ? FileRead::Status::kBusy : FileRead::Status::kFailed;
}

// Writes `bytes` at `offset` of the synchronous handle's file.
std::error_code write_at(const os::File& file, std::uint64_t offset, std::string_view bytes) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(os::handle_of(file), at, nullptr, FILE_BEGIN)) return os::last_error();
  return os::write_all(file, bytes);
}

// Cuts the file at `size`.
std::error_code cut_at(const os::File& file, std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(os::handle_of(file), at, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(os::handle_of(file))) {
    return os::last_error();
  }
  return {};
}

// All `size` bytes of the file from its start.
std::error_code read_whole(const os::File& file, std::uint64_t size, std::string* out) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(os::handle_of(file), start, nullptr, FILE_BEGIN)) return os::last_error();
  out->resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out->size()) {
    const auto got = os::read_some(file, out->data() + done, out->size() - done);
    if (const auto* ec = std::get_if<std::error_code>(&got)) return *ec;
    const std::size_t n = std::get<std::size_t>(got);
    if (n == 0) break;
    done += n;
  }
  // A file that another writer cut meanwhile: what is there.
  out->resize(done);
  return {};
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
                                       std::uintmax_t* size, std::error_code* error) noexcept {
  using Status = FileRead::Status;
  const std::wstring& name = path.native();
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return why_not_opened(GetLastError(), error);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Status::kNotAFile;
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return why_not_opened(GetLastError(), error);
  *file = File(reinterpret_cast<std::intptr_t>(h));
  // Checked on the open handle: a console or pipe name is no file.
  if (GetFileType(h) != FILE_TYPE_DISK) return Status::kNotAFile;
  LARGE_INTEGER bytes{};
  if (!GetFileSizeEx(h, &bytes)) return why_not_opened(GetLastError(), error);
  *size = bytes.QuadPart < 0 ? UINTMAX_MAX : static_cast<std::uintmax_t>(bytes.QuadPart);
  return Status::kOk;
}

bool os::read_blocked_by_another(const std::error_code& error) noexcept {
  return blocked_now(static_cast<DWORD>(error.value()));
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
  ReplaceTarget target;
  target.file = resolve_links(path);
  if (!target.file.has_filename()) return win_error(ERROR_INVALID_NAME);
  const DWORD old_attrs = GetFileAttributesW(target.file.c_str());
  if (old_attrs != INVALID_FILE_ATTRIBUTES && (old_attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return win_error(ERROR_ACCESS_DENIED);
  }
  // The new file carries the old one's visible attributes, and its access
  // rights (below).
  DWORD new_attrs = FILE_ATTRIBUTE_NORMAL;
  if (old_attrs != INVALID_FILE_ATTRIBUTES) {
    target.exists = true;
    const DWORD kept = old_attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept != 0) new_attrs = kept;
  }
  target.kept = new_attrs;
  if (target.exists) {
    // Its access rights, which a file made in the directory would not have
    // when they were set on the old file itself.
    DWORD needed = 0;
    GetFileSecurityW(target.file.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed > 0) {
      target.rights.resize(needed);
      if (!GetFileSecurityW(target.file.c_str(), DACL_SECURITY_INFORMATION,
                            reinterpret_cast<PSECURITY_DESCRIPTOR>(target.rights.data()), needed,
                            &needed)) {
        // A file system that keeps none (FAT): the new file gets the
        // directory's, as the old one had.
        target.rights.clear();
      }
    }
  }
  return target;
}

std::error_code os::create_new_file(const std::filesystem::path& temp, const ReplaceTarget& target,
                                    File* file) {
  const DWORD attrs = target.kept.value_or(FILE_ATTRIBUTE_NORMAL);
  HANDLE h =
      CreateFileW(temp.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW, attrs, nullptr);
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

std::error_code os::carry_over(const File& file, const ReplaceTarget& target) {
  // The attributes were given when the file was created; the access rights
  // follow, before the file takes the old one's name, so that no one who
  // could not open the old file can open the new one. The old DACL as it
  // was, inherited entries and protection included: the directory is the
  // same.
  if (target.rights.empty()) return {};
  auto* descriptor =
      reinterpret_cast<PSECURITY_DESCRIPTOR>(const_cast<unsigned char*>(target.rights.data()));
  if (!SetKernelObjectSecurity(handle_of(file), DACL_SECURITY_INFORMATION, descriptor)) {
    return last_error();
  }
  return {};
}

std::error_code os::rename_over(const std::filesystem::path& temp, const ReplaceTarget& target) {
  auto to = full_path(target.file);
  if (auto* ec = std::get_if<std::error_code>(&to)) return *ec;
  const std::wstring& replaced = std::get<std::wstring>(to);
  // A rename with POSIX semantics takes the name at once, also while a
  // reader holds the old file with delete sharing (the reader keeps what it
  // opened); a reader never finds the name missing, as it may between the
  // steps of ReplaceFileW.
  if (const std::optional<std::error_code> renamed = posix_rename(temp, replaced)) {
    return *renamed;
  }
  // Not on this file system or system: a plain rename over the old file,
  // one step too, which any open of the old file stops.
  return move_over(temp.native(), replaced);
}

bool os::held_by_another(const std::error_code& error) noexcept {
  switch (error.value()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    // A view of the file mapped by another process.
    case ERROR_USER_MAPPED_FILE:
      return true;
    default:
      return false;
  }
}

std::error_code os::write_in_place(const ReplaceTarget& target, std::string_view bytes) {
  // Shares everything, so that it works beside any reader that lets others
  // read and write. Reads too: the old bytes are kept to be put back.
  HANDLE h = CreateFileW(target.file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  File file(reinterpret_cast<std::intptr_t>(h));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return last_error();
  std::string old;
  if (const std::error_code ec =
          read_whole(file, static_cast<std::uint64_t>(size.QuadPart), &old)) {
    return ec;
  }
  // Room for the new bytes first, as spaces after the old ones: the file
  // still reads as the old text, and the write below needs no new space.
  if (bytes.size() > old.size()) {
    if (const std::error_code ec =
            write_at(file, old.size(), std::string(bytes.size() - old.size(), ' '))) {
      (void)cut_at(file, old.size());
      return ec;
    }
  }
  const std::size_t length = std::max(bytes.size(), old.size());
  std::string padded(bytes);
  padded.resize(length, ' ');
  std::error_code ec = write_at(file, 0, padded);
  // Cut only after the new bytes are there, so the file never reads as
  // empty; a mapped view refuses the cut (ERROR_USER_MAPPED_FILE), and then
  // the spaces stay.
  if (!ec && length > bytes.size()) (void)cut_at(file, bytes.size());
  if (!ec) ec = flush_to_disk(file);
  if (ec) {
    // Not a mix: the old bytes go back, followed by spaces where the file
    // cannot be cut back to its old length.
    const std::size_t old_size = old.size();
    old.resize(length, ' ');
    if (!write_at(file, 0, old)) {
      if (length > old_size) (void)cut_at(file, old_size);
      (void)flush_to_disk(file);
    }
    return ec;
  }
  // The new bytes are on the disk: a failed close changes nothing of that.
  (void)file.close();
  return {};
}

void os::remove_file(const std::filesystem::path& path) noexcept { DeleteFileW(path.c_str()); }

std::error_code os::move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_over(from.native(), to.native());
}

void os::sync_directory(const ReplaceTarget& target) {
  // MOVEFILE_WRITE_THROUGH returns only once a move is on disk; a rename by
  // handle has no such flag, so the replaced file's record is flushed here.
  HANDLE h = CreateFileW(target.file.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(h);
  CloseHandle(h);
}

std::error_code os::make_directory(const std::filesystem::path& dir) {
  if (!CreateDirectoryW(dir.c_str(), nullptr)) return last_error();
  return {};
}

bool os::is_directory(const std::filesystem::path& dir) noexcept {
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool os::parent_missing(const std::error_code& error) noexcept {
  return error.value() == ERROR_PATH_NOT_FOUND;
}

std::error_code remove_file_unshared(const std::filesystem::path& path) {
  // No sharing at all: a process that has the file open (git that still
  // runs, a person's git waiting in its editor) makes the open fail, and
  // the file stays.
  HANDLE h = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os::last_error();
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const BOOL deleted =
      SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  const std::error_code ec = deleted ? std::error_code() : os::last_error();
  CloseHandle(h);
  return ec;
}

std::error_code write_file_at(const std::filesystem::path& path, std::uint64_t offset,
                              std::string_view bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os::last_error();
  std::error_code ec;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) ec = os::last_error();
  while (!ec && !bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      ec = os::last_error();
      break;
    }
    bytes.remove_prefix(written);
  }
  CloseHandle(h);
  return ec;
}

std::optional<std::chrono::system_clock::time_point> file_modified_time(
    const std::filesystem::path& path) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts 100 ns from 1601; the system clock, from 1970.
  constexpr std::uint64_t kFrom1601To1970 = 116444736000000000ULL;
  if (ticks < kFrom1601To1970) return std::nullopt;
  const auto since_epoch = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(ticks - kFrom1601To1970));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace zem::platform
