#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/os_testing.h"
#include "common/platform/platform.h"

namespace zem::testing {

bool on_windows() noexcept { return false; }

std::error_code invalid_argument_error() { return platform::os_error(EINVAL); }

std::filesystem::path program_beside_this_one(std::string_view name) {
  // Linux names the running executable in /proc; elsewhere the working
  // directory stands in, which is the test's build directory under CTest.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path dir = ec ? std::filesystem::current_path() : self.parent_path();
  return dir / std::string(name);
}

}  // namespace zem::testing
