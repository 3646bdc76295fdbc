#include "common/support/file.h"

#include <array>
#include <exception>
#include <fstream>
#include <system_error>

namespace zem {

FileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) noexcept {
  namespace fs = std::filesystem;
  using Status = FileRead::Status;
  try {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) return {Status::kAbsent, {}};
    if (error || status.type() != fs::file_type::regular) return {Status::kNotAFile, {}};
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return {Status::kFailed, {}};
    if (size > max_bytes) return {Status::kTooLarge, {}};

    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return {Status::kFailed, {}};
    FileRead file{Status::kOk, {}};
    file.bytes.reserve(static_cast<std::size_t>(size));
    std::array<char, std::size_t{64} * 1024> buffer{};
    // istream::read turns a failing read into badbit; reading through
    // istreambuf_iterator would throw from the stream buffer instead.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      file.bytes.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
      // The file may grow while it is read.
      if (file.bytes.size() > max_bytes) return {Status::kTooLarge, {}};
    }
    if (in.bad() || !in.eof()) return {Status::kFailed, {}};
    return file;
  } catch (const std::exception&) {  // bad_alloc, or a stream failure
    return {Status::kFailed, {}};
  }
}

}  // namespace zem
