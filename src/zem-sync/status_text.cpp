/*
 * Builds aligned "label: value" lines for a person out of a sync record and the last pull of one
 * work tree. status_text() and last_pull_text() lay out each line with add_line(), and free text
 * from storage passes through printable() before it gets there. The wording of lengths of time all
 * comes down to span_text(), where the caller picks the rounding: up for a wait still to come,
 * down for time gone by. The current time and the UTC offset come in as arguments, so the texts
 * depend only on what is passed, and no state is kept between calls.
 */
#include "zem-sync/status_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/support/text.h"
#include "zem/sync/explain.h"
#include "zem/sync/failure_record.h"
#include "zem/sync/git_error.h"

namespace zem::cli {
namespace {

using std::chrono::seconds;

// Width of the longest label, "failures in a row: ".
constexpr std::size_t kLabelWidth = 19;

// Expects `n` of zero or more, since integer division cuts toward zero. With a unit of 60, 61
// gives 2 rounded up and 1 rounded down, while 60 gives 1 either way.
std::int64_t divide(std::int64_t n, std::int64_t unit, bool round_up) {
  return round_up ? (n + unit - 1) / unit : n / unit;
}

std::string count_of(std::int64_t n, std::string_view unit) {
  std::string text = std::to_string(n) + " " + std::string(unit);
  // Zero takes the plural too: "0 seconds", "1 second", "2 seconds".
  if (n != 1) text += 's';
  return text;
}

// A positive length of time in the largest units that matter to a person.
std::string span_text(std::int64_t s, bool round_up) {
  if (s < 60) return count_of(s, "second");
  if (s < 86400) {
    const std::int64_t minutes = divide(s, 60, round_up);
    // The limit is tested on the rounded minutes, not on `s`: 3599 seconds rounded up are 60
    // minutes, which must read "1 hour" and not "60 minutes".
    if (minutes < 60) return count_of(minutes, "minute");
    // 86399 seconds rounded up are 1440 minutes; they fail this test and fall through to the day
    // form below, which gives "1 day" instead of "24 hours".
    if (minutes < 1440) {
      std::string text = count_of(minutes / 60, "hour");
      if (minutes % 60 != 0) text += " " + count_of(minutes % 60, "minute");
      return text;
    }
  }
  // Counted afresh from the seconds, so that rounding happens once, to the hour: 90000 seconds are
  // 25 hours, "1 day 1 hour". Minutes are no longer shown from one day on.
  const std::int64_t hours = divide(s, 3600, round_up);
  std::string text = count_of(hours / 24, "day");
  if (hours % 24 != 0) text += " " + count_of(hours % 24, "hour");
  return text;
}

// The length of a valid UTF-8 sequence at `i`, or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  // The shortest valid prefix is exactly one character, so trying lengths upward cannot swallow
  // the next one. A sequence cut off by the end of the text runs out of lengths and gives 0, as
  // does a stray continuation byte.
  for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
    if (is_valid_utf8(text.substr(i, n))) return n;
  }
  return 0;
}

void add_line(std::string& out, std::string_view label, std::string_view value) {
  std::string head(label);
  head += ':';
  // resize() pads a short label but also cuts a long one: with the colon, a label must stay below
  // kLabelWidth to keep a space before its value.
  head.resize(kLabelWidth, ' ');
  out += head;
  // Continuation lines of a value line up under its first line.
  for (const char c : value) {
    out += c;
    if (c == '\n') out.append(kLabelWidth, ' ');
  }
  out += '\n';
}

// "4 minutes ago (today at 07:04:09)".
std::string past_time_text(SysSeconds when, SysSeconds now, const UtcOffset& offset) {
  return ago_text(when, now) + " (" + local_time_text(when, now, offset) + ")";
}

// A stored text, its lines as lines of their own (git's progress lines end in
// a bare CR), each made printable.
std::string printable_lines(std::string_view text) {
  std::string out;
  for (const std::string_view line : text_lines(text)) {
    if (!out.empty()) out += '\n';
    out += printable(line);
  }
  return out;
}

// How the last pull of a work tree ended, in a few words.
std::string outcome_text(const sync::LastPull& last) {
  using Outcome = sync::LastPull::Outcome;
  // Empty when no step is known, so each case below tests last.step before it puts the phrase into
  // a sentence.
  const std::string step = last.step ? sync::step_phrase(*last.step) : std::string();
  switch (last.outcome) {
    case Outcome::kSucceeded:
      return "succeeded";
    case Outcome::kFailed:
      if (!last.step) return "failed";
      // The record above counts no failed fetch: without this line, nothing
      // there shows that one happened.
      if (*last.step == sync::PullStep::kFetch) {
        return "failed: " + step + " failed (the record above does not count a failed fetch)";
      }
      return "failed: " + step + " failed";
    case Outcome::kCancelled:
      return last.step ? "stopped during " + step : "stopped";
    case Outcome::kPullInProgress:
      return "gave up waiting for another pull of the repository";
    case Outcome::kRecoveryBlocked:
      return "not run: the pull found something it must not clear by itself";
    case Outcome::kDied:
      return (last.step ? "ended during " + step : std::string("ended")) +
             " before it could write its outcome";
    case Outcome::kOther:
      break;
  }
  return "failed before any of its steps ran";
}

// `when` is the parsed form of `stored`; the stored text itself is shown only when there is no
// parsed form. `future` picks the wording for a due time over that for a past event.
std::string timestamp_with(std::string_view stored, std::optional<SysSeconds> when, SysSeconds now,
                           bool future, const UtcOffset& offset) {
  // A scheduler takes a due time it cannot read as none: due now.
  if (!when) return printable(stored) + (future ? " (not a time: due now)" : " (not a time)");
  if (!future) return past_time_text(*when, now, offset);
  const std::string local = local_time_text(*when, now, offset);
  // A due time equal to `now` counts as reached. This branch adds since when the pull has been
  // due, which due_text() alone would not tell.
  if (*when <= now) return "due now (since " + local + ")";
  return due_text(*when, now) + " (" + local + ")";
}

// The next attempt as the application's scheduler reads it.
std::optional<SysSeconds> next_attempt(const settings_store::SyncSettings& record) {
  const auto due = settings_store::next_pull_due(record);
  if (!due) return std::nullopt;
  // floor() goes to the earlier whole second even for times before 1970, where a plain cast would
  // go to the later one.
  return std::chrono::floor<seconds>(*due);
}

// Why and for how long scheduled pulls wait, in one line.
std::string backoff_text(const settings_store::SyncSettings& record) {
  const std::uint32_t failures = record.consecutive_failures;
  if (failures == 0) return "none";
  const std::string wait = duration_text(std::chrono::seconds(sync::backoff_seconds(failures)));
  const std::string first = duration_text(std::chrono::seconds(sync::backoff_seconds(1)));
  // Asking for the largest possible count yields the upper limit without repeating it here. That
  // holds as long as the wait never shrinks while failures grow.
  const std::string longest = duration_text(
      std::chrono::seconds(sync::backoff_seconds(std::numeric_limits<std::uint32_t>::max())));
  return "scheduled pulls wait " + wait + " after " + count_of(failures, "failure") +
         " in a row (from " + first + " up to " + longest + "); a pull that succeeds ends it";
}

}  // namespace

std::string due_text(SysSeconds when, SysSeconds now) {
  if (when <= now) return "due now";
  // Rounded up so that the wait is never understated: 61 seconds ahead read "in 2 minutes".
  return "in " + span_text((when - now).count(), true);
}

std::string ago_text(SysSeconds when, SysSeconds now) {
  // Also covers a time after `now`, as when the clock has been set back since it was stored;
  // span_text() thus gets only positive lengths.
  if (when >= now) return "just now";
  return span_text((now - when).count(), false) + " ago";
}

std::string duration_text(std::chrono::seconds span) {
  // A negative span is raised to zero and reads "0 seconds".
  return span_text(std::max<std::int64_t>(span.count(), 0), false);
}

std::chrono::seconds system_utc_offset(SysSeconds when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  // The command reads the clock from one thread; localtime()'s buffer is
  // not shared with anything here.
  const std::tm* local = std::localtime(&t);
  // Without a local time for this instant the offset is zero, so times built on it appear in UTC.
  if (local == nullptr) return seconds{0};
  // Reads the local calendar fields as if they were UTC; the distance from the true instant is
  // then the offset. For 12:00 UTC shown locally as 14:00, that is two hours. tm_year counts from
  // 1900 and tm_mon from 0.
  const std::chrono::sys_days day = std::chrono::year{local->tm_year + 1900} /
                                    std::chrono::month{static_cast<unsigned>(local->tm_mon + 1)} /
                                    std::chrono::day{static_cast<unsigned>(local->tm_mday)};
  const SysSeconds as_if_utc = day + std::chrono::hours{local->tm_hour} +
                               std::chrono::minutes{local->tm_min} + seconds{local->tm_sec};
  // Whole minutes: a leap second's 60 would otherwise shift it by one.
  return std::chrono::round<std::chrono::minutes>(as_if_utc - when);
}

std::string local_time_text(SysSeconds when, SysSeconds now, const UtcOffset& offset) {
  const SysSeconds local = when + offset(when);
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(local);
  // `now` gets its own offset, since daylight saving may change between the two instants.
  const std::chrono::sys_days today = std::chrono::floor<std::chrono::days>(now + offset(now));
  const std::chrono::hh_mm_ss<seconds> time(local - day);
  std::array<char, 16> clock{};
  std::snprintf(clock.data(), clock.size(), "%02d:%02d:%02d",
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  // Compares calendar days, not elapsed hours: 23:59 seen from 00:01 is "yesterday", though only
  // two minutes have passed.
  const auto days_from_today = (day - today).count();
  if (days_from_today == 0) return std::string("today at ") + clock.data();
  if (days_from_today == 1) return std::string("tomorrow at ") + clock.data();
  if (days_from_today == -1) return std::string("yesterday at ") + clock.data();
  const std::chrono::year_month_day date(day);
  std::array<char, 16> date_text{};
  std::snprintf(date_text.data(), date_text.size(), "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return std::string("on ") + date_text.data() + " at " + clock.data();
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](const char* prefix, unsigned code) {
    std::array<char, 8> buf{};
    std::snprintf(buf.data(), buf.size(), "%02x", code);
    out += prefix;
    out += buf.data();
    if (prefix[1] == 'u') out += '}';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto u = static_cast<unsigned char>(text[i]);
    const std::size_t n = sequence_length(text, i);
    // Tested first, so the branches below deal with whole sequences, and text[i + 1] is read only
    // once n is known to be 2.
    if (n == 0) {
      // Not UTF-8; a terminal that reads 8-bit text would take 0x80 to
      // 0x9F for C1 controls.
      escape("\\x", u);
      // Moves on by one byte only, so that valid text right after a bad byte is still recognised.
      ++i;
    } else if ((u < 0x20 && u != '\n' && u != '\t') || u == 0x7F) {
      escape("\\u{", u);
      ++i;
    } else if (n == 2 && u == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (CSI among them).
      escape("\\u{", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string status_text(const settings_store::SyncSettings& record, std::string_view settings_file,
                        SysSeconds now, const UtcOffset& offset) {
  std::string out;
  add_line(out, "state", settings_store::to_text(record.state));
  if (record.remote_url) {
    // Masking runs on the URL as stored; escaping first would hand it altered text.
    add_line(out, "remote", printable(sync::mask_url_credentials(*record.remote_url)));
  }
  add_line(out, "failures in a row", std::to_string(record.consecutive_failures));
  add_line(out, "last failure",
           record.last_failure_ts
               ? timestamp_with(*record.last_failure_ts,
                                settings_store::parse_timestamp(*record.last_failure_ts), now,
                                false, offset)
               : "none");
  if (record.last_failure_reason) {
    add_line(out, "reason", printable_lines(*record.last_failure_reason));
  }
  // Whether there is a back-off time is decided by the stored text, not by its parsed form, so an
  // unreadable one is shown as such and not as "no back-off".
  add_line(out, "next attempt",
           record.next_retry_after_ts ? timestamp_with(*record.next_retry_after_ts,
                                                       next_attempt(record), now, true, offset)
                                      : "due now (no back-off)");
  add_line(out, "back-off", backoff_text(record));
  add_line(out, "recovered aborts", std::to_string(record.recovered_aborts));
  add_line(out, "settings file", printable(settings_file));
  return out;
}

std::string last_pull_text(const std::optional<sync::LastPull>& last, std::string_view work_tree,
                           SysSeconds now, const UtcOffset& offset) {
  std::string out;
  add_line(out, "work tree", printable(work_tree));
  if (!last) {
    add_line(out, "last pull", "no pull recorded for this work tree");
    return out;
  }
  add_line(out, "last pull", past_time_text(std::chrono::floor<seconds>(last->ended), now, offset));
  add_line(out, "outcome", outcome_text(*last));
  if (!last->reason.empty()) add_line(out, "why", printable_lines(last->reason));
  // Independent of the outcome above: after a failed pull this still tells when one last worked.
  add_line(out, "last success",
           last->last_success
               ? past_time_text(std::chrono::floor<seconds>(*last->last_success), now, offset)
               : "none");
  return out;
}

}  // namespace zem::cli
