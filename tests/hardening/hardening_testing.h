// Snapshots of a directory tree for the hardening tests.
#ifndef ZEM_TESTS_HARDENING_HARDENING_TESTING_H_
#define ZEM_TESTS_HARDENING_HARDENING_TESTING_H_

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "common/files_testing.h"
#include "common/platform/platform.h"

namespace zem::hardening {

namespace fs = std::filesystem;

// Everything below `dir`: each relative path with its type and, for a
// regular file, its contents (large ones by size and hash, so that a failure
// message stays short). Two equal snapshots mean nothing changed.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = platform::path_to_utf8_lossy(entry.path().lexically_relative(dir));
    const fs::file_status status = entry.symlink_status();
    if (fs::is_directory(status)) {
      entries[name] = "directory";
    } else if (fs::is_regular_file(status)) {
      const std::string bytes = zem::testing::read_file(entry.path());
      entries[name] = bytes.size() <= 256
                          ? "file " + bytes
                          : "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                                std::to_string(std::hash<std::string>{}(bytes));
    } else {
      entries[name] = "other";
    }
  }
  return entries;
}

}  // namespace zem::hardening

#endif  // ZEM_TESTS_HARDENING_HARDENING_TESTING_H_
