/*
 * Answers the portable tests' questions about the system with the Windows values.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/child_io_windows_testing.h"
#include "common/os_testing.h"
#include "common/platform/platform.h"

namespace zem::testing {

bool on_windows() noexcept { return true; }

std::error_code invalid_argument_error() { return platform::os_error(ERROR_INVALID_PARAMETER); }

std::filesystem::path program_beside_this_one(std::string_view name) {
  // The suffix is added to the name here, so "b" beside C:\t\a.exe gives C:\t\b.exe; callers pass
  // it without one.
  return std::filesystem::path(child::own_path()).parent_path() /
         platform::path_from_utf8(std::string(name) + ".exe");
}

}  // namespace zem::testing
