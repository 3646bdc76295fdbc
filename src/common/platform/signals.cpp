// Stop signals, written once: one handler per process, whose callback a
// signal reaches through the OS's handler (signals_*.cpp).
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {
namespace {

std::mutex& handler_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The installed callback; empty when none is installed.
std::function<void(StopSignal)>& installed_callback() {
  static std::function<void(StopSignal)> callback;
  return callback;
}

bool& handler_exists() {
  static bool exists = false;
  return exists;
}

void deliver(StopSignal signal) {
  const std::lock_guard<std::mutex> lock(handler_mutex());
  // Empty once the handler is gone: a late console event is dropped.
  if (installed_callback()) installed_callback()(signal);
}

}  // namespace

int exit_status_after(StopSignal signal) noexcept {
  switch (signal) {
    case StopSignal::kInterrupt:
      return 128 + 2;
    case StopSignal::kTerminate:
      return 128 + 15;
    case StopSignal::kHangUp:
      return 128 + 1;
  }
  return 128 + 15;
}

std::variant<StopSignalHandler, std::error_code> StopSignalHandler::install(
    std::function<void(StopSignal)> on_stop) {
  {
    const std::lock_guard<std::mutex> lock(handler_mutex());
    if (handler_exists()) return std::make_error_code(std::errc::device_or_resource_busy);
    handler_exists() = true;
    installed_callback() = std::move(on_stop);
  }
  if (const std::error_code ec = os::start_stop_signals(&deliver); ec) {
    const std::lock_guard<std::mutex> lock(handler_mutex());
    installed_callback() = nullptr;
    handler_exists() = false;
    return ec;
  }
  return StopSignalHandler();
}

void StopSignalHandler::remove() noexcept {
  if (!active_) return;
  active_ = false;
  // Not under the lock: the OS's side may wait for a delivery in progress.
  os::stop_stop_signals();
  const std::lock_guard<std::mutex> lock(handler_mutex());
  installed_callback() = nullptr;
  handler_exists() = false;
}

}  // namespace zem::platform
