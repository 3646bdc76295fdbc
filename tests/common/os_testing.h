// Facts about the operating system that a portable test needs at run time;
// each OS answers in its own file (os_posix_testing.cpp,
// os_windows_testing.cpp).
#ifndef ZEM_TESTS_COMMON_OS_TESTING_H_
#define ZEM_TESTS_COMMON_OS_TESTING_H_

#include <filesystem>
#include <string_view>
#include <system_error>

namespace zem::testing {

// Whether the tests run on Windows (under Wine too).
bool on_windows() noexcept;

// The error the platform layer reports for an argument the OS rejects, such
// as an environment name with "=" or a value with a NUL: EINVAL on POSIX,
// ERROR_INVALID_PARAMETER on Windows.
std::error_code invalid_argument_error();

// The program `name` that the build put beside the running test executable,
// with this OS's suffix for programs (".exe" on Windows).
std::filesystem::path program_beside_this_one(std::string_view name);

}  // namespace zem::testing

#endif  // ZEM_TESTS_COMMON_OS_TESTING_H_
