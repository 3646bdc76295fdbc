// Child processes on POSIX: posix_spawn with its file actions and
// attributes, waitid/waitpid, and signals.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <climits>

#include "common/platform/os_posix.h"

extern char** environ;

namespace zem::platform {
namespace {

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
  delete child;
}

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

  pid_t pid = -1;
  const int e = posix_spawn(&pid, program_text.c_str(), &r.actions, &r.attr,
                            std::get<std::vector<char*>>(argv).data(), environ);
  if (e != 0) return errno_code(e);

  ChildPtr child(new Child);
  child->pid = pid;
  child->group_leader = options.own_process_group;
  child->out_fd = r.out[0];
  child->err_fd = r.err[0];
  r.out[0] = -1;
  r.err[0] = -1;
  // The child's ends close with `r`, so that end of file arrives when the
  // child (and whatever inherited them) is done.
  return child;
}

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
