// Whole-file reads and writes for tests, byte for byte (no newline
// translation on any OS).
#ifndef ZEM_TESTS_COMMON_FILES_TESTING_H_
#define ZEM_TESTS_COMMON_FILES_TESTING_H_

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace zem::testing {

// All bytes of the file; empty when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

// Creates the file or truncates it, and writes `bytes`. Throws
// FixtureFailure naming the file (and the system's reason, where known) when
// that fails.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The names of the entries of a directory, as UTF-8 text.
std::set<std::string> entries(const std::filesystem::path& dir);

}  // namespace zem::testing

#endif  // ZEM_TESTS_COMMON_FILES_TESTING_H_
