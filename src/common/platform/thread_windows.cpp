// Threads on Windows: _beginthreadex with a small stack reservation, started
// suspended so that its ideal processor (the caller's) is set before it
// runs. Windows delivers no signals to threads; there is no mask to set.
#include <process.h>

#include "common/platform/os_windows.h"

namespace zem::platform {
namespace {

static_assert(sizeof(HANDLE) <= sizeof(os::NativeThread));

unsigned __stdcall run(void* start) {
  const auto* s = static_cast<const os::ThreadStart*>(start);
  s->entry(s->arg);
  return 0;
}

}  // namespace

std::variant<os::NativeThread, std::error_code> os::start_light_thread(const ThreadStart& start,
                                                                       std::size_t stack_size) {
  const std::uintptr_t started = _beginthreadex(
      nullptr, static_cast<unsigned>(stack_size), run, const_cast<ThreadStart*>(&start),
      CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (started == 0) {
    const DWORD code = GetLastError();
    return win_error(code != 0 ? code : ERROR_NOT_ENOUGH_MEMORY);
  }
  HANDLE thread = reinterpret_cast<HANDLE>(started);  // NOLINT(performance-no-int-to-ptr)
  // A hint only: the thread may run elsewhere when this processor is busy.
  SetThreadIdealProcessor(thread, GetCurrentProcessorNumber());
  if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
    const std::error_code ec = last_error();
    TerminateThread(thread, 1);
    CloseHandle(thread);
    return ec;
  }
  return static_cast<NativeThread>(started);
}

void os::join_thread(NativeThread native) noexcept {
  HANDLE thread = reinterpret_cast<HANDLE>(native);  // NOLINT(performance-no-int-to-ptr)
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace zem::platform
