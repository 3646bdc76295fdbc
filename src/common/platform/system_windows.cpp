#include "common/platform/os_windows.h"

namespace zem::platform {

std::error_code os::invalid_argument_error() noexcept { return win_error(ERROR_INVALID_PARAMETER); }

std::uint32_t os::current_process_id() noexcept {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

}  // namespace zem::platform
