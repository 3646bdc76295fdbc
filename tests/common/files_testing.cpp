/*
 * Moves whole files through binary streams and looks up names in directories. Reading turns a
 * failure into an empty string, so callers cannot tell it from an empty file, while writing
 * throws.
 */
#include "common/files_testing.h"

#include <cerrno>
#include <fstream>
#include <ios>
#include <system_error>
#include <thread>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync_fixtures.h"

namespace zem::testing {

std::string read_file(const std::filesystem::path& path) {
  std::string bytes;
  try {
    std::ifstream in(path, std::ios::binary);
    char buffer[64 * 1024];
    // The last block is usually short and fails the read, yet gcount() still holds its bytes: 100
    // KiB arrives as 65536 and then 36864.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return {};
  } catch (const std::ios_base::failure&) {
    // libstdc++ throws from a read error (a directory opens, but cannot be read).
    return {};
  }
  return bytes;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Cleared so that an older error is not reported as the reason for this failure.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a late write error shows in the check below.
  if (out) out.close();
  if (!out) {
    const int error = errno;
    std::string text = "failed to write " + quote_escaped(platform::path_to_utf8_lossy(path));
    if (error != 0) {
      text += ": " + io_error_display_text(std::error_code(error, std::generic_category()));
    }
    throw FixtureFailure(text);
  }
}

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(platform::path_to_utf8_lossy(entry.path().filename()));
  }
  return names;
}

bool appears_within(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The file is looked for before the clock, so even a limit of zero gets one look.
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zem::testing
