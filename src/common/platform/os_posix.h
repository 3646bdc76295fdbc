// Private to the POSIX files of the platform layer: error values, the
// descriptor helpers and the child record they share.
#ifndef ZEM_PLATFORM_OS_POSIX_H_
#define ZEM_PLATFORM_OS_POSIX_H_

#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "common/platform/os.h"

// Linux starts children with vfork and exec (process_posix.cpp), on the
// architectures whose kernel sigaction begins with the handler and whose
// kernel signal set has 64 bits: all but these three. Elsewhere posix_spawn.
#if defined(__linux__) && !defined(__mips__) && !defined(__alpha__) && !defined(__sparc__)
#define ZEM_SPAWN_VFORK 1
#else
#define ZEM_SPAWN_VFORK 0
#endif

namespace zem::platform::os {

inline std::error_code errno_code(int e) { return {e, std::system_category()}; }
inline std::error_code last_errno() { return errno_code(errno); }

// Closes a descriptor once; close() is not retried on EINTR because Linux
// releases the descriptor even then.
inline void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

inline int fd_of(const File& file) noexcept { return static_cast<int>(file.native()); }

struct Child {
  pid_t pid = -1;
  // The child leads its own process group, which terminate() signals.
  bool group_leader = false;
  // Our ends of its standard output and standard error; -1 when closed.
  int out_fd = -1;
  int err_fd = -1;
  // Readable once the child has ended (a pidfd); -1 where there is none.
  int exit_fd = -1;
  // What wait_for_exit() learnt about the ended child, without reaping it.
  siginfo_t ended{};
};

// A pipe whose both ends are close-on-exec and lie above the standard
// descriptors (pipes_posix.cpp).
std::error_code make_pipe(int fds[2]);

#if ZEM_SPAWN_VFORK
// spawn(), with the child checking that its parent is still `parent` once
// its parent-death signal is set; spawn() passes our own id. Any other id
// stands for a parent that ended before that (process_posix.cpp): the
// child then runs nothing, and the result is ESRCH.
std::variant<ChildPtr, std::error_code> spawn_expecting_parent(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args,
                                                               const SpawnOptions& options,
                                                               pid_t parent);
#endif

// ---------------------------------------------------------------------------
// Light threads (thread_posix.cpp); the POSIX tests call these directly.

// The stack size that leaves a light thread `needed` bytes of its own: glibc
// takes the process's static TLS (every object's PT_TLS block) out of each
// thread's stack, so that is added, and the sum rounded up to whole pages.
// nullopt where the static TLS cannot be known: the system's default size.
std::optional<std::size_t> light_thread_stack_size(std::size_t needed);

#ifdef __GLIBC__
// The processor to bind a light thread to: `observed_cpu`, where the caller
// was seen running, while it is in the caller's current mask
// `callers_cpus`; else -1, not bound.
int light_thread_cpu(int observed_cpu, const cpu_set_t& callers_cpus) noexcept;
#endif

// start_light_thread() for a caller seen running on `observed_cpu` (-1:
// unknown), which may have left the caller's mask since it was read.
std::variant<NativeThread, std::error_code> start_light_thread_seen_on(const ThreadStart& start,
                                                                       std::size_t stack_size,
                                                                       int observed_cpu);

}  // namespace zem::platform::os

#endif  // ZEM_PLATFORM_OS_POSIX_H_
