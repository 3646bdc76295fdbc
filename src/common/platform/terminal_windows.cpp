// Windows: the standard handles and the console.
#include <algorithm>
#include <optional>
#include <string>

#include "common/platform/os_windows.h"
#include "common/support/utf16.h"

namespace zem::platform {
namespace {

HANDLE handle_of(StandardStream stream) noexcept {
  switch (stream) {
    case StandardStream::kInput:
      return GetStdHandle(STD_INPUT_HANDLE);
    case StandardStream::kOutput:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case StandardStream::kError:
      return GetStdHandle(STD_ERROR_HANDLE);
  }
  return nullptr;
}

}  // namespace

bool is_terminal(StandardStream stream) noexcept {
  DWORD mode = 0;
  HANDLE h = handle_of(stream);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool os::is_console(StandardStream stream) noexcept { return is_terminal(stream); }

std::error_code os::write_console(StandardStream stream, std::string_view utf8) {
  // The console shows UTF-16 as it is, whatever its code page, where the
  // bytes of WriteFile would be read in the OEM code page.
  const std::u16string text = utf8_to_utf16(utf8);
  HANDLE h = platform::handle_of(stream);
  std::size_t done = 0;
  while (done < text.size()) {
    // Some consoles take little at a time.
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
    // Never half of a surrogate pair.
    const char16_t last = text[done + chunk - 1];
    if (chunk > 1 && done + chunk < text.size() && last >= 0xD800 && last <= 0xDBFF) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(h, reinterpret_cast<const wchar_t*>(text.data() + done), chunk, &written,
                       nullptr)) {
      return last_error();
    }
    if (written == 0) return win_error(ERROR_WRITE_FAULT);
    done += written;
  }
  return {};
}

std::optional<int> terminal_columns(StandardStream stream) noexcept {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE h = handle_of(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(h, &info) == 0) {
    return std::nullopt;
  }
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return columns;
}

// A new handle never takes a standard stream's place, so there is nothing
// to put there.
bool ensure_standard_stream_open(StandardStream stream) noexcept {
  HANDLE h = handle_of(stream);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace zem::platform
