// Windows: the console control events as stop signals. The system calls the
// handler on a thread it starts for each event, where the callback may lock
// and allocate.
#include <atomic>

#include "common/platform/os_windows.h"

namespace zem::platform {
namespace {

std::atomic<void (*)(StopSignal)> g_deliver{nullptr};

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
  deliver(signal);
  // The system would end the program at once, before the stopped work
  // could clean up; the program's own exit ends this thread instead.
  if (program_ends_on_return) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void reset_inherited_signal_dispositions() noexcept {}

std::error_code os::start_stop_signals(void (*deliver)(StopSignal)) noexcept {
  g_deliver.store(deliver);
  if (SetConsoleCtrlHandler(on_console_event, TRUE) == 0) {
    g_deliver.store(nullptr);
    return last_error();
  }
  return {};
}

void os::stop_stop_signals() noexcept {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  g_deliver.store(nullptr);
}

}  // namespace zem::platform
