#include <cerrno>

#include "common/os_testing.h"

namespace zem::testing {

bool on_windows() noexcept { return false; }

std::error_code invalid_argument_error() { return {EINVAL, std::system_category()}; }

}  // namespace zem::testing
