// Private to the Windows files of the platform layer: the system header,
// error values, handle helpers, UTF-16 strings and the child record they
// share.
#ifndef ZEM_PLATFORM_OS_WINDOWS_H_
#define ZEM_PLATFORM_OS_WINDOWS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/os.h"

namespace zem::platform::os {

// GetLastError() codes, with messages in UTF-8 (system_windows.cpp).
const std::error_category& windows_category() noexcept;

// The system's text for a GetLastError() code in the user's language, as
// UTF-8 and tidied; "Unknown error <code>" when the system has none. The
// text of the codes in std::system_category() too, whose own message()
// reads the ANSI code page's text.
std::string system_message(DWORD code);
// The system's raw text made fit to show inside a sentence of the product:
// one line (inner line breaks become a space), no white space at either
// end, no final full stop of any script, and each insert that nothing
// fills ("%1", left by FORMAT_MESSAGE_IGNORE_INSERTS) an ellipsis.
std::wstring tidy_system_message(std::wstring_view raw);

inline std::error_code win_error(DWORD code) {
  return {static_cast<int>(code), windows_category()};
}
inline std::error_code last_error() { return win_error(GetLastError()); }

inline void close_handle(HANDLE& h) noexcept {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// The neutral code keeps the HANDLE as an integer; this is the way back.
inline HANDLE handle_of(const File& file) noexcept {
  return reinterpret_cast<HANDLE>(file.native());  // NOLINT(performance-no-int-to-ptr)
}

// The API's UTF-16 strings and the text code's; wchar_t is 16 bits here.
inline std::wstring to_wide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (const char16_t c : text) out.push_back(static_cast<wchar_t>(c));
  return out;
}
inline std::u16string to_utf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const wchar_t c : text) out.push_back(static_cast<char16_t>(c));
  return out;
}

// UTF-8 that must arrive unchanged as UTF-16: false for invalid UTF-8.
bool utf8_to_wide_exact(std::string_view text, std::wstring* out);

// The variable's UTF-16 value, or nullopt when it is not set
// (env_windows.cpp).
std::optional<std::wstring> get_env_wide(const std::wstring& name);

struct Child {
  HANDLE process = nullptr;
  // The job the child and everything it starts belong to (own_process_group).
  HANDLE job = nullptr;
  // Our ends of its standard output and standard error.
  HANDLE out_read = nullptr;
  HANDLE err_read = nullptr;
  DWORD pid = 0;
};

// A pipe whose reading end (ours) is overlapped; neither end is inheritable:
// spawn() lets the child's end be inherited only while it starts the child
// (pipes_windows.cpp).
std::error_code make_pipe(HANDLE* read_end, HANDLE* write_end);
// The null device as a handle that is not inheritable; INVALID_HANDLE_VALUE
// on failure.
HANDLE open_null_device(DWORD access);

}  // namespace zem::platform::os

#endif  // ZEM_PLATFORM_OS_WINDOWS_H_
