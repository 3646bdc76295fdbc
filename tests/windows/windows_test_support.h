// Helpers of the Windows-only suites: environment and working-directory
// guards that restore exactly what was there (unpaired surrogates too), and
// the stand-in git beside the test executable.
#ifndef ZEM_TESTS_WINDOWS_WINDOWS_TEST_SUPPORT_H_
#define ZEM_TESTS_WINDOWS_WINDOWS_TEST_SUPPORT_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync_fixtures.h"

namespace zem::windows_test {

namespace fs = std::filesystem;

// The variable's UTF-16 code units, or nullopt when it is not set.
inline std::optional<std::vector<std::uint16_t>> raw_env(const std::wstring& name) {
  std::vector<wchar_t> buffer(256);
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < buffer.size()) return std::vector<std::uint16_t>(buffer.begin(), buffer.begin() + n);
    buffer.resize(n);
  }
}

// Puts the named (ASCII) variables back as they were, code unit for code unit, when
// it ends. Hold lock_tests() while it lives.
class EnvRestorer {
 public:
  explicit EnvRestorer(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      saved_.push_back({name, raw_env(std::wstring(name.begin(), name.end()))});
    }
  }
  ~EnvRestorer() {
    for (const Saved& s : saved_) {
      const std::error_code ec = s.units ? platform::set_env_raw_for_testing(s.name, *s.units)
                                         : platform::unset_env(s.name);
      if (ec) ADD_FAILURE() << "cannot restore " << s.name << ": " << ec.message();
    }
  }
  EnvRestorer(const EnvRestorer&) = delete;
  EnvRestorer& operator=(const EnvRestorer&) = delete;

 private:
  struct Saved {
    std::string name;
    std::optional<std::vector<std::uint16_t>> units;
  };
  std::vector<Saved> saved_;
};

using zem::testing::CurrentDirGuard;

inline fs::path own_directory() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return fs::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

// Copies the stand-in (built beside this test) to `dir`\git.exe.
inline fs::path install_stand_in(const fs::path& dir) {
  const fs::path source = own_directory() / "git_stand_in.exe";
  fs::create_directories(dir);
  const fs::path target = dir / "git.exe";
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    throw zem::testing::FixtureFailure("cannot copy " + platform::path_to_utf8_lossy(source) +
                                       ": " + ec.message());
  }
  return target;
}

inline std::string utf8(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw zem::testing::FixtureFailure("cannot write " + utf8(path));
}

// Names of the entries of a directory.
inline std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(utf8(entry.path().filename()));
  return names;
}

}  // namespace zem::windows_test

#endif  // ZEM_TESTS_WINDOWS_WINDOWS_TEST_SUPPORT_H_
