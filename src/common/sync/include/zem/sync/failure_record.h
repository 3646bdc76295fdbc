// Records each pull's outcome in the stored sync record, with back-off.
//
// The two record_pull_outcome functions may be called from several threads
// and processes at once: each load-change-save runs under the settings lock
// (see update_sync_settings()), so none overwrites another's change. The
// other functions are pure: they touch no file and may be called from any
// thread.
#ifndef ZEM_SYNC_FAILURE_RECORD_H_
#define ZEM_SYNC_FAILURE_RECORD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <system_error>

#include "zem/sync/git_error.h"

namespace zem::sync {

// Loads the record, applies the outcome and saves it, under the settings
// lock (see update_sync_settings()); returns the save's result, which the
// pull itself discards. Reads the system clock once. A reason text longer
// than kMaxStoredReasonBytes is stored shortened (see bounded_reason()).
// Throws FatalError when there is no usable product home (see home_dir()).
std::error_code record_pull_outcome(const GitResult& outcome);

// The same, where `stop` ends the wait for the settings lock: the outcome is
// then not recorded, and the error is equal to std::errc::operation_canceled.
std::error_code record_pull_outcome(const GitResult& outcome, std::stop_token stop);

// The same with a given "now", for tests; the same FatalError.
std::error_code record_pull_outcome_at(const GitResult& outcome,
                                       std::chrono::system_clock::time_point now,
                                       std::stop_token stop = {});

// The longest failure reason that is stored whole; git can write megabytes
// to its standard error, which would otherwise all go into settings.json.
inline constexpr std::size_t kMaxStoredReasonBytes = std::size_t{64} * 1024;

// `reason` when it holds at most kMaxStoredReasonBytes; otherwise its
// beginning and its end, cut at character boundaries, with a line between
// them that says how many bytes were left out, in at most
// kMaxStoredReasonBytes in all: "\n[... 1234567 bytes left out ...]\n".
std::string bounded_reason(std::string reason);

// Seconds until the next attempt after the n-th failure in a row (n >= 1).
std::uint32_t backoff_seconds(std::uint32_t consecutive_failures) noexcept;

// "2024-05-06T07:08:09Z": UTC, whole seconds (the fraction is dropped).
std::string format_timestamp(std::chrono::system_clock::time_point t);

}  // namespace zem::sync

#endif  // ZEM_SYNC_FAILURE_RECORD_H_
