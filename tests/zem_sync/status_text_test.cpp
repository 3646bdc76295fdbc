#include "zem-sync/status_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings_store/sync_settings.h"

namespace zem::cli {
namespace {

using std::chrono::seconds;

// 2024-05-06T07:08:09Z
const SysSeconds kNow = SysSeconds{seconds{1714979289}};

TEST(ParseTimestamp, ReadsTheStoredForm) {
  EXPECT_EQ(parse_timestamp("2024-05-06T07:08:09Z"), kNow);
  EXPECT_EQ(parse_timestamp("1970-01-01T00:00:00Z"), SysSeconds{});
  EXPECT_EQ(parse_timestamp("2024-02-29T00:00:00Z"), SysSeconds{seconds{1709164800}});
}

TEST(ParseTimestamp, RejectsEverythingElse) {
  for (const std::string_view text : {
           "",
           "2024-05-06T07:08:09",
           "2024-05-06 07:08:09Z",
           "2024-05-06t07:08:09Z",
           "2024-05-06T07:08:09z",
           "2024-05-06T07:08:09.5Z",
           "2024-05-06T07:08:09+00:00",
           "2023-02-29T00:00:00Z",
           "2024-13-01T00:00:00Z",
           "2024-00-01T00:00:00Z",
           "2024-05-06T24:00:00Z",
           "2024-05-06T07:60:00Z",
           "2024-05-06T07:08:61Z",
           "+024-05-06T07:08:09Z",
           "2024-05-0xT07:08:09Z",
       }) {
    EXPECT_EQ(parse_timestamp(text), std::nullopt) << text;
  }
}

TEST(DueText, RoundsUpToTheUnitShown) {
  const struct {
    long long delta;
    std::string_view text;
  } cases[] = {
      {-3600, "due now"},    {0, "due now"},
      {1, "in 1 s"},         {59, "in 59 s"},
      {60, "in 1 min"},      {61, "in 2 min"},
      {240, "in 4 min"},     {299, "in 5 min"},
      {3540, "in 59 min"},   {3541, "in 1 h"},
      {3600, "in 1 h"},      {3601, "in 1 h 1 min"},
      {21600, "in 6 h"},     {86340, "in 23 h 59 min"},
      {86341, "in 1 d"},     {86400, "in 1 d"},
      {86401, "in 1 d 1 h"}, {90000, "in 1 d 1 h"},
      {3 * 86400, "in 3 d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(due_text(kNow + seconds{c.delta}, kNow), c.text) << c.delta;
  }
}

TEST(AgoText, RoundsDown) {
  const struct {
    long long delta;
    std::string_view text;
  } cases[] = {
      {-10, "just now"},         {0, "just now"},         {1, "1 s ago"},
      {59, "59 s ago"},          {119, "1 min ago"},      {3599, "59 min ago"},
      {3659, "1 h ago"},         {3660, "1 h 1 min ago"}, {86399, "23 h 59 min ago"},
      {86400 + 3599, "1 d ago"}, {90000, "1 d 1 h ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ago_text(kNow - seconds{c.delta}, kNow), c.text) << c.delta;
  }
}

TEST(OneLine, JoinsLinesAndShowsControlCharacters) {
  EXPECT_EQ(one_line("fatal: no"), "fatal: no");
  EXPECT_EQ(one_line("error: a\nhint: b\r\n\nhint: c\n"), "error: a; hint: b; hint: c");
  EXPECT_EQ(one_line("\n\n"), "");
  // git's progress lines end in a bare CR.
  EXPECT_EQ(one_line("Rebasing (1/1)\rerror: x\n"), "Rebasing (1/1); error: x");
  EXPECT_EQ(one_line("red \x1b[31mtext"), "red \\u{1b}[31mtext");
  EXPECT_EQ(one_line("tab\there"), "tab\there");
  // C1 controls too (U+009B is a one-character CSI); other text stays.
  EXPECT_EQ(one_line("red \xC2\x9B"
                     "31mtext \xC2\xA0\xC3\xA9"),
            "red \\u{9b}31mtext \xC2\xA0\xC3\xA9");
}

TEST(StatusText, DefaultRecord) {
  EXPECT_EQ(status_text(settings_store::SyncSettings{}, "/h/settings.json", kNow),
            "state:             unset\n"
            "failures in a row: 0\n"
            "last failure:      none\n"
            "next attempt:      due now (no back-off)\n"
            "recovered aborts:  0\n"
            "settings file:     /h/settings.json\n");
}

TEST(StatusText, RecordWithFailures) {
  settings_store::SyncSettings record;
  record.state = settings_store::SyncState::kFailing;
  record.remote_url = "https://user:secret@example.invalid/data.git";
  record.consecutive_failures = 2;
  record.recovered_aborts = 1;
  record.last_failure_ts = "2024-05-06T07:05:09Z";
  record.last_failure_reason =
      "nonzero: Rebasing (1/1)\rerror: could not apply\nhint: \x1b[1mresolve";
  record.next_retry_after_ts = "2024-05-06T07:10:09Z";
  EXPECT_EQ(status_text(record, "/h/settings.json", kNow),
            "state:             failing\n"
            "remote:            https://***@example.invalid/data.git\n"
            "failures in a row: 2\n"
            "last failure:      3 min ago (2024-05-06T07:05:09Z)\n"
            "reason:            nonzero: Rebasing (1/1)\n"
            "                   error: could not apply\n"
            "                   hint: \\u{1b}[1mresolve\n"
            "next attempt:      in 2 min (2024-05-06T07:10:09Z)\n"
            "recovered aborts:  1\n"
            "settings file:     /h/settings.json\n");
}

TEST(StatusText, PastRetryAndTimesThatAreNoTimestamps) {
  settings_store::SyncSettings record;
  record.last_failure_ts = "yesterday\x07";
  record.next_retry_after_ts = "2024-05-06T07:00:00Z";
  const std::string text = status_text(record, "s", kNow);
  EXPECT_NE(text.find("last failure:      yesterday\\u{07} (not a time)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("next attempt:      due now (2024-05-06T07:00:00Z)\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace zem::cli
