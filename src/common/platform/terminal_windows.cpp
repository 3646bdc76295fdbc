// Windows: the standard handles.
#include <optional>

#include "common/platform/os_windows.h"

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
