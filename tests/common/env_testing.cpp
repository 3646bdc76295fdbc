/*
 * Saves process-wide state when a guard is built and puts it back when the guard ends. Variables
 * go through the platform layer, as text or as raw units depending on what was found at the start.
 * A failed restore becomes a test failure, while a failed change in a constructor throws.
 */
#include "common/env_testing.h"

#include <gtest/gtest.h>

#include <utility>
#include <variant>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync_fixtures.h"

namespace zem::testing {

std::error_code set_env_not_unicode(std::string_view name, std::string_view prefix) {
  // Each char becomes one unit, so "ab" gives 0x61, 0x62 and then 0xDCFF.
  std::vector<std::uint16_t> units(prefix.begin(), prefix.end());
  units.push_back(0xDCFF);
  return platform::set_env_raw_for_testing(name, units);
}

SavedEnv::SavedEnv(std::string name) : name_(std::move(name)) {
  platform::EnvValue value = platform::get_env(name_);
  if (auto* text = std::get_if<std::string>(&value)) {
    text_ = std::move(*text);
  } else if (std::holds_alternative<platform::EnvNotUnicode>(value)) {
    // When neither branch is taken, both members stay empty, which restore() takes as unset.
    raw_ = raw_env(name_);
  }
}

std::error_code SavedEnv::restore() const {
  if (text_) return platform::set_env(name_, *text_);
  if (raw_) return platform::set_env_raw_for_testing(name_, *raw_);
  return platform::unset_env(name_);
}

EnvGuard::EnvGuard(std::initializer_list<std::string_view> names) {
  saved_.reserve(names.size());
  for (const std::string_view name : names) saved_.emplace_back(std::string(name));
}

EnvGuard::EnvGuard(std::string_view name, std::optional<std::string_view> value)
    : EnvGuard({name}) {
  const std::error_code ec = value ? platform::set_env(name, *value) : platform::unset_env(name);
  if (ec) {
    throw FixtureFailure((value ? "cannot set " + std::string(name) + " to " + quote_escaped(*value)
                                : "cannot remove " + std::string(name)) +
                         ": " + io_error_display_text(ec));
  }
}

EnvGuard::~EnvGuard() {
  // Reported, not thrown: the guard also ends while a failure unwinds.
  for (const SavedEnv& saved : saved_) {
    if (const std::error_code ec = saved.restore()) {
      ADD_FAILURE() << "cannot restore " << saved.name() << ": " << io_error_display_text(ec);
    }
  }
}

CurrentDirGuard::CurrentDirGuard(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

CurrentDirGuard::~CurrentDirGuard() {
  // The error_code overload keeps a failure from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  if (ec) ADD_FAILURE() << "cannot restore the working directory: " << ec.message();
}

}  // namespace zem::testing
