// Program search on POSIX: PATH entries separated by ':', the name as it is,
// a regular file we may execute.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/platform/os.h"

namespace zem::platform {

std::vector<os::NativeString> os::program_file_names(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {};
  }
  return {NativeString(name)};
}

std::optional<os::NativeString> os::search_path() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return NativeString(value);
}

std::filesystem::path::value_type os::search_path_separator() noexcept { return ':'; }

os::NativeStringView os::unquote_search_entry(NativeStringView entry) noexcept { return entry; }

bool os::is_absolute_search_entry(const std::filesystem::path& dir) noexcept {
  return dir.is_absolute();
}

bool os::is_program_file(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace zem::platform
