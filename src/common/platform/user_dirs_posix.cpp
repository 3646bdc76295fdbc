// Per-user directories on POSIX systems, after the XDG base directories.
#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {

std::variant<std::filesystem::path, UserDataDirUnknown> user_data_dir(std::string_view app) {
  // A relative XDG_DATA_HOME is to be ignored.
  const EnvValue data_home = get_env("XDG_DATA_HOME");
  if (const std::string* base = non_empty(data_home)) {
    std::filesystem::path path = path_from_utf8(*base);
    if (path.is_absolute()) return os::join_component(std::move(path), app);
  }
  EnvValue home = get_env("HOME");
  if (const std::string* base = non_empty(home)) {
    return os::join_component(
        os::join_component(os::join_component(path_from_utf8(*base), ".local"), "share"), app);
  }
  return UserDataDirUnknown{"XDG_DATA_HOME or HOME must be set", std::move(home)};
}

}  // namespace zem::platform
