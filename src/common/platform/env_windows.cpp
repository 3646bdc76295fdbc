// The environment on Windows: UTF-16 names and values, kept in the process
// environment and in the C runtime's copy.
#include <algorithm>
#include <cstdlib>

#include "common/platform/os_windows.h"
#include "common/support/utf16.h"

namespace zem::platform {
namespace {

// Sets (or with `value` null removes) a variable in the process environment
// and in the C runtime's copy, which getenv() and some library code read.
std::error_code set_env_wide(const std::wstring& name, const std::wstring* value) {
  // The runtime first: _wputenv also writes the process environment, and
  // removes the variable for an empty value, which the call below undoes.
  std::wstring assignment = name + L"=";
  if (value != nullptr) assignment += *value;
  (void)_wputenv(assignment.c_str());
  if (!SetEnvironmentVariableW(name.c_str(), value == nullptr ? nullptr : value->c_str())) {
    const DWORD e = GetLastError();
    if (value == nullptr && e == ERROR_ENVVAR_NOT_FOUND) return {};
    return os::win_error(e);
  }
  return {};
}

}  // namespace

bool os::utf8_to_wide_exact(std::string_view text, std::wstring* out) {
  const std::optional<std::u16string> utf16 = utf8_to_utf16_exact(text);
  if (!utf16) return false;
  *out = to_wide(*utf16);
  return true;
}

std::optional<std::wstring> os::get_env_wide(const std::wstring& name) {
  std::wstring value(128, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // An empty value also gives 0, but leaves the error unset.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // too small: n is the size needed, with the NUL
  }
}

EnvValue os::get_env(std::string_view name) {
  std::wstring wname;
  if (!utf8_to_wide_exact(name, &wname)) return EnvUnset{};
  const std::optional<std::wstring> value = get_env_wide(wname);
  if (!value) return EnvUnset{};
  const std::u16string utf16 = to_utf16(*value);
  bool exact = false;
  std::string text = utf16_to_utf8(utf16, &exact);
  if (!exact) return EnvNotUnicode{quote_utf16(utf16)};
  return text;
}

std::error_code os::set_env(std::string_view name, std::string_view value) {
  std::wstring wname;
  std::wstring wvalue;
  if (!utf8_to_wide_exact(name, &wname) || !utf8_to_wide_exact(value, &wvalue)) {
    return win_error(ERROR_NO_UNICODE_TRANSLATION);
  }
  return set_env_wide(wname, &wvalue);
}

std::error_code os::unset_env(std::string_view name) {
  std::wstring wname;
  if (!utf8_to_wide_exact(name, &wname)) return win_error(ERROR_NO_UNICODE_TRANSLATION);
  return set_env_wide(wname, nullptr);
}

std::error_code os::set_env_raw(std::string_view name,
                                const std::vector<std::uint16_t>& code_units) {
  if (std::find(code_units.begin(), code_units.end(), 0) != code_units.end()) {
    return win_error(ERROR_INVALID_PARAMETER);
  }
  std::wstring wname;
  if (!utf8_to_wide_exact(name, &wname)) return win_error(ERROR_NO_UNICODE_TRANSLATION);
  std::wstring wvalue;
  wvalue.reserve(code_units.size());
  for (const std::uint16_t u : code_units) wvalue.push_back(static_cast<wchar_t>(u));
  return set_env_wide(wname, &wvalue);
}

}  // namespace zem::platform
