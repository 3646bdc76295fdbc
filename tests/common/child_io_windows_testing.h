// Output and argument helpers for the small Windows programs that tests
// start (the stand-in child, the sh stand-in and its probe). Output goes through
// WriteFile, so the C runtime's text mode never turns LF into CR LF.
#ifndef ZEM_TESTS_COMMON_CHILD_IO_WINDOWS_TESTING_H_
#define ZEM_TESTS_COMMON_CHILD_IO_WINDOWS_TESTING_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace zem::testing::child {

// Writes all bytes to a standard handle; exits with 90 when that fails.
inline void write_to(DWORD which, const std::string& bytes) {
  const HANDLE h = GetStdHandle(which);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) std::exit(90);
    done += n;
  }
}

inline std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n,
                      nullptr, nullptr);
  return result;
}

inline std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n);
  return result;
}

// The running program's own path.
inline std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Decimal, or hexadecimal with "0x" (handle values).
inline unsigned long number(const wchar_t* text) { return std::wcstoul(text, nullptr, 0); }

}  // namespace zem::testing::child

#endif  // ZEM_TESTS_COMMON_CHILD_IO_WINDOWS_TESTING_H_
