#include <cerrno>

#include "common/os_testing.h"
#include "common/platform/platform.h"

namespace zem::testing {

bool on_windows() noexcept { return false; }

std::error_code invalid_argument_error() { return platform::os_error(EINVAL); }

}  // namespace zem::testing
