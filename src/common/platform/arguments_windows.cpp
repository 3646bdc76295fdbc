#include "common/platform/os_windows.h"
// After <windows.h>, which os_windows.h includes.
#include <shellapi.h>

#include "common/support/text.h"
#include "common/support/utf16.h"

namespace zem::platform {
namespace {

// UTF-8, with each unpaired surrogate in the three-byte form that UTF-8
// itself forbids: not valid UTF-8, so nothing takes it for text, and
// path_from_argument() gets the surrogate back.
std::string argument_text(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    // Without the wide form, the narrow one is still better than nothing.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(argument_text(os::to_utf16(wide[i])));
  LocalFree(wide);
  return args;
}

}  // namespace zem::platform
