// Child processes on POSIX: vfork and exec on Linux, so that the child is
// ended with the thread that started it (a parent-death signal, which
// posix_spawn cannot set), posix_spawn with its file actions and attributes
// elsewhere; waitid/waitpid, and signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/os_posix.h"

#ifdef __linux__
#include <sys/syscall.h>
#endif
#if ZEM_SPAWN_VFORK
#include <sys/prctl.h>
#include <sys/resource.h>
#else
#include <spawn.h>
#endif

extern char** environ;

namespace zem::platform {
namespace {

// Signals that parents commonly ignore and that must not stay ignored in a
// child: git relies on SIGPIPE to stop writing to a reader that went away.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGXFSZ, SIGCHLD, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

// The argument vector, pointing into `program_text` and `args`; EINVAL for
// text that holds a NUL.
std::variant<std::vector<char*>, std::error_code> argument_vector(
    const std::string& program_text, const std::vector<std::string>& args) {
  if (program_text.empty() || program_text.find('\0') != std::string::npos) {
    return os::errno_code(EINVAL);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return os::errno_code(EINVAL);
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// The child's environment: ours, or ours with `change` applied. `entries`
// holds the text that the vector points into.
char* const* environment_for(const EnvironmentChange& change, std::vector<std::string>& entries,
                             std::vector<char*>& pointers) {
  if (change.empty()) return environ;
  std::vector<std::string> own;
  for (char* const* e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  entries = os::changed_environment(std::move(own), change.remove, change.set,
                                    [](std::string_view a, std::string_view b) { return a == b; });
  pointers.clear();
  pointers.reserve(entries.size() + 1);
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers.data();
}

// A descriptor that becomes readable when the child ends (a pidfd), or -1
// where the system has none: the output read then asks waitid() between
// reads.
int open_exit_descriptor(pid_t pid) noexcept {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Close-on-exec by the call itself.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0U);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

#if ZEM_SPAWN_VFORK

// Our descriptors for one start; each is closed when the start is over (the
// read ends of the output pipes pass to the child record before that).
struct StartDescriptors {
  StartDescriptors() = default;
  StartDescriptors(const StartDescriptors&) = delete;
  StartDescriptors& operator=(const StartDescriptors&) = delete;
  ~StartDescriptors() {
    for (int* fd : {&null_in, &null_out, &out[0], &out[1], &err[0], &err[1]}) {
      os::close_fd(*fd);
    }
  }

  int null_in = -1;
  int null_out = -1;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
};

// Everything the child needs, made ready before the vfork: the child
// allocates nothing and calls only raw system calls.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Put onto 0, 1 and 2; -1 keeps standard input as it is.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Where the child puts the errno of a failed step: our memory, which the
  // child shares until it execs or exits, and which we read only after
  // that. (A pipe for it would be copied into the child of a fork by
  // another thread of the host, and the read would wait for that child.)
  volatile int* failed = nullptr;
  // Without close_range, the descriptors below this are closed one by one.
  int close_limit = 0;
  bool new_session = false;
  // Our id, which the child must still see as its parent's once its
  // parent-death signal is set.
  long parent = 0;
  // kDefaultSignals, bit sig - 1 for each.
  std::uint64_t default_signals = 0;
};

// The kernel's struct sigaction on these architectures; the signal set of
// the raw calls is 64 bits.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr KernelSigaction kDefaultAction = {SIG_DFL, 0, nullptr, 0};
constexpr unsigned long kKernelSigsetBytes = sizeof(std::uint64_t);
constexpr int kLastSignal = 64;

// The child runs on our memory and our stack until it execs: no sanitizer
// code (whose state is ours) and no call that is not a raw system call.
#define ZEM_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// While every signal is still blocked: each signal with a handler back to
// the default (a handler of ours must never run in the child, and exec
// would reset it anyway) and the listed ignored ones too; other ignored
// signals stay ignored, as exec keeps them.
ZEM_CHILD_CODE void reset_dispositions(std::uint64_t default_signals) noexcept {
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction current = kDefaultAction;
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, kKernelSigsetBytes) != 0) continue;
    if (current.handler == SIG_DFL) continue;
    if (current.handler == SIG_IGN && ((default_signals >> (sig - 1)) & 1U) == 0) continue;
    ::syscall(SYS_rt_sigaction, sig, &kDefaultAction, nullptr, kKernelSigsetBytes);
  }
}

// Closes every descriptor from 3 up.
ZEM_CHILD_CODE void close_other_descriptors(const ChildPlan& plan) noexcept {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  // Kernels before 5.9.
  for (int fd = 3; fd < plan.close_limit; ++fd) ::syscall(SYS_close, fd);
}

ZEM_CHILD_CODE long put_onto(int from, int to) noexcept {
  // Every source lies above 2, so no source is a target and dup3 (which
  // refuses equal descriptors) clears the close-on-exec flag.
  return from < 0 ? 0 : ::syscall(SYS_dup3, from, to, 0);
}

// The child, from the vfork to the exec. A failed step is reported by its
// errno (ESRCH: the parent was gone before the parent-death signal was set)
// and the child exits with 127.
[[noreturn]] ZEM_CHILD_CODE void run_child(const ChildPlan& plan) noexcept {
  reset_dispositions(plan.default_signals);
  int failed = 0;
  // The session leader also leads its process group.
  if (plan.new_session && ::syscall(SYS_setsid) < 0) failed = errno;
  // SIGTERM, on which git removes its lock files, when the thread that
  // started the child ends; unless our process ended before that was set.
  if (failed == 0 && ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0L, 0L, 0L) != 0) {
    failed = errno;
  }
  if (failed == 0 && ::syscall(SYS_getppid) != plan.parent) failed = ESRCH;
  if (failed == 0 && (put_onto(plan.stdin_fd, 0) < 0 || put_onto(plan.stdout_fd, 1) < 0 ||
                      put_onto(plan.stderr_fd, 2) < 0)) {
    failed = errno;
  }
  if (failed == 0) {
    close_other_descriptors(plan);
    const std::uint64_t empty = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, kKernelSigsetBytes);
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    failed = errno;
  }
  *plan.failed = failed != 0 ? failed : EIO;
  for (;;) ::syscall(SYS_exit_group, 127);
}

// Only the child enters run_child(), on the part of the stack below this
// frame, while this thread waits in the vfork until it has exec'd or ended.
// (The analyzer's objections hold for a child that calls anything but exec
// and _exit; this one calls raw system calls only, as posix_spawn's does.)
__attribute__((noinline)) pid_t start_child(const ChildPlan& plan) noexcept {
  const pid_t pid = ::vfork();    // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) run_child(plan);  // NOLINT(clang-analyzer-unix.Vfork)
  return pid;
}

// /dev/null, close-on-exec and above the standard descriptors.
std::error_code open_null_device(int flags, int& fd) {
  fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return os::last_errno();
  if (fd > 2) return {};
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const std::error_code ec = moved < 0 ? os::last_errno() : std::error_code();
  ::close(fd);
  fd = moved;
  return ec;
}

// The bound of the close loop for kernels without close_range.
int descriptor_limit() noexcept {
  constexpr rlim_t kMost = rlim_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > kMost) {
    return static_cast<int>(kMost);
  }
  return static_cast<int>(limit.rlim_cur);
}

std::uint64_t default_signal_bits() noexcept {
  std::uint64_t bits = 0;
  for (const int sig : kDefaultSignals) bits |= std::uint64_t{1} << (sig - 1);
  return bits;
}

void reap_failed_start(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

#else  // !ZEM_SPAWN_VFORK

class SpawnResources {
 public:
  SpawnResources() = default;
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
  ~SpawnResources() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
    os::close_fd(out[0]);
    os::close_fd(out[1]);
    os::close_fd(err[0]);
    os::close_fd(err[1]);
  }

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false;
  bool have_attr = false;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
};

// The file actions: standard input, the output pipes or the null device,
// and no other descriptor.
std::error_code set_standard_streams(const SpawnOptions& options, SpawnResources& r) {
  if (const int e = posix_spawn_file_actions_init(&r.actions); e != 0) return os::errno_code(e);
  r.have_actions = true;
  int e = 0;
  if (options.stdin_mode == StdinMode::kNullDevice) {
    e = posix_spawn_file_actions_addopen(&r.actions, 0, "/dev/null", O_RDONLY, 0);
    if (e != 0) return os::errno_code(e);
  }
  if (options.output_mode == OutputMode::kPipe) {
    if (const std::error_code ec = os::make_pipe(r.out); ec) return ec;
    if (const std::error_code ec = os::make_pipe(r.err); ec) return ec;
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
  return e != 0 ? os::errno_code(e) : std::error_code();
}

// The attributes: an empty signal mask, default dispositions, and the own
// process group when asked for. That group is a new session's: a group of
// its own within our session would be a background group of our terminal,
// stopped by SIGTTIN the moment it prompted there; without a controlling
// terminal the prompt fails at once.
std::error_code set_attributes(const SpawnOptions& options, SpawnResources& r) {
  if (const int e = posix_spawnattr_init(&r.attr); e != 0) return os::errno_code(e);
  r.have_attr = true;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : kDefaultSignals) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // The session leader also leads its process group.
  if (options.own_process_group) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
  int e = posix_spawnattr_setsigmask(&r.attr, &empty_mask);
  if (e == 0) e = posix_spawnattr_setsigdefault(&r.attr, &defaults);
  if (e == 0) e = posix_spawnattr_setflags(&r.attr, flags);
  return e != 0 ? os::errno_code(e) : std::error_code();
}

#endif  // ZEM_SPAWN_VFORK

// True when the system reaps our children by itself as they end, so that
// no waitid() could hold an ended child's id.
bool children_reaped_automatically() noexcept {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

}  // namespace

void os::ChildDeleter::operator()(Child* child) const noexcept {
  close_pipes(*child);
  close_fd(child->exit_fd);
  delete child;
}

#if ZEM_SPAWN_VFORK

std::variant<os::ChildPtr, std::error_code> os::spawn_expecting_parent(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const SpawnOptions& options, pid_t parent) {
  if (children_reaped_automatically()) return children_reaped_automatically_error();
  const std::string& program_text = program.native();
  auto argv = argument_vector(program_text, args);
  if (auto* ec = std::get_if<std::error_code>(&argv)) return *ec;

  // Made before the start, so that nothing can fail between the start and
  // the hand-over of the child.
  ChildPtr child(new Child);
  StartDescriptors fds;
  std::vector<std::string> env_entries;
  std::vector<char*> env_pointers;
  ChildPlan plan;
  plan.path = program_text.c_str();
  plan.argv = std::get<std::vector<char*>>(argv).data();
  plan.envp = environment_for(options.environment, env_entries, env_pointers);
  if (options.stdin_mode == StdinMode::kNullDevice) {
    if (const std::error_code ec = open_null_device(O_RDONLY, fds.null_in); ec) return ec;
    plan.stdin_fd = fds.null_in;
  }
  if (options.output_mode == OutputMode::kPipe) {
    if (const std::error_code ec = make_pipe(fds.out); ec) return ec;
    if (const std::error_code ec = make_pipe(fds.err); ec) return ec;
    plan.stdout_fd = fds.out[1];
    plan.stderr_fd = fds.err[1];
  } else {
    if (const std::error_code ec = open_null_device(O_WRONLY, fds.null_out); ec) return ec;
    plan.stdout_fd = fds.null_out;
    plan.stderr_fd = fds.null_out;
  }
  volatile int failed = 0;
  plan.failed = &failed;
  plan.close_limit = descriptor_limit();
  plan.new_session = options.own_process_group;
  plan.parent = parent;
  plan.default_signals = default_signal_bits();

  // Every signal blocked from before the vfork until the child has reset
  // its dispositions, so that no handler of ours runs in it (on our memory);
  // raw calls, since the C library keeps two signals of its own out of any
  // mask it sets.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old_mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_mask, kKernelSigsetBytes);
  // Binds errno's accessor here (the child reads errno after a failed step),
  // so that the child never runs the lazy binder; syscall() is bound above.
  errno = 0;
  const pid_t pid = start_child(plan);
  const int start_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, kKernelSigsetBytes);
  if (pid < 0) return errno_code(start_error);
  // The vfork returns once the child has exec'd or exited: what it wrote
  // is there now.
  if (const int child_error = failed; child_error != 0) {
    reap_failed_start(pid);
    return errno_code(child_error);
  }

  child->pid = pid;
  child->exit_fd = open_exit_descriptor(pid);
  child->group_leader = options.own_process_group;
  child->out_fd = fds.out[0];
  child->err_fd = fds.err[0];
  fds.out[0] = -1;
  fds.err[0] = -1;
  // The child's ends close with `fds`, so that end of file arrives when the
  // child (and whatever inherited them) is done.
  return child;
}

std::variant<os::ChildPtr, std::error_code> os::spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const SpawnOptions& options) {
  return spawn_expecting_parent(program, args, options, ::getpid());
}

#else  // !ZEM_SPAWN_VFORK

std::variant<os::ChildPtr, std::error_code> os::spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const SpawnOptions& options) {
  if (children_reaped_automatically()) return children_reaped_automatically_error();
  const std::string& program_text = program.native();
  auto argv = argument_vector(program_text, args);
  if (auto* ec = std::get_if<std::error_code>(&argv)) return *ec;
  SpawnResources r;
  if (const std::error_code ec = set_standard_streams(options, r); ec) return ec;
  if (const std::error_code ec = set_attributes(options, r); ec) return ec;

  std::vector<std::string> env_entries;
  std::vector<char*> env_pointers;
  char* const* envp = environment_for(options.environment, env_entries, env_pointers);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, program_text.c_str(), &r.actions, &r.attr,
                            std::get<std::vector<char*>>(argv).data(), envp);
  if (e != 0) return errno_code(e);

  ChildPtr child(new Child);
  child->pid = pid;
  child->exit_fd = open_exit_descriptor(pid);
  child->group_leader = options.own_process_group;
  child->out_fd = r.out[0];
  child->err_fd = r.err[0];
  r.out[0] = -1;
  r.err[0] = -1;
  // The child's ends close with `r`, so that end of file arrives when the
  // child (and whatever inherited them) is done.
  return child;
}

#endif  // ZEM_SPAWN_VFORK

std::uint32_t os::child_id(const Child& child) noexcept {
  return static_cast<std::uint32_t>(child.pid);
}

std::error_code os::wait_for_exit(Child& child) {
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &child.ended, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return last_errno();
  }
  return {};
}

bool os::reaped_elsewhere(const std::error_code& error) noexcept { return error.value() == ECHILD; }

std::variant<int, std::error_code> os::exit_status(Child& child) {
  const siginfo_t& ended = child.ended;
  if (ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED) return 128 + ended.si_status;
  return ended.si_status;
}

std::error_code os::release(Child& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return last_errno();
  }
  close_fd(child.exit_fd);
  return {};
}

void os::terminate(const Child& child, bool graceful) noexcept {
  const pid_t target = child.group_leader ? -child.pid : child.pid;
  if (graceful) {
    ::kill(target, SIGTERM);
    // A stopped process (SIGTTIN from a terminal prompt, for one) would hold
    // the SIGTERM until the SIGKILL comes, and never clean up.
    ::kill(target, SIGCONT);
  } else {
    ::kill(target, SIGKILL);
  }
}

std::error_code os::no_child_error() noexcept { return errno_code(ECHILD); }

void terminate_process_by_id(std::uint32_t id) noexcept {
  // 0 and values that turn negative as pid_t would address process groups
  // or every process.
  if (id == 0 || id > static_cast<std::uint32_t>(INT_MAX)) return;
  ::kill(static_cast<pid_t>(id), SIGKILL);
}

}  // namespace zem::platform
