// Process identity, the error category of GetLastError() codes, and the
// system's texts for them.
#include <cstdio>
#include <optional>

#include "common/platform/os_windows.h"
#include "common/support/text.h"
#include "common/support/utf16.h"

namespace zem::platform {
namespace {

// What an insert of the system's texts ("%1", "%2!s!") becomes: nothing
// fills it, and an ellipsis reads as "something" in every language.
constexpr wchar_t kInsertFiller = L'\x2026';

bool is_line_break(wchar_t c) { return c == L'\r' || c == L'\n'; }

bool is_white_space(wchar_t c) {
  return is_unicode_white_space(static_cast<char32_t>(static_cast<char16_t>(c)));
}

// The full stops that end a sentence in the scripts of the system's
// languages.
bool is_full_stop(wchar_t c) {
  switch (c) {
    case L'.':
    case L'\x0589':  // Armenian
    case L'\x06D4':  // Arabic
    case L'\x0964':  // Devanagari danda, also Bengali
    case L'\x104B':  // Myanmar
    case L'\x1362':  // Ethiopic
    case L'\x166E':  // Canadian Syllabics
    case L'\x1803':  // Mongolian
    case L'\x17D4':  // Khmer
    case L'\x3002':  // ideographic
    case L'\xFE52':  // small
    case L'\xFF0E':  // fullwidth
    case L'\xFF61':  // halfwidth ideographic
      return true;
    default:
      return false;
  }
}

// Where the insert that starts at `at` ("%" and one or two digits, not 0,
// then an optional "!format!") ends; `at` itself when there is none.
std::size_t insert_end(std::wstring_view text, std::size_t at) {
  const auto digit = [&](std::size_t i) {
    return i < text.size() && text[i] >= L'0' && text[i] <= L'9';
  };
  if (text[at] != L'%' || !digit(at + 1) || text[at + 1] == L'0') return at;
  std::size_t end = at + 2;
  if (digit(end)) ++end;
  if (end < text.size() && text[end] == L'!') {
    const std::size_t close = text.find(L'!', end + 1);
    if (close != std::wstring_view::npos) end = close + 1;
  }
  return end;
}

// The system's text for a Windows error code in either category that holds
// them; nullopt for the codes of any other category.
std::optional<std::string> windows_error_text(const std::error_code& ec) {
  if (ec.category() != os::windows_category() && ec.category() != std::system_category()) {
    return std::nullopt;
  }
  return os::system_message(static_cast<DWORD>(ec.value()));
}

// The support layer's error texts know no OS; they get these as the
// program starts (every program that meets a Windows error code of the
// platform layer has this file).
[[maybe_unused]] const bool windows_error_text_set =
    (set_system_error_text_source(&windows_error_text), true);

// GetLastError() codes with the system's own message text in UTF-8, in the
// user's language. The standard library's system category reads the ANSI
// code page's text (FormatMessageA), which is not UTF-8 in most locales.
class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }

  std::string message(int code) const override {
    return os::system_message(static_cast<DWORD>(code));
  }

  // The same portable conditions as the standard library's system category,
  // so that a code compares equal to std::errc values.
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

std::wstring os::tidy_system_message(std::wstring_view raw) {
  std::wstring text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (const std::size_t end = insert_end(raw, i); end != i) {
      text.push_back(kInsertFiller);
      i = end;
    } else if (is_line_break(raw[i])) {
      // A break inside becomes one space, the one at the end nothing.
      while (!text.empty() && is_white_space(text.back())) text.pop_back();
      while (i < raw.size() && is_white_space(raw[i])) ++i;
      if (!text.empty() && i < raw.size()) text.push_back(L' ');
    } else {
      text.push_back(raw[i++]);
    }
  }
  while (!text.empty() && is_white_space(text.back())) text.pop_back();
  // One full stop goes, as for the other messages that the product shows
  // inside its own sentences; dots that end an ellipsis stay.
  if (!text.empty() && is_full_stop(text.back()) &&
      (text.size() < 2 || !is_full_stop(text[text.size() - 2]))) {
    text.pop_back();
    while (!text.empty() && is_white_space(text.back())) text.pop_back();
  }
  std::size_t begin = 0;
  while (begin < text.size() && is_white_space(text[begin])) ++begin;
  return text.substr(begin);
}

std::string os::system_message(DWORD code) {
  // The buffer that FormatMessageW allocates, freed on every way out.
  struct Allocated {
    wchar_t* text = nullptr;
    Allocated() = default;
    Allocated(const Allocated&) = delete;
    Allocated& operator=(const Allocated&) = delete;
    ~Allocated() {
      if (text != nullptr) LocalFree(text);
    }
  } buffer;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer.text), 0, nullptr);
  const std::wstring text = n != 0 && buffer.text != nullptr
                                ? tidy_system_message(std::wstring_view(buffer.text, n))
                                : std::wstring();
  if (text.empty()) {
    char unknown[48];
    std::snprintf(unknown, sizeof unknown, "Unknown error %d", static_cast<int>(code));
    return unknown;
  }
  return utf16_to_utf8(to_utf16(text));
}

const std::error_category& os::windows_category() noexcept {
  static const WindowsCategory category;
  return category;
}

std::error_code os_error(int code) noexcept { return {code, os::windows_category()}; }

std::error_code os::invalid_argument_error() noexcept { return win_error(ERROR_INVALID_PARAMETER); }

std::uint32_t os::current_process_id() noexcept {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

namespace {

std::uint64_t creation_time(HANDLE process) noexcept {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::uint64_t os::current_process_start() noexcept { return creation_time(GetCurrentProcess()); }

bool os::process_runs(std::uint32_t pid, std::uint64_t start) noexcept {
  if (pid == 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    // No such process; any other failure (access denied) means it runs.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD code = 0;
  // A handle that someone still holds keeps an ended process's id.
  bool runs = !GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  if (runs && start != 0) {
    const std::uint64_t started = creation_time(h);
    if (started != 0 && started != start) runs = false;
  }
  CloseHandle(h);
  return runs;
}

}  // namespace zem::platform
