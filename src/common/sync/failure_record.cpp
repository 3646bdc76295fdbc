#include "zem/sync/failure_record.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "common/support/counter.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"

namespace zem::sync {
namespace {

// Texts in git's standard error that mean the remote repository is missing.
constexpr std::array<std::string_view, 3> kRemoteMissingMarkers = {"404", "Repository not found",
                                                                   "remote: Repository"};

bool is_remote_missing(const GitError& error) {
  const auto* nonzero = std::get_if<Nonzero>(&error);
  if (nonzero == nullptr) return false;
  for (const std::string_view marker : kRemoteMissingMarkers) {
    if (nonzero->stderr_text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// `t` plus `seconds`, staying at the clock's last representable second
// rather than overflowing.
std::chrono::sys_seconds add_seconds(std::chrono::sys_seconds t, std::uint32_t seconds) noexcept {
  const auto last =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::time_point::max());
  const std::chrono::seconds step(seconds);
  if (t > std::chrono::sys_seconds(last) - step) return std::chrono::sys_seconds(last);
  return t + step;
}

// The line that stands for `count` bytes left out of a long reason.
std::string marker(std::size_t count) {
  return "\n[... " + std::to_string(count) + " bytes left out ...]\n";
}

bool is_continuation_byte(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The nearest index at or before `i` where no UTF-8 sequence is cut.
std::size_t char_boundary_at_or_before(const std::string& text, std::size_t i) noexcept {
  while (i > 0 && i < text.size() && is_continuation_byte(text[i])) --i;
  return i;
}

// The nearest index at or after `i` where no UTF-8 sequence is cut.
std::size_t char_boundary_at_or_after(const std::string& text, std::size_t i) noexcept {
  while (i < text.size() && is_continuation_byte(text[i])) ++i;
  return i;
}

// The stored record after `outcome`.
void apply_outcome(const GitResult& outcome, std::chrono::system_clock::time_point now,
                   settings_store::SyncSettings& record) {
  const auto now_secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::string now_text = format_timestamp(now_secs);

  if (outcome.has_value()) {
    record.consecutive_failures = 0;
    record.last_failure_reason.reset();
    record.last_failure_ts.reset();
    record.next_retry_after_ts.reset();
  } else if (is_remote_missing(outcome.error())) {
    record.state = settings_store::SyncState::kFailing;
    record.last_failure_reason = "remote-404";
    record.last_failure_ts = now_text;
  } else {
    const std::uint32_t n = saturating_increment(record.consecutive_failures);
    record.consecutive_failures = n;
    record.last_failure_ts = now_text;
    record.last_failure_reason = bounded_reason(reason_text(outcome.error()));
    record.next_retry_after_ts = format_timestamp(add_seconds(now_secs, backoff_seconds(n)));
  }
}

}  // namespace

std::uint32_t backoff_seconds(std::uint32_t consecutive_failures) noexcept {
  switch (consecutive_failures) {
    case 0:
    case 1:
      return 60;
    case 2:
      return 300;
    case 3:
      return 900;
    case 4:
      return 3600;
    case 5:
      return 21600;
    default:
      return 86400;
  }
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  // floor, not a cast: before 1970 a cast would round up to the next second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time(secs - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::string bounded_reason(std::string reason) {
  if (reason.size() <= kMaxStoredReasonBytes) return reason;
  // The marker's length depends on the count it names; the count is at
  // least the excess, and at most the whole text.
  const std::string probe = marker(reason.size());
  const std::size_t keep = kMaxStoredReasonBytes - probe.size();
  // The beginning says what failed, the end how git gave up: half each.
  std::size_t head = char_boundary_at_or_before(reason, keep / 2);
  std::size_t tail = char_boundary_at_or_after(reason, reason.size() - (keep - head));
  std::string out = reason.substr(0, head);
  out += marker(tail - head);
  out.append(reason, tail, std::string::npos);
  return out;
}

std::error_code record_pull_outcome(const GitResult& outcome) {
  return record_pull_outcome_at(outcome, std::chrono::system_clock::now());
}

std::error_code record_pull_outcome(const GitResult& outcome, std::stop_token stop) {
  return record_pull_outcome_at(outcome, std::chrono::system_clock::now(), std::move(stop));
}

std::error_code record_pull_outcome_at(const GitResult& outcome,
                                       std::chrono::system_clock::time_point now,
                                       std::stop_token stop) {
  return settings_store::update_sync_settings(
      [&outcome, now](settings_store::SyncSettings& record) {
        apply_outcome(outcome, now, record);
      },
      std::move(stop));
}

}  // namespace zem::sync
