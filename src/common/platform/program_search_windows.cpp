// Program search on Windows: PATH entries separated by ';' and possibly in
// quotes, the forms CreateProcessW starts directly, anything but a directory.
#include "common/platform/os_windows.h"

namespace zem::platform {

std::vector<os::NativeString> os::program_file_names(std::string_view name) {
  std::wstring wname;
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos ||
      !utf8_to_wide_exact(name, &wname) || wname.find(L'\0') != std::wstring::npos) {
    return {};
  }
  // A name with an extension of its own is taken as it is.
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

bool os::is_program_file(const std::filesystem::path& file) {
  const DWORD attrs = GetFileAttributesW(file.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace zem::platform
