// Program search on Windows: PATH entries separated by ';' and possibly in
// quotes, the forms CreateProcessW starts directly (.exe, .com), anything
// but a directory.
#include "common/platform/os_windows.h"

namespace zem::platform {

std::vector<os::NativeString> os::program_file_names(std::string_view name) {
  std::wstring wname;
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos ||
      !utf8_to_wide_exact(name, &wname) || wname.find(L'\0') != std::wstring::npos) {
    return {};
  }
  // A name with an extension of its own is taken as it is. Otherwise
  // "<name>.exe", then "<name>.com": PATHEXT is not read, since its other
  // forms (.bat, .cmd, scripts) run only through an interpreter with quoting
  // rules of its own, which a start without a shell must never reach.
  if (std::filesystem::path(wname).has_extension()) return {wname};
  return {wname + L".exe", wname + L".com"};
}

std::optional<os::NativeString> os::search_path() { return get_env_wide(L"PATH"); }

std::filesystem::path::value_type os::search_path_separator() noexcept { return L';'; }

os::NativeStringView os::unquote_search_entry(NativeStringView entry) noexcept {
  if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
    return entry.substr(1, entry.size() - 2);
  }
  return entry;
}

bool os::is_absolute_search_entry(const std::filesystem::path& dir) noexcept {
  if (dir.is_absolute()) return true;  // "C:\dir"
  // Two separators and a name: "\\server\share", "\\?\C:\dir" and
  // "\\.\C:\dir" name no place relative to anything.
  const std::wstring& text = dir.native();
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  return text.size() > 2 && separator(text[0]) && separator(text[1]) && !separator(text[2]);
}

bool os::is_program_file(const std::filesystem::path& file) {
  const DWORD attrs = GetFileAttributesW(file.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace zem::platform
