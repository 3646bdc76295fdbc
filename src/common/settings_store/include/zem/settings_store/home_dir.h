// The product home: ZEM_HOME, else the platform's default location.
//
// Every function of the settings store and of the sync engine that reads or
// writes the stored record resolves the home through home_dir(), and lets
// its FatalError pass: without a usable home there is nowhere to keep it.
//
// Both functions may be called from several threads at once. They read the
// environment, which no thread may change meanwhile (on POSIX, setenv() and
// unsetenv() race with every reader).
#ifndef ZEM_SETTINGS_STORE_HOME_DIR_H_
#define ZEM_SETTINGS_STORE_HOME_DIR_H_

#include <filesystem>

namespace zem::settings_store {

// Resolved anew on every call: ZEM_HOME when it is set to a non-empty
// Unicode value, else default_home_dir(). Created with its missing ancestors
// when its attributes cannot be read; anything that exists is taken as it is,
// even a regular file (reads of the record then give the default record and
// saves fail with an error code). Two threads or processes creating it at
// once both succeed.
// Throws FatalError when there is no usable home: "Failed to create ZEM_HOME
// directory: <cause>" or "Failed to create zem home directory: <cause>" when
// it cannot be created, and default_home_dir()'s when ZEM_HOME is unset or
// empty and no default can be found.
std::filesystem::path home_dir();

// Windows: %LOCALAPPDATA%\zem, else %USERPROFILE%\AppData\Local\zem.
// Other systems: $XDG_DATA_HOME/zem (absolute values only), else
// $HOME/.local/share/zem. Creates nothing; throws FatalError when neither
// variable yields a value ("XDG_DATA_HOME or HOME must be set: <cause>",
// "LOCALAPPDATA or USERPROFILE must be set on Windows: <cause>").
std::filesystem::path default_home_dir();

}  // namespace zem::settings_store

#endif  // ZEM_SETTINGS_STORE_HOME_DIR_H_
