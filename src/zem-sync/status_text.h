// The stored sync record in words, with its times in local time and their
// distance from now.
#ifndef ZEM_SYNC_CLI_STATUS_TEXT_H_
#define ZEM_SYNC_CLI_STATUS_TEXT_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem/settings_store/sync_settings.h"
#include "zem/sync/last_pull.h"

namespace zem::cli {

using SysSeconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// The local time's offset from UTC at an instant (east positive).
using UtcOffset = std::function<std::chrono::seconds(SysSeconds)>;

// The offset of the system's local time zone (the C library's localtime()).
std::chrono::seconds system_utc_offset(SysSeconds when);

// "in 45 seconds", "in 4 minutes", "in 2 hours 5 minutes", "in 1 day 3
// hours", rounded up to the unit shown, or "due now" when `when` is not after
// `now`.
std::string due_text(SysSeconds when, SysSeconds now);

// "45 seconds ago", "4 minutes ago", ..., rounded down, or "just now".
std::string ago_text(SysSeconds when, SysSeconds now);

// A length of time in words, rounded down: "1 minute", "5 minutes", "1 day".
std::string duration_text(std::chrono::seconds span);

// `when` in local time, as a person says it next to `now`: "today at
// 07:08:09", "tomorrow at ...", "yesterday at ...", "on 2024-05-08 at ...".
std::string local_time_text(SysSeconds when, SysSeconds now, const UtcOffset& offset);

// The lines of `zem-sync status`, each ending in a line feed.
// Stored texts are shown with control characters (C0, DEL and C1) other than
// line feed and tab written as \u{XX} and bytes that are not UTF-8 as \xNN,
// so that nothing stored can drive the terminal.
std::string status_text(const settings_store::SyncSettings& record, std::string_view settings_file,
                        SysSeconds now, const UtcOffset& offset);

// The lines that `zem-sync status WORK_TREE` adds after the record's: the
// work tree, when its last pull ended and how (which step failed, and why),
// and when a pull of it last succeeded; or that no pull of it was recorded.
// Shown as status_text() shows stored texts.
std::string last_pull_text(const std::optional<sync::LastPull>& last, std::string_view work_tree,
                           SysSeconds now, const UtcOffset& offset);

// Control characters other than line feed and tab written as \u{XX}, and
// each byte that is not part of a valid UTF-8 sequence as \xNN.
std::string printable(std::string_view text);

}  // namespace zem::cli

#endif  // ZEM_SYNC_CLI_STATUS_TEXT_H_
