// Whole-file reads and writes for tests, byte for byte (no newline
// translation on any OS).
#ifndef ZEM_TESTS_COMMON_FILES_TESTING_H_
#define ZEM_TESTS_COMMON_FILES_TESTING_H_

#include <chrono>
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

// Whether `file` exists within `limit` (looked for every 5 ms): how a test
// waits for a child process that says it is ready by making a file.
bool appears_within(const std::filesystem::path& file, std::chrono::milliseconds limit);

}  // namespace zem::testing

#endif  // ZEM_TESTS_COMMON_FILES_TESTING_H_
