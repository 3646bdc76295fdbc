// The search for a program along the search path: which entries count and
// in what order, once; the OS files give the path, the names to try and the
// test for a startable file.
#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  const std::vector<os::NativeString> names = os::program_file_names(name);
  if (names.empty()) return std::nullopt;
  const std::optional<os::NativeString> search_path = os::search_path();
  if (!search_path) return std::nullopt;
  const auto separator = os::search_path_separator();
  os::NativeStringView rest(*search_path);
  while (true) {
    const std::size_t end = rest.find(separator);
    const os::NativeStringView entry = os::unquote_search_entry(rest.substr(0, end));
    // Only absolute entries: an empty or relative one names a place relative
    // to whatever the current directory (or drive) happens to be.
    const std::filesystem::path dir(entry);
    if (!entry.empty() && os::is_absolute_search_entry(dir)) {
      for (const os::NativeString& file_name : names) {
        std::filesystem::path file = dir / file_name;
        if (os::is_program_file(file)) return file;
      }
    }
    if (end == os::NativeStringView::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace zem::platform
