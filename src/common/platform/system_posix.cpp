/*
 * Turns errno numbers into error codes and reports the process id.
 */
#include "common/platform/os_posix.h"

namespace zem::platform {

// On POSIX the system category's values are errno numbers, so `code` goes in unchanged.
std::error_code os_error(int code) noexcept { return {code, std::system_category()}; }

std::error_code os::invalid_argument_error() noexcept { return errno_code(EINVAL); }

std::uint32_t os::current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace zem::platform
