// The product home: ZEM_HOME, else the platform's default location.
#ifndef ZEM_SETTINGS_STORE_HOME_DIR_H_
#define ZEM_SETTINGS_STORE_HOME_DIR_H_

#include <filesystem>

namespace zem::settings_store {

// Resolved anew on every call; created with its missing ancestors when its
// attributes cannot be read. Throws FatalError when there is no usable home.
std::filesystem::path home_dir();

// Windows: %LOCALAPPDATA%\zem, else %USERPROFILE%\AppData\Local\zem.
// Other systems: $XDG_DATA_HOME/zem (absolute values only), else
// $HOME/.local/share/zem. Creates nothing; throws FatalError when neither
// variable yields a value.
std::filesystem::path default_home_dir();

}  // namespace zem::settings_store

#endif  // ZEM_SETTINGS_STORE_HOME_DIR_H_
