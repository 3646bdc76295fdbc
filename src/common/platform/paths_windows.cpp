// Paths on Windows are UTF-16, possibly with unpaired surrogates.
#include "common/platform/os_windows.h"
#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/support/utf16.h"

namespace zem::platform {

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return utf16_to_utf8(os::to_utf16(path.native()));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  bool exact = false;
  std::string text = utf16_to_utf8(os::to_utf16(path.native()), &exact);
  // The text then holds U+FFFD for an unpaired surrogate and would name another file.
  if (!exact) return std::nullopt;
  return text;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(os::to_wide(utf8_to_utf16(utf8)));
}

std::string quote_path(const std::filesystem::path& path) {
  return quote_utf16(os::to_utf16(path.native()));
}

std::optional<std::string> path_as_argument(const std::filesystem::path& path) {
  // The child gets its arguments in UTF-16, converted from this exactly.
  return path_to_utf8(path);
}

std::filesystem::path path_from_argument(std::string_view argument) {
  // UTF-8 runs between the three-byte forms of unpaired surrogates that
  // program_arguments() keeps.
  std::u16string name;
  std::size_t run = 0;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(argument[i]);
    // 0xED leads the three-byte forms of U+D000 to U+DFFF; one cut short by the end stays in the
    // run.
    if (b0 != 0xED || i + 2 >= argument.size()) continue;
    const auto b1 = static_cast<unsigned char>(argument[i + 1]);
    const auto b2 = static_cast<unsigned char>(argument[i + 2]);
    // A second byte of 0x80 to 0x9F means an ordinary character below U+D800, left to the run.
    if (b1 < 0xA0 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) continue;
    name += utf8_to_utf16(argument.substr(run, i - run));
    // ED A0 80 gives 0xD000 | 0x800 | 0 = 0xD800.
    name.push_back(static_cast<char16_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F)));
    // The loop's own step passes the third byte: a form at 4 leaves i at 6 and run at 7.
    i += 2;
    run = i + 1;
  }
  // Without any surrogate form, run is still 0 and this converts the whole argument.
  name += utf8_to_utf16(argument.substr(run));
  return std::filesystem::path(os::to_wide(name));
}

// False also for the surrogate forms that path_from_argument() accepts.
bool passes_exactly_as_argument(std::string_view text) noexcept { return is_valid_utf8(text); }

}  // namespace zem::platform
