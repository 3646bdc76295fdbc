/*
 * Reads a variable's UTF-16 units straight from the system, growing the buffer until the value
 * fits.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "common/env_testing.h"
#include "common/platform/platform.h"

namespace zem::testing {

std::optional<std::vector<std::uint16_t>> raw_env(std::string_view name) {
  const std::wstring wide = platform::path_from_utf8(name).native();
  std::vector<wchar_t> buffer(256);
  while (true) {
    // An empty value also returns 0, so a stale error must not make it look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < buffer.size()) return std::vector<std::uint16_t>(buffer.begin(), buffer.begin() + n);
    buffer.resize(n);
  }
}

}  // namespace zem::testing
