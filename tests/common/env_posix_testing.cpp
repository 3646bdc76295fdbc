/*
 * Reads a variable with getenv and widens each byte to one 16-bit unit, so a value that is not
 * UTF-8 survives.
 */
#include <cstdlib>
#include <string>

#include "common/env_testing.h"

namespace zem::testing {

std::optional<std::vector<std::uint16_t>> raw_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::vector<std::uint16_t> bytes;
  for (const char* p = value; *p != '\0'; ++p) bytes.push_back(static_cast<unsigned char>(*p));
  return bytes;
}

}  // namespace zem::testing
