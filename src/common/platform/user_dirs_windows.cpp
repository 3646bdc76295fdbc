// Per-user directories on Windows: the local application data folder.
#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {

std::variant<std::filesystem::path, UserDataDirUnknown> user_data_dir(std::string_view app) {
  const EnvValue local = get_env("LOCALAPPDATA");
  if (const std::string* base = non_empty(local)) {
    return os::join_component(path_from_utf8(*base), app);
  }
  // Unlike LOCALAPPDATA, an empty USERPROFILE still counts: it gives the
  // relative AppData\Local\<app>.
  EnvValue profile = get_env("USERPROFILE");
  if (const auto* base = std::get_if<std::string>(&profile)) {
    return os::join_component(
        os::join_component(os::join_component(path_from_utf8(*base), "AppData"), "Local"), app);
  }
  return UserDataDirUnknown{"LOCALAPPDATA or USERPROFILE must be set on Windows",
                            std::move(profile)};
}

}  // namespace zem::platform
