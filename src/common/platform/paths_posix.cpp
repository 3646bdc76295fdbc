// Paths on POSIX are bytes, normally UTF-8.
#include "common/platform/platform.h"
#include "common/support/text.h"

namespace zem::platform {

// Names that differ only in their invalid bytes can give the same text, so the result cannot stand
// in for the path.
std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return decode_utf8_lossy(std::string_view(path.native()));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(decode_utf8_lossy(utf8));
}

std::string quote_path(const std::filesystem::path& path) { return quote_bytes(path.native()); }

// Never nullopt here; the optional serves Windows, where some names have no such form.
std::optional<std::string> path_as_argument(const std::filesystem::path& path) {
  return path.native();
}

// Unlike path_from_utf8(), this decodes nothing: a 0xFF byte stays and still names its file.
std::filesystem::path path_from_argument(std::string_view argument) {
  return std::filesystem::path(std::string(argument));
}

bool passes_exactly_as_argument(std::string_view /*text*/) noexcept { return true; }

}  // namespace zem::platform
