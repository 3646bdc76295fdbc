// File primitives on POSIX.
#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include "common/platform/os_posix.h"

namespace zem::platform {
namespace {

// Bounds the walk in resolve_links(): links that point at each other (a to b, b to a) end in ELOOP
// after 40 steps instead of looping for good.
constexpr int kMaxLinkHops = 40;

// The file that `path` finally names after following symbolic links; a path
// that does not exist (yet) names itself.
std::variant<std::filesystem::path, std::error_code> resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // A dangling link ends here too: its missing destination is returned, so a save creates that
      // file and leaves the link in place.
      if (errno == ENOENT) return path;
      return os::last_errno();
    }
    if (!S_ISLNK(st.st_mode)) return path;
    // readlink() cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole. The extra byte provides that: a 10-byte target gets 11 bytes and returns
    // 10. A reported size of 0 starts from 255, and the loop doubles as needed.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    while (true) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return os::last_errno();
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    std::filesystem::path next(target);
    // A relative target counts from the link's own directory: /a/link pointing to b/c continues at
    // /a/b/c.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return os::errno_code(ELOOP);
}

}  // namespace

std::error_code os::File::close() noexcept {
  if (!is_open()) return {};
  const int fd = static_cast<int>(native_);
  // Forgotten before the close, so that a second call does nothing even after a failure; the
  // number may by then belong to another file.
  native_ = kNone;
  // Not retried on EINTR: Linux releases the descriptor even then.
  if (::close(fd) != 0) return last_errno();
  return {};
}

FileRead::Status os::open_regular_file(const std::filesystem::path& path, File* file,
                                       std::uintmax_t* size, std::error_code* error) noexcept {
  using Status = FileRead::Status;
  const auto failed = [error] {
    *error = last_errno();
    return Status::kFailed;
  };
  // Non-blocking only for the open itself: a FIFO would wait for a writer.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it. An
  // absent file leaves *error untouched.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Status::kAbsent : failed();
  *file = File(fd);
  struct stat st {};
  // Asked of the descriptor, not the path, so the file checked is the one that will be read even
  // if the name changes meanwhile.
  if (::fstat(fd, &st) != 0) return failed();
  if (!S_ISREG(st.st_mode)) return Status::kNotAFile;
  *size = st.st_size < 0 ? std::numeric_limits<std::uintmax_t>::max()
                         : static_cast<std::uintmax_t>(st.st_size);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failed();
  return Status::kOk;
}

// With this, read_once() never reports kBusy here, and read_regular_file() makes a single attempt.
bool os::read_blocked_by_another(const std::error_code& /*error*/) noexcept { return false; }

std::variant<std::size_t, std::error_code> os::read_some(const File& file, char* buffer,
                                                         std::size_t size) noexcept {
  while (true) {
    const ssize_t got = ::read(fd_of(file), buffer, size);
    // May be fewer bytes than asked for; 0 is end of file, on which read_once() stops.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_errno();
  }
}

std::variant<os::ReplaceTarget, std::error_code> os::replace_target(
    const std::filesystem::path& path) {
  auto resolved = resolve_links(path);
  if (auto* ec = std::get_if<std::error_code>(&resolved)) return *ec;
  ReplaceTarget target;
  target.file = std::get<std::filesystem::path>(std::move(resolved));
  // A path that ends in a slash names a directory.
  if (!target.file.has_filename()) return errno_code(EISDIR);
  struct stat old {};
  if (::stat(target.file.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return errno_code(EISDIR);
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    // For a new file `kept` stays unset, and carry_over() does nothing.
    target.kept = static_cast<std::uint32_t>(old.st_mode & 07777);
    target.exists = true;
  } else if (errno != ENOENT) {
    return last_errno();
  }
  return target;
}

std::error_code os::create_new_file(const std::filesystem::path& temp,
                                    const ReplaceTarget& /*target*/, File* file) {
  // Mode 0666 under the umask, as for any new file; an old file's mode
  // follows in carry_over().
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return last_errno();
  *file = File(fd);
  return {};
}

bool os::already_exists(const std::error_code& error) noexcept { return error.value() == EEXIST; }

std::error_code os::already_exists_error() noexcept { return errno_code(EEXIST); }

std::error_code os::write_all(const File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(file), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code os::flush_to_disk(const File& file) {
  // Must come before the rename; otherwise a crash could leave the target's name on a file whose
  // contents never reached the disk.
  if (::fsync(fd_of(file)) != 0) return last_errno();
  return {};
}

std::error_code os::carry_over(const File& file, const ReplaceTarget& target) {
  // fchmod() ignores the umask: under 022 the new file starts as 0644, and an old mode of 0664 is
  // restored here.
  if (target.kept && ::fchmod(fd_of(file), static_cast<mode_t>(*target.kept)) != 0) {
    return last_errno();
  }
  return {};
}

std::error_code os::rename_over(const std::filesystem::path& temp, const ReplaceTarget& target) {
  return move_file(temp, target.file);
}

// So retry_while_held() runs a rename once, and replace_file_atomically() never turns to
// write_in_place().
bool os::held_by_another(const std::error_code& /*error*/) noexcept { return false; }

std::error_code os::write_in_place(const ReplaceTarget& /*target*/, std::string_view /*bytes*/) {
  // Never needed: an open file does not stop a rename here
  // (held_by_another() is always false).
  return errno_code(ENOTSUP);
}

void os::remove_file(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

std::error_code os::move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_errno();
  return {};
}

void os::sync_directory(const ReplaceTarget& target) {
  const std::filesystem::path dir =
      target.file.has_parent_path() ? target.file.parent_path() : std::filesystem::path(".");
  // The rename is an entry in the directory, which needs its own flush. Failures go unreported,
  // since the new file is already in place.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

std::error_code os::make_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0) return last_errno();
  return {};
}

bool os::is_directory(const std::filesystem::path& dir) noexcept {
  struct stat st {};
  // stat() follows links, so a link to a directory counts as one.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir() gives ENOENT when an ancestor is missing, which sends create_directories() up to the
// parent.
bool os::parent_missing(const std::error_code& error) noexcept { return error.value() == ENOENT; }

std::error_code remove_file_unshared(const std::filesystem::path& path) {
  // Succeeds even while another process has the file open; that process keeps what it opened.
  if (::unlink(path.c_str()) != 0) return os::last_errno();
  return {};
}

std::error_code write_file_at(const std::filesystem::path& path, std::uint64_t offset,
                              std::string_view bytes) {
  // No O_TRUNC: bytes outside the written range stay, and a gap before `offset` reads as zeros.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os::last_errno();
  std::error_code ec;
  auto at = static_cast<off_t>(offset);
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = os::last_errno();
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // Keeps the position in step with the bytes left: from 100, a write of 4 continues at 104.
    at += n;
  }
  // Reached after a failed write too, whose error then wins over one from the close.
  if (::close(fd) != 0 && !ec) ec = os::last_errno();
  return ec;
}

std::optional<std::chrono::system_clock::time_point> file_modified_time(
    const std::filesystem::path& path) noexcept {
  struct stat st {};
  // For a symbolic link this is the link's own time, not its target's.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace zem::platform
