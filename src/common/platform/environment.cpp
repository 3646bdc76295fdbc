// Environment variables: the rules for names and values, once; the OS files
// read and write the variables.
#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {
namespace {

// An environment entry has the form NAME=value and is a C string, so "A=B" or a name with an
// embedded NUL could not be stored under that name.
bool valid_env_name(std::string_view name) noexcept {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

EnvValue get_env(std::string_view name) {
  // A malformed name reads as unset here, while the setters below report an invalid argument.
  if (!valid_env_name(name)) return EnvUnset{};
  return os::get_env(name);
}

std::error_code set_env(std::string_view name, std::string_view value) {
  if (!valid_env_name(name) || value.find('\0') != std::string_view::npos) {
    return os::invalid_argument_error();
  }
  return os::set_env(name, value);
}

std::error_code unset_env(std::string_view name) {
  if (!valid_env_name(name)) return os::invalid_argument_error();
  return os::unset_env(name);
}

// Only the name is checked: unlike in set_env(), a zero code unit is passed on.
std::error_code set_env_raw_for_testing(std::string_view name,
                                        const std::vector<std::uint16_t>& code_units) {
  if (!valid_env_name(name)) return os::invalid_argument_error();
  return os::set_env_raw(name, code_units);
}

const std::string* non_empty(const EnvValue& value) noexcept {
  // The result points into the argument, so it must not outlive it.
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && !text->empty() ? text : nullptr;
}

}  // namespace zem::platform
