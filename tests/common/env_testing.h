// Guards for process-wide state that tests change: environment variables and
// the working directory. Hold lock_tests() while one lives.
#ifndef ZEM_TESTS_COMMON_ENV_TESTING_H_
#define ZEM_TESTS_COMMON_ENV_TESTING_H_

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zem::testing {

// The code units of a variable as the OS holds them (POSIX: its bytes;
// Windows: its UTF-16 units, unpaired surrogates included), or nullopt when
// it is not set. The one OS-specific piece of the guards.
std::optional<std::vector<std::uint16_t>> raw_env(std::string_view name);

// Sets a variable to the ASCII `prefix` followed by one code unit that is
// not Unicode on any OS: 0xDCFF, an unpaired surrogate on Windows and the
// byte 0xFF (never part of UTF-8) on POSIX.
std::error_code set_env_not_unicode(std::string_view name, std::string_view prefix);

// One variable's value at the moment it was taken: text, unset, or a value
// that is not Unicode (kept raw, so that it can be put back unit for unit).
class SavedEnv {
 public:
  explicit SavedEnv(std::string name);

  const std::string& name() const noexcept { return name_; }
  // The value when it is Unicode text; nullopt when unset or not Unicode.
  const std::optional<std::string>& text() const noexcept { return text_; }
  bool not_unicode() const noexcept { return raw_.has_value(); }
  // From now on a value that was not Unicode counts as unset.
  void forget_raw() noexcept { raw_.reset(); }

  // Sets the variable back to the saved value, or removes it.
  std::error_code restore() const;

 private:
  std::string name_;
  std::optional<std::string> text_;
  std::optional<std::vector<std::uint16_t>> raw_;
};

// Puts the named variables back exactly as they were when it was made: the
// same text, unset, or the same raw value that is not Unicode. A restore
// that fails fails the running test.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<std::string_view> names);
  // Saves `name`, then sets it to `value` (nullopt: removes it); throws
  // FixtureFailure when that fails.
  EnvGuard(std::string_view name, std::optional<std::string_view> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<SavedEnv> saved_;
};

// Changes the working directory for its lifetime. A failure to change back
// fails the running test.
class CurrentDirGuard {
 public:
  explicit CurrentDirGuard(const std::filesystem::path& dir);
  ~CurrentDirGuard();
  CurrentDirGuard(const CurrentDirGuard&) = delete;
  CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace zem::testing

#endif  // ZEM_TESTS_COMMON_ENV_TESTING_H_
