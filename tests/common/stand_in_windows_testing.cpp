/*
 * Locates the helper executable next to the running test program and copies it elsewhere under a
 * chosen name, install_stand_in building on stand_in_program.
 */
#include "common/stand_in_windows_testing.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <system_error>

#include "common/platform/platform.h"
#include "common/sync_fixtures.h"

namespace zem::testing {

namespace fs = std::filesystem;

fs::path stand_in_program() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut short, so the buffer doubles (260,
    // then 520) and the call is repeated.
    if (n < path.size()) {
      path.resize(n);
      return fs::path(path).parent_path() / L"stand_in.exe";
    }
    path.resize(path.size() * 2);
  }
}

fs::path install_stand_in(const fs::path& dir, std::wstring_view name) {
  const fs::path source = stand_in_program();
  fs::create_directories(dir);
  const fs::path target = dir / name;
  std::error_code ec;
  // Overwriting lets a test install into the same directory again.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    throw FixtureFailure("cannot copy " + platform::path_to_utf8_lossy(source) + ": " +
                         ec.message());
  }
  return target;
}

}  // namespace zem::testing
