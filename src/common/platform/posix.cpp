// The platform layer on POSIX systems (Linux and the like).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/platform/platform.h"
#include "common/support/text.h"

extern char** environ;

namespace zem::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }
std::error_code last_errno() { return errno_code(errno); }

// Length a UTF-8 sequence led by `b` would have; 0 for a byte that cannot
// lead one.
std::size_t utf8_sequence_length(unsigned char b) noexcept {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The bytes quoted as quote_escaped() does, with each byte that is not part
// of valid UTF-8 written as \xNN.
std::string quote_bytes(std::string_view bytes) {
  std::string out = "\"";
  std::size_t run_start = 0;
  std::size_t i = 0;
  const auto flush_run = [&](std::size_t end) {
    if (end > run_start) {
      const std::string q = quote_escaped(bytes.substr(run_start, end - run_start));
      out.append(q, 1, q.size() - 2);
    }
  };
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(bytes[i]));
    if (n != 0 && i + n <= bytes.size() && is_valid_utf8(bytes.substr(i, n))) {
      i += n;
      continue;
    }
    flush_run(i);
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X",
                  static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
    out += buf;
    ++i;
    run_start = i;
  }
  flush_run(i);
  out.push_back('"');
  return out;
}

bool valid_env_name(std::string_view name) noexcept {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::error_code set_env_bytes(std::string_view name, std::string_view value) {
  if (!valid_env_name(name) || value.find('\0') != std::string_view::npos) {
    return errno_code(EINVAL);
  }
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) return last_errno();
  return {};
}

// Closes a descriptor once; close() is not retried on EINTR because Linux
// releases the descriptor even then.
void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A pipe whose both ends are close-on-exec and lie above the standard
// descriptors, so that dup2 onto 0..2 in the child always clears the flag.
std::error_code make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_errno();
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

// Signals that parents commonly ignore and that must not stay ignored in a
// child: git relies on SIGPIPE to stop writing to a reader that went away.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGXFSZ, SIGCHLD, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

class SpawnResources {
 public:
  SpawnResources() = default;
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
  ~SpawnResources() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
    close_fd(out[0]);
    close_fd(out[1]);
    close_fd(err[0]);
    close_fd(err[1]);
  }

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false;
  bool have_attr = false;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
};

}  // namespace

// ---------------------------------------------------------------------------
// Text and paths

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return decode_utf8_lossy(std::string_view(path.native()));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(decode_utf8_lossy(utf8));
}

// ---------------------------------------------------------------------------
// Environment

EnvValue get_env(std::string_view name) {
  if (!valid_env_name(name)) return EnvUnset{};
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return EnvUnset{};
  std::string_view bytes(value);
  if (!is_valid_utf8(bytes)) return EnvNotUnicode{quote_bytes(bytes)};
  return std::string(bytes);
}

std::error_code set_env(std::string_view name, std::string_view value) {
  return set_env_bytes(name, value);
}

std::error_code unset_env(std::string_view name) {
  if (!valid_env_name(name)) return errno_code(EINVAL);
  if (::unsetenv(std::string(name).c_str()) != 0) return last_errno();
  return {};
}

std::error_code set_env_raw_for_testing(std::string_view name,
                                        const std::vector<std::uint16_t>& code_units) {
  std::string bytes;
  bytes.reserve(code_units.size());
  for (const std::uint16_t unit : code_units) bytes.push_back(static_cast<char>(unit & 0xFF));
  return set_env_bytes(name, bytes);
}

// ---------------------------------------------------------------------------
// Programs and processes

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* path_var = std::getenv("PATH");
  if (path_var == nullptr) return std::nullopt;
  std::string_view rest(path_var);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // Only absolute entries: an empty or relative one names a place relative
    // to whatever the current directory happens to be.
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return std::filesystem::path(std::move(candidate));
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct Process::Impl {
  pid_t pid = -1;
  bool group_leader = false;
  int out_fd = -1;
  int err_fd = -1;
  // Set under `kill_mutex` just before the child is reaped, so that no
  // terminate() can send a signal to a pid that may be reused.
  std::atomic<bool> released{false};
  mutable std::mutex kill_mutex;

  void close_pipes() noexcept {
    close_fd(out_fd);
    close_fd(err_fd);
  }
};

Process::~Process() {
  if (impl_ == nullptr) return;
  impl_->close_pipes();
  if (!impl_->released.load()) {
    terminate(false);
    (void)reap();
  }
  delete impl_;
}

std::variant<Process, std::error_code> Process::spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const SpawnOptions& options) {
  const std::string& program_text = program.native();
  if (program_text.empty() || program_text.find('\0') != std::string::npos) {
    return errno_code(EINVAL);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return errno_code(EINVAL);
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  SpawnResources r;
  if (const int e = posix_spawn_file_actions_init(&r.actions); e != 0) return errno_code(e);
  r.have_actions = true;
  if (const int e = posix_spawnattr_init(&r.attr); e != 0) return errno_code(e);
  r.have_attr = true;

  int e = 0;
  if (options.stdin_mode == StdinMode::kNullDevice) {
    e = posix_spawn_file_actions_addopen(&r.actions, 0, "/dev/null", O_RDONLY, 0);
    if (e != 0) return errno_code(e);
  }
  if (options.output_mode == OutputMode::kPipe) {
    if (const std::error_code ec = make_pipe(r.out); ec) return ec;
    if (const std::error_code ec = make_pipe(r.err); ec) return ec;
    e = posix_spawn_file_actions_adddup2(&r.actions, r.out[1], 1);
    if (e == 0) e = posix_spawn_file_actions_adddup2(&r.actions, r.err[1], 2);
  } else {
    e = posix_spawn_file_actions_addopen(&r.actions, 1, "/dev/null", O_WRONLY, 0);
    if (e == 0) e = posix_spawn_file_actions_adddup2(&r.actions, 1, 2);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are all close-on-exec; this also keeps out those
  // that other code in the process opened without the flag.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&r.actions, 3);
#endif
  if (e != 0) return errno_code(e);

  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : kDefaultSignals) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
  e = posix_spawnattr_setsigmask(&r.attr, &empty_mask);
  if (e == 0) e = posix_spawnattr_setsigdefault(&r.attr, &defaults);
  if (e == 0 && options.own_process_group) e = posix_spawnattr_setpgroup(&r.attr, 0);
  if (e == 0) e = posix_spawnattr_setflags(&r.attr, flags);
  if (e != 0) return errno_code(e);

  pid_t pid = -1;
  e = posix_spawn(&pid, program_text.c_str(), &r.actions, &r.attr, argv.data(), environ);
  if (e != 0) return errno_code(e);

  auto* impl = new Impl;
  impl->pid = pid;
  impl->group_leader = options.own_process_group;
  impl->out_fd = r.out[0];
  impl->err_fd = r.err[0];
  r.out[0] = -1;
  r.err[0] = -1;
  // The child's ends close with `r`, so that end of file arrives when the
  // child (and whatever inherited them) is done.
  return Process(impl);
}

std::uint32_t Process::id() const noexcept {
  return impl_ == nullptr ? 0 : static_cast<std::uint32_t>(impl_->pid);
}

std::variant<CollectedOutput, std::error_code> Process::collect_output(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  CollectedOutput result;
  if (impl_ == nullptr) return result;
  std::array<char, std::size_t{64} * 1024> buffer{};
  std::string* const sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int* const fds[2] = {&impl_->out_fd, &impl_->err_fd};
  std::error_code failure;
  while (*fds[0] >= 0 || *fds[1] >= 0) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        result.deadline_reached = true;
        break;
      }
      // Rounded up, so that poll never wakes just before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd pfds[2];
    nfds_t n = 0;
    int which[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      if (*fds[k] < 0) continue;
      pfds[n] = pollfd{*fds[k], POLLIN, 0};
      which[n] = k;
      ++n;
    }
    const int ready = ::poll(pfds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = last_errno();
      break;
    }
    for (nfds_t j = 0; j < n && !failure; ++j) {
      if (pfds[j].revents == 0) continue;
      const int k = which[j];
      if ((pfds[j].revents & POLLNVAL) != 0) {
        failure = errno_code(EBADF);
        break;
      }
      // Read into a fixed buffer and append what came: growing the sink
      // before each read would double a large sink for the final read that
      // only finds end of file.
      const ssize_t got = ::read(*fds[k], buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failure = last_errno();
        break;
      }
      if (got == 0) {
        close_fd(*fds[k]);
        continue;
      }
      sinks[k]->append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (failure) break;
  }
  impl_->close_pipes();
  if (failure) return failure;
  return result;
}

std::error_code Process::wait_for_exit() {
  if (impl_ == nullptr || impl_->released.load()) return errno_code(ECHILD);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    const std::error_code error = last_errno();
    // ECHILD: the child was reaped behind our back (the host ignores
    // SIGCHLD, or waits for any child). Its id may already be reused, so no
    // signal may follow.
    if (error.value() == ECHILD) mark_released();
    return error;
  }
  return {};
}

std::variant<int, std::error_code> Process::reap() {
  if (impl_ == nullptr || impl_->released.load()) return errno_code(ECHILD);
  // Wait without releasing first: while the child is a zombie its pid is
  // still ours, so a concurrent terminate() stays harmless.
  if (const std::error_code ec = wait_for_exit(); ec) return ec;
  mark_released();
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0) {
    if (errno != EINTR) return last_errno();
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

void Process::terminate(bool graceful) const noexcept {
  if (impl_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(impl_->kill_mutex);
  if (impl_->released.load()) return;
  const pid_t target = impl_->group_leader ? -impl_->pid : impl_->pid;
  if (graceful) {
    ::kill(target, SIGTERM);
    // A stopped process (SIGTTIN from a terminal prompt, for one) would hold
    // the SIGTERM until the SIGKILL comes, and never clean up.
    ::kill(target, SIGCONT);
  } else {
    ::kill(target, SIGKILL);
  }
}

void Process::mark_released() noexcept {
  const std::lock_guard<std::mutex> lock(impl_->kill_mutex);
  impl_->released.store(true);
}

void terminate_process_by_id(std::uint32_t id) noexcept {
  // 0 and values that turn negative as pid_t would address process groups
  // or every process.
  if (id == 0 || id > static_cast<std::uint32_t>(INT_MAX)) return;
  ::kill(static_cast<pid_t>(id), SIGKILL);
}

// ---------------------------------------------------------------------------
// Files

namespace {

// The file that `path` finally names after following symbolic links; a path
// that does not exist (yet) names itself.
std::variant<std::filesystem::path, std::error_code> resolve_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return last_errno();
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    while (true) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return last_errno();
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    std::filesystem::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return errno_code(ELOOP);
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

FileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) noexcept {
  using Status = FileRead::Status;
  // Non-blocking only for the open itself: a FIFO would wait for a writer.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return {errno == ENOENT || errno == ENOTDIR ? Status::kAbsent : Status::kFailed, {}};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {Status::kFailed, {}};
  if (!S_ISREG(st.st_mode)) return {Status::kNotAFile, {}};
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return {Status::kTooLarge, {}};
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return {Status::kFailed, {}};
  try {
    FileRead file{Status::kOk, {}};
    file.bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, std::size_t{64} * 1024> buffer{};
    while (true) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return {Status::kFailed, {}};
      }
      if (got == 0) return file;
      file.bytes.append(buffer.data(), static_cast<std::size_t>(got));
      // The file may grow while it is read.
      if (file.bytes.size() > max_bytes) return {Status::kTooLarge, {}};
    }
  } catch (const std::bad_alloc&) {
    return {Status::kFailed, {}};
  }
}

std::error_code replace_file_atomically(const std::filesystem::path& path,
                                        std::string_view contents) {
  auto resolved = resolve_links(path);
  if (auto* ec = std::get_if<std::error_code>(&resolved)) return *ec;
  const std::filesystem::path target = std::get<std::filesystem::path>(std::move(resolved));
  if (!target.has_filename()) return errno_code(EISDIR);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";

  struct stat old {};
  bool existed = false;
  if (::stat(target.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return errno_code(EISDIR);
    existed = true;
  } else if (errno != ENOENT) {
    return last_errno();
  }

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const auto noise = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[96];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u-%llx", static_cast<long>(::getpid()),
                  temp_counter.fetch_add(1), noise & 0xFFFFFFFFFFFFULL);
    temp = dir / (target.filename().native() + suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return last_errno();
  }
  if (fd < 0) return errno_code(EEXIST);

  std::error_code ec = write_all(fd, contents);
  if (!ec && ::fsync(fd) != 0) ec = last_errno();
  if (!ec && existed && ::fchmod(fd, old.st_mode & 07777) != 0) ec = last_errno();
  if (::close(fd) != 0 && !ec) ec = last_errno();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_errno();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  // Makes the rename itself durable; a failure here loses nothing that the
  // caller could act on.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace zem::platform
