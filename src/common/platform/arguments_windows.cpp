#include "common/platform/os_windows.h"
// After <windows.h>, which os_windows.h includes.
#include <shellapi.h>

#include "common/support/utf16.h"

namespace zem::platform {

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    // Without the wide form, the narrow one is still better than nothing.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(utf16_to_utf8(os::to_utf16(wide[i])));
  LocalFree(wide);
  return args;
}

}  // namespace zem::platform
