// POSIX signals: the dispositions a program resets at its start, and the
// stop signals turned into calls on a thread of their own. The handler only
// writes the signal's number into a pipe (write() is async-signal-safe); the
// thread reads it and calls the callback, where locking and allocating are
// allowed.
#include <fcntl.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <csignal>
#include <thread>

#include "common/platform/os_posix.h"

namespace zem::platform {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// What the thread reads to end: no signal has number 0.
constexpr char kQuit = 0;

struct StopSignalState {
  int read_fd = -1;
  int write_fd = -1;
  std::thread thread;
  std::array<struct sigaction, kStopSignals.size()> previous{};
  std::array<bool, kStopSignals.size()> installed{};
};

StopSignalState& state() {
  static StopSignalState s;
  return s;
}

// Read by the handler, which may run on any thread at any moment.
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signo) {
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = static_cast<char>(signo);
    // A full pipe (thousands of signals unread) loses this one: the stop
    // was requested long ago.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

StopSignal stop_signal_of(int signo) noexcept {
  switch (signo) {
    case SIGINT:
      return StopSignal::kInterrupt;
    case SIGHUP:
      return StopSignal::kHangUp;
    default:
      return StopSignal::kTerminate;
  }
}

void watch(int read_fd, void (*deliver)(StopSignal)) {
  // The handler runs on other threads; this one only reads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (true) {
    char byte = kQuit;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || byte == kQuit) return;
    deliver(stop_signal_of(static_cast<unsigned char>(byte)));
  }
}

void restore_dispositions(StopSignalState& s) noexcept {
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (!s.installed[i]) continue;
    ::sigaction(kStopSignals[i], &s.previous[i], nullptr);
    s.installed[i] = false;
  }
}

}  // namespace

void reset_inherited_signal_dispositions() noexcept {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &action, nullptr);
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::error_code os::start_stop_signals(void (*deliver)(StopSignal)) noexcept {
  StopSignalState& s = state();
  int fds[2] = {-1, -1};
  if (const std::error_code ec = make_pipe(fds); ec) return ec;
  s.read_fd = fds[0];
  s.write_fd = fds[1];
  // The handler must never block.
  if (::fcntl(s.write_fd, F_SETFL, O_NONBLOCK) != 0) {
    const std::error_code ec = last_errno();
    close_fd(s.read_fd);
    close_fd(s.write_fd);
    return ec;
  }
  try {
    s.thread = std::thread(watch, s.read_fd, deliver);
  } catch (const std::system_error& e) {
    close_fd(s.read_fd);
    close_fd(s.write_fd);
    return e.code();
  }
  g_write_fd.store(s.write_fd);

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // Interrupted calls go on where they can; the others see EINTR.
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (::sigaction(kStopSignals[i], nullptr, &s.previous[i]) != 0) continue;
    // The parent chose to have the program go on through this one.
    if ((s.previous[i].sa_flags & SA_SIGINFO) == 0 && s.previous[i].sa_handler == SIG_IGN) {
      continue;
    }
    if (::sigaction(kStopSignals[i], &action, nullptr) != 0) {
      const std::error_code ec = last_errno();
      restore_dispositions(s);
      stop_stop_signals();
      return ec;
    }
    s.installed[i] = true;
  }
  return {};
}

void os::stop_stop_signals() noexcept {
  StopSignalState& s = state();
  restore_dispositions(s);
  if (s.thread.joinable()) {
    // Blocking now, so that the quit byte cannot be lost to a full pipe.
    const int flags = ::fcntl(s.write_fd, F_GETFL);
    if (flags >= 0) ::fcntl(s.write_fd, F_SETFL, flags & ~O_NONBLOCK);
    ssize_t n = -1;
    do {
      n = ::write(s.write_fd, &kQuit, 1);
    } while (n < 0 && errno == EINTR);
    s.thread.join();
  }
  g_write_fd.store(-1);
  // A handler that began before its disposition was put back may still be
  // about to write: the pipe stays open until the program ends (two
  // descriptors, closed on exec), so that write can neither reach a
  // descriptor reused meanwhile nor raise SIGPIPE.
  s.read_fd = -1;
  s.write_fd = -1;
}

}  // namespace zem::platform
