// Reading whole files that the product does not control (settings.json, a
// work tree's ".git" file) without hanging, crashing or unbounded memory.
#ifndef ZEM_SUPPORT_FILE_H_
#define ZEM_SUPPORT_FILE_H_

#include <cstdint>
#include <filesystem>
#include <string>

namespace zem {

struct FileRead {
  enum class Status {
    kOk,
    kAbsent,    // nothing at the path
    kNotAFile,  // a directory, pipe, device or socket: never opened
    kTooLarge,  // more than the limit
    kFailed,    // could not be opened or read
  };
  Status status = Status::kAbsent;
  std::string bytes;  // all of the file when kOk
};

// Reads the regular file at `path` (following symbolic links) when it holds
// at most `max_bytes`. Only regular files are opened: a named pipe would
// block and a device could be endless. Never throws.
FileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) noexcept;

}  // namespace zem

#endif  // ZEM_SUPPORT_FILE_H_
