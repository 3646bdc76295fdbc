// The environment on POSIX: bytes, shown as UTF-8 when they are UTF-8.
#include <cstdlib>

#include "common/platform/os_posix.h"
#include "common/support/text.h"

namespace zem::platform {
namespace {

std::error_code set_env_bytes(std::string_view name, std::string_view value) {
  // setenv takes a C string, so a NUL inside would silently cut the value short.
  if (value.find('\0') != std::string_view::npos) return os::errno_code(EINVAL);
  // The copies supply the terminating NUL that a string_view may lack; the 1 replaces an existing
  // value.
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return os::last_errno();
  }
  return {};
}

}  // namespace

EnvValue os::get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Only a missing variable counts as unset; an empty one gives an empty string.
  if (value == nullptr) return EnvUnset{};
  const std::string_view bytes(value);
  if (!is_valid_utf8(bytes)) return EnvNotUnicode{quote_bytes(bytes)};
  // Copied, since a later setenv may invalidate what getenv returned.
  return std::string(bytes);
}

std::error_code os::set_env(std::string_view name, std::string_view value) {
  return set_env_bytes(name, value);
}

std::error_code os::unset_env(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) return last_errno();
  return {};
}

std::error_code os::set_env_raw(std::string_view name,
                                const std::vector<std::uint16_t>& code_units) {
  std::string bytes;
  bytes.reserve(code_units.size());
  // Each unit gives its low byte: 0x0141 becomes 0x41, and 0x0100 becomes a NUL, refused with
  // EINVAL below.
  for (const std::uint16_t unit : code_units) bytes.push_back(static_cast<char>(unit & 0xFF));
  return set_env_bytes(name, bytes);
}

}  // namespace zem::platform
