#include "common/settings_store/home_dir.h"

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/platform/platform.h"
#include "common/support/fatal_error.h"
#include "common/support/text.h"

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;

// The value when the variable is set, valid Unicode and not empty.
const std::string* non_empty(const platform::EnvValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// The cause part of the "no home" messages.
std::string missing_cause(const platform::EnvValue& value) {
  if (const auto* bad = std::get_if<platform::EnvNotUnicode>(&value)) {
    return "NotUnicode(" + bad->quoted + ")";
  }
  return "NotPresent";
}

// Puts the platform's separator between base and component unless the base
// is empty or already ends with a separator. (path's operator/ puts none
// after a bare drive such as "C:", which would make the home drive-relative.)
fs::path join(fs::path base, const char* component) {
  const fs::path::string_type& text = base.native();
  if (!text.empty() && text.back() != fs::path::value_type('/') &&
      text.back() != fs::path::preferred_separator) {
    base += fs::path::preferred_separator;
  }
  base += component;
  return base;
}

}  // namespace

fs::path default_home_dir() {
#ifdef _WIN32
  const platform::EnvValue local = platform::get_env("LOCALAPPDATA");
  if (const std::string* base = non_empty(local))
    return join(platform::path_from_utf8(*base), "zem");
  // Unlike LOCALAPPDATA, an empty USERPROFILE still counts: it gives the
  // relative AppData\Local\zem.
  const platform::EnvValue profile = platform::get_env("USERPROFILE");
  if (const auto* base = std::get_if<std::string>(&profile)) {
    return join(join(join(platform::path_from_utf8(*base), "AppData"), "Local"), "zem");
  }
  throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows: " + missing_cause(profile));
#else
  // XDG base directories: a relative XDG_DATA_HOME is to be ignored.
  const platform::EnvValue data_home = platform::get_env("XDG_DATA_HOME");
  if (const std::string* base = non_empty(data_home)) {
    fs::path path = platform::path_from_utf8(*base);
    if (path.is_absolute()) return join(std::move(path), "zem");
  }
  const platform::EnvValue home = platform::get_env("HOME");
  if (const std::string* base = non_empty(home)) {
    return join(join(join(platform::path_from_utf8(*base), ".local"), "share"), "zem");
  }
  throw FatalError("XDG_DATA_HOME or HOME must be set: " + missing_cause(home));
#endif
}

fs::path home_dir() {
  fs::path home;
  const char* failure_message = nullptr;
  const platform::EnvValue zem_home = platform::get_env("ZEM_HOME");
  if (const std::string* explicit_home = non_empty(zem_home)) {
    home = platform::path_from_utf8(*explicit_home);
    failure_message = "Failed to create ZEM_HOME directory";
  } else {
    home = default_home_dir();
    failure_message = "Failed to create zem home directory";
  }

  // Anything that answers the attribute query is accepted as it is, even a
  // regular file; only a failed query leads to creation.
  std::error_code query_error;
  const fs::file_status status = fs::status(home, query_error);
  if (query_error || !fs::exists(status)) {
    std::error_code create_error;
    fs::create_directories(home, create_error);
    // Someone else may have created it meanwhile: what counts is that the
    // directory is there now.
    std::error_code check_error;
    if (create_error && !fs::is_directory(home, check_error)) {
      throw FatalError(std::string(failure_message) + ": " + io_error_debug_text(create_error));
    }
  }
  return home;
}

}  // namespace zem::settings_store
