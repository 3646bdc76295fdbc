// Windows: the console control events as stop signals. The system calls the
// handler on a thread it starts for each event, where the callback may lock
// and allocate; it holds the console's lock while a handler runs, and a
// change of the handler list waits for that lock.
#include <atomic>
#include <cstdio>

#include "common/platform/os_windows.h"

namespace zem::platform {
namespace {

std::atomic<void (*)(StopSignal)> g_deliver{nullptr};

// The exit status of the first close, log-off or shut-down event; 0 before.
std::atomic<int> g_ending{0};
// Set once the program's work is over after such an event.
std::atomic<HANDLE> g_work_done{nullptr};

// How long the stopped work may take to end its git and say so: the system
// gives a close handler 5 s before it ends the program itself.
constexpr DWORD kEndingGraceMs = 3000;

BOOL WINAPI on_console_event(DWORD type) {
  StopSignal signal = StopSignal::kInterrupt;
  bool program_ends_on_return = false;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
      signal = StopSignal::kHangUp;
      program_ends_on_return = true;
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = StopSignal::kTerminate;
      program_ends_on_return = true;
      break;
    default:
      return FALSE;
  }
  void (*deliver)(StopSignal) = g_deliver.load();
  if (deliver == nullptr) return FALSE;
  int none = 0;
  const bool first_ending =
      program_ends_on_return && g_ending.compare_exchange_strong(none, exit_status_after(signal));
  deliver(signal);
  if (!program_ends_on_return) return TRUE;
  if (first_ending) {
    // The system would end the program at once on return, before the
    // stopped work could end git and report; so the program ends here, by
    // this thread, once the work is over or the grace has passed. The
    // handler is never removed now: that would wait for the console lock
    // that this thread holds.
    HANDLE done = g_work_done.load();
    if (done != nullptr) WaitForSingleObject(done, kEndingGraceMs);
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(g_ending.load()));
  }
  // A later event waits for the first one's end.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void reset_inherited_signal_dispositions() noexcept {}

std::error_code os::start_stop_signals(void (*deliver)(StopSignal)) noexcept {
  if (g_work_done.load() == nullptr) {
    // Manual reset: every waiter sees it once it is set.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) return last_error();
    HANDLE none = nullptr;
    // Kept for the life of the process; one is enough for every handler.
    if (!g_work_done.compare_exchange_strong(none, done)) CloseHandle(done);
  }
  g_deliver.store(deliver);
  if (SetConsoleCtrlHandler(on_console_event, TRUE) == 0) {
    g_deliver.store(nullptr);
    return last_error();
  }
  return {};
}

void os::stop_stop_signals() noexcept {
  if (g_ending.load() != 0) {
    // The handler thread ends the program now, with the event's status.
    SetEvent(g_work_done.load());
    Sleep(INFINITE);
  }
  SetConsoleCtrlHandler(on_console_event, FALSE);
  g_deliver.store(nullptr);
}

}  // namespace zem::platform
