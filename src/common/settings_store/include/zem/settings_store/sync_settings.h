// The persisted record of the sync feature. Its JSON form is in
// sync_settings_json.h, apart, so that this header stays light to include.
#ifndef ZEM_SETTINGS_STORE_SYNC_SETTINGS_H_
#define ZEM_SETTINGS_STORE_SYNC_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zem/support/result.h"

namespace zem::settings_store {

enum class SyncState { kUnset, kEnabled, kDeclined, kRemindLater, kFailing };

// "unset", "enabled", "declined", "remind-later", "failing".
std::string_view to_text(SyncState state) noexcept;
// Exact match only.
std::optional<SyncState> sync_state_from_text(std::string_view text) noexcept;

struct SyncSettings {
  SyncState state = SyncState::kUnset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const SyncSettings&) const = default;
};

struct DecodeError {
  std::string description;
  bool operator==(const DecodeError&) const = default;
};

// Reads the timestamp form that the store writes, "YYYY-MM-DDTHH:MM:SSZ"
// (20 characters, UTC); nullopt when `text` is not exactly that form with
// fields in range (month 01-12, a day of that month, hour 00-23, minutes and
// seconds 00-59: the system clock counts no leap second).
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text);

// For an application's scheduler: when the record allows the next pull.
// The record's next_retry_after_ts read by parse_timestamp(); nullopt when
// it is absent or unreadable, or outside what a system_clock time point
// holds.
std::optional<std::chrono::system_clock::time_point> next_pull_due(const SyncSettings& settings);

// True when a pull is due at `now`: the record names no due time (see
// next_pull_due()), or `now` is at or after it.
bool pull_due(const SyncSettings& settings, std::chrono::system_clock::time_point now);

}  // namespace zem::settings_store

#endif  // ZEM_SETTINGS_STORE_SYNC_SETTINGS_H_
