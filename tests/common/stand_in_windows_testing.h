// Finding the Windows tests' child program (stand_in_windows.cpp), which
// the build puts beside every test executable that starts it.
#ifndef ZEM_TESTS_COMMON_STAND_IN_WINDOWS_TESTING_H_
#define ZEM_TESTS_COMMON_STAND_IN_WINDOWS_TESTING_H_

#include <filesystem>
#include <string_view>

namespace zem::testing {

// The child program beside the running test executable.
std::filesystem::path stand_in_program();

// Copies the child program to `dir`/`name` (creating `dir`) and returns the
// copy's path; throws FixtureFailure when that fails.
std::filesystem::path install_stand_in(const std::filesystem::path& dir,
                                       std::wstring_view name = L"git.exe");

}  // namespace zem::testing

#endif  // ZEM_TESTS_COMMON_STAND_IN_WINDOWS_TESTING_H_
