// The stored sync record in words, with its times relative to now.
#ifndef ZEM_SYNC_CLI_STATUS_TEXT_H_
#define ZEM_SYNC_CLI_STATUS_TEXT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings_store/sync_settings.h"

namespace zem::cli {

using SysSeconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// Reads the stored timestamp form "2024-05-06T07:08:09Z" (UTC, whole
// seconds, 20 characters); nullopt for anything else.
std::optional<SysSeconds> parse_timestamp(std::string_view text);

// "in 45 s", "in 4 min", "in 2 h 5 min", "in 1 d 3 h", rounded up to the
// unit shown, or "due now" when `when` is not after `now`.
std::string due_text(SysSeconds when, SysSeconds now);

// "45 s ago", "4 min ago", ..., rounded down, or "just now".
std::string ago_text(SysSeconds when, SysSeconds now);

// The lines of `zem-sync status`, each ending in a line feed.
// Stored texts are shown with control characters (C0, DEL and C1) other than
// line feed and tab written as \u{XX}, so that nothing stored can drive the
// terminal.
std::string status_text(const settings_store::SyncSettings& record, std::string_view settings_file,
                        SysSeconds now);

// The lines of a text, ended by LF, CR LF or a bare CR (git's progress
// lines); a final line ending gives no empty line.
std::vector<std::string_view> text_lines(std::string_view text);

// The text's lines joined by "; ", empty lines left out, and control
// characters written as \u{XX}.
std::string one_line(std::string_view text);

// Control characters other than line feed and tab written as \u{XX}.
std::string printable(std::string_view text);

}  // namespace zem::cli

#endif  // ZEM_SYNC_CLI_STATUS_TEXT_H_
