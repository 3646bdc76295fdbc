// Small file helpers of the hardening tests.
#ifndef ZEM_TESTS_HARDENING_HARDENING_SUPPORT_H_
#define ZEM_TESTS_HARDENING_HARDENING_SUPPORT_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "common/platform/platform.h"

namespace zem::hardening {

namespace fs = std::filesystem;

// The file's bytes; empty when it cannot be read.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_FALSE(out.fail()) << path;
}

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
      const std::string bytes = read_bytes(entry.path());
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

#endif  // ZEM_TESTS_HARDENING_HARDENING_SUPPORT_H_
