// Records each pull's outcome in the stored sync record, with back-off.
#ifndef ZEM_SYNC_FAILURE_RECORD_H_
#define ZEM_SYNC_FAILURE_RECORD_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "common/sync/git_error.h"

namespace zem::sync {

// Loads the record, applies the outcome and saves it; save errors are
// swallowed. Reads the system clock once.
void record_pull_outcome(const GitResult& outcome);

// The same with a given "now", for tests.
void record_pull_outcome_at(const GitResult& outcome, std::chrono::system_clock::time_point now);

// Seconds until the next attempt after the n-th failure in a row (n >= 1).
std::uint32_t backoff_seconds(std::uint32_t consecutive_failures) noexcept;

// "2024-05-06T07:08:09Z": UTC, whole seconds (the fraction is dropped).
std::string format_timestamp(std::chrono::system_clock::time_point t);

}  // namespace zem::sync

#endif  // ZEM_SYNC_FAILURE_RECORD_H_
