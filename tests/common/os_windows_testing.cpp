#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "common/os_testing.h"
#include "common/platform/platform.h"

namespace zem::testing {

bool on_windows() noexcept { return true; }

std::error_code invalid_argument_error() { return platform::os_error(ERROR_INVALID_PARAMETER); }

}  // namespace zem::testing
