#include "zem/settings_store/home_dir.h"

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "zem/support/fatal_error.h"

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;

// The cause part of the "no home" messages.
std::string missing_cause(const platform::EnvValue& value) {
  if (const auto* bad = std::get_if<platform::EnvNotUnicode>(&value)) {
    return "NotUnicode(" + bad->quoted + ")";
  }
  return "NotPresent";
}

}  // namespace

fs::path default_home_dir() {
  auto dir = platform::user_data_dir("zem");
  if (auto* unknown = std::get_if<platform::UserDataDirUnknown>(&dir)) {
    throw FatalError(unknown->requirement + ": " + missing_cause(unknown->value),
                     FatalError::About::kHome, {}, {});
  }
  return std::get<fs::path>(std::move(dir));
}

fs::path home_dir() {
  fs::path home;
  const char* failure_message = nullptr;
  const platform::EnvValue zem_home = platform::get_env("ZEM_HOME");
  if (const std::string* explicit_home = platform::non_empty(zem_home)) {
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
    // Through the platform, so that a failure carries the system's own code
    // and text. One that someone else created meanwhile counts as made.
    if (const std::error_code create_error = platform::create_directories(home); create_error) {
      throw FatalError(std::string(failure_message) + ": " + io_error_debug_text(create_error),
                       FatalError::About::kHome, home, create_error);
    }
  }
  return home;
}

}  // namespace zem::settings_store
