// Process identity and the error category of GetLastError() codes.
#include <cstdio>

#include "common/platform/os_windows.h"
#include "common/support/utf16.h"

namespace zem::platform {
namespace {

// GetLastError() codes with the system's own message text in UTF-8, in the
// user's language. The standard library's system category reads the ANSI
// code page's text (FormatMessageA), which is not UTF-8 in most locales.
class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }

  std::string message(int code) const override {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) {
      char text[48];
      std::snprintf(text, sizeof text, "Unknown error %d", code);
      return text;
    }
    std::wstring wide(buffer, n);
    LocalFree(buffer);
    // The text ends in CR LF, mostly after a full stop; both go, as for the
    // other messages the product shows inside its own sentences.
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) {
      wide.pop_back();
    }
    if (!wide.empty() && wide.back() == L'.') wide.pop_back();
    return utf16_to_utf8(os::to_utf16(wide));
  }

  // The same portable conditions as the standard library's system category,
  // so that a code compares equal to std::errc values.
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

const std::error_category& os::windows_category() noexcept {
  static const WindowsCategory category;
  return category;
}

std::error_code os_error(int code) noexcept { return {code, os::windows_category()}; }

std::error_code os::invalid_argument_error() noexcept { return win_error(ERROR_INVALID_PARAMETER); }

std::uint32_t os::current_process_id() noexcept {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

}  // namespace zem::platform
