#include "zem-sync/status_text.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/git_error.h"

namespace zem::cli {
namespace {

using std::chrono::seconds;

// Width of the longest label, "failures in a row: ".
constexpr std::size_t kLabelWidth = 19;

bool parse_digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

std::int64_t divide(std::int64_t n, std::int64_t unit, bool round_up) {
  return round_up ? (n + unit - 1) / unit : n / unit;
}

// A positive length of time in the largest units that matter to a person.
std::string span_text(std::int64_t s, bool round_up) {
  if (s < 60) return std::to_string(s) + " s";
  if (s < 86400) {
    const std::int64_t minutes = divide(s, 60, round_up);
    if (minutes < 60) return std::to_string(minutes) + " min";
    if (minutes < 1440) {
      std::string text = std::to_string(minutes / 60) + " h";
      if (minutes % 60 != 0) text += " " + std::to_string(minutes % 60) + " min";
      return text;
    }
  }
  const std::int64_t hours = divide(s, 3600, round_up);
  std::string text = std::to_string(hours / 24) + " d";
  if (hours % 24 != 0) text += " " + std::to_string(hours % 24) + " h";
  return text;
}

void add_line(std::string& out, std::string_view label, std::string_view value) {
  std::string head(label);
  head += ':';
  head.resize(kLabelWidth, ' ');
  out += head;
  // Continuation lines of a value line up under its first line.
  for (const char c : value) {
    out += c;
    if (c == '\n') out.append(kLabelWidth, ' ');
  }
  out += '\n';
}

std::string timestamp_with(std::string_view stored, SysSeconds now, bool future) {
  const std::optional<SysSeconds> when = parse_timestamp(stored);
  if (!when) return printable(stored) + " (not a time)";
  const std::string relative = future ? due_text(*when, now) : ago_text(*when, now);
  return relative + " (" + std::string(stored) + ")";
}

}  // namespace

std::optional<SysSeconds> parse_timestamp(std::string_view text) {
  // 2024-05-06T07:08:09Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!parse_digits(text, 0, 4, year) || !parse_digits(text, 5, 2, month) ||
      !parse_digits(text, 8, 2, day) || !parse_digits(text, 11, 2, hour) ||
      !parse_digits(text, 14, 2, minute) || !parse_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // 60 is a leap second, which the system clock does not count.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return SysSeconds{std::chrono::sys_days{date}} + std::chrono::hours{hour} +
         std::chrono::minutes{minute} + seconds{second};
}

std::string due_text(SysSeconds when, SysSeconds now) {
  if (when <= now) return "due now";
  return "in " + span_text((when - now).count(), true);
}

std::string ago_text(SysSeconds when, SysSeconds now) {
  if (when >= now) return "just now";
  return span_text((now - when).count(), false) + " ago";
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned code) {
    std::array<char, 8> buf{};
    std::snprintf(buf.data(), buf.size(), "\\u{%02x}", code);
    out += buf.data();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
    if ((u < 0x20 && u != '\n' && u != '\t') || u == 0x7F) {
      escape(u);
    } else if (u == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (CSI among them), in UTF-8.
      escape(next);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    begin = end + 1;
  }
  return lines;
}

std::string one_line(std::string_view text) {
  std::string out;
  for (const std::string_view line : text_lines(text)) {
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return printable(out);
}

std::string status_text(const settings_store::SyncSettings& record, std::string_view settings_file,
                        SysSeconds now) {
  std::string out;
  add_line(out, "state", settings_store::to_text(record.state));
  if (record.remote_url) {
    add_line(out, "remote", printable(sync::mask_url_credentials(*record.remote_url)));
  }
  add_line(out, "failures in a row", std::to_string(record.consecutive_failures));
  add_line(out, "last failure",
           record.last_failure_ts ? timestamp_with(*record.last_failure_ts, now, false) : "none");
  if (record.last_failure_reason) {
    // git's progress lines end in a bare CR; shown as lines of their own.
    std::string reason;
    for (const std::string_view line : text_lines(*record.last_failure_reason)) {
      if (!reason.empty()) reason += '\n';
      reason += printable(line);
    }
    add_line(out, "reason", reason);
  }
  add_line(out, "next attempt",
           record.next_retry_after_ts ? timestamp_with(*record.next_retry_after_ts, now, true)
                                      : "due now (no back-off)");
  add_line(out, "recovered aborts", std::to_string(record.recovered_aborts));
  add_line(out, "settings file", printable(settings_file));
  return out;
}

}  // namespace zem::cli
