#include "zem-sync/status_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem/settings_store/sync_settings.h"
#include "zem/sync/last_pull.h"
#include "zem/sync/pull_step.h"

namespace zem::cli {
namespace {

using std::chrono::seconds;

// 2024-05-06T07:08:09Z
const SysSeconds kNow = SysSeconds{seconds{1714979289}};

// The record's times in these tests are read in a zone one hour east of UTC.
std::chrono::seconds one_hour_east(SysSeconds) { return std::chrono::hours{1}; }

TEST(DueText, RoundsUpToTheUnitShown) {
  const struct {
    long long delta;
    std::string_view text;
  } cases[] = {
      {-3600, "due now"},         {0, "due now"},
      {1, "in 1 second"},         {59, "in 59 seconds"},
      {60, "in 1 minute"},        {61, "in 2 minutes"},
      {240, "in 4 minutes"},      {299, "in 5 minutes"},
      {3540, "in 59 minutes"},    {3541, "in 1 hour"},
      {3600, "in 1 hour"},        {3601, "in 1 hour 1 minute"},
      {4 * 3600, "in 4 hours"},   {86340, "in 23 hours 59 minutes"},
      {86341, "in 1 day"},        {86400, "in 1 day"},
      {86401, "in 1 day 1 hour"}, {90000, "in 1 day 1 hour"},
      {3 * 86400, "in 3 days"},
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
      {-10, "just now"},
      {0, "just now"},
      {1, "1 second ago"},
      {59, "59 seconds ago"},
      {119, "1 minute ago"},
      {180, "3 minutes ago"},
      {3599, "59 minutes ago"},
      {3659, "1 hour ago"},
      {3660, "1 hour 1 minute ago"},
      {86399, "23 hours 59 minutes ago"},
      {86400 + 3599, "1 day ago"},
      {90000, "1 day 1 hour ago"},
      {2 * 86400 + 7200, "2 days 2 hours ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ago_text(kNow - seconds{c.delta}, kNow), c.text) << c.delta;
  }
}

TEST(LocalTimeText, NamesTheDayNextToNow) {
  // kNow is 08:08:09 on 2024-05-06 an hour east of UTC.
  const struct {
    long long delta;
    std::string_view text;
  } cases[] = {
      {0, "today at 08:08:09"},
      {-8 * 3600 - 8 * 60 - 9, "today at 00:00:00"},
      {-8 * 3600 - 8 * 60 - 10, "yesterday at 23:59:59"},
      {15 * 3600 + 51 * 60 + 50, "today at 23:59:59"},
      {15 * 3600 + 51 * 60 + 51, "tomorrow at 00:00:00"},
      {3 * 86400, "on 2024-05-09 at 08:08:09"},
      {-400 * 86400, "on 2023-04-02 at 08:08:09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_time_text(kNow + seconds{c.delta}, kNow, one_hour_east), c.text) << c.delta;
  }
  // The zone of each instant, not of now: a day is still a day across a
  // change to summer time.
  const UtcOffset summer_from_kNow = [](SysSeconds when) {
    return when >= kNow + seconds{1} ? std::chrono::hours{2} : std::chrono::hours{1};
  };
  EXPECT_EQ(local_time_text(kNow + seconds{3600}, kNow, summer_from_kNow), "today at 10:08:09");
}

TEST(LocalTimeText, TheSystemZoneIsWholeMinutesOffUtc) {
  const std::chrono::seconds offset = system_utc_offset(kNow);
  EXPECT_EQ(offset.count() % 60, 0);
  EXPECT_LE(std::chrono::abs(offset), std::chrono::hours{14});
}

TEST(DurationText, NamesTheBackOffSteps) {
  EXPECT_EQ(duration_text(seconds{60}), "1 minute");
  EXPECT_EQ(duration_text(seconds{900}), "15 minutes");
  EXPECT_EQ(duration_text(seconds{21600}), "6 hours");
  EXPECT_EQ(duration_text(seconds{86400}), "1 day");
  EXPECT_EQ(duration_text(seconds{0}), "0 seconds");
}

TEST(Printable, EscapesControlsAndBytesThatAreNotText) {
  const struct {
    std::string input;
    std::string shown;
  } cases[] = {
      {"fatal: no", "fatal: no"},
      {"red \x1b[31mtext", "red \\u{1b}[31mtext"},
      {"tab\there\nline", "tab\there\nline"},
      {std::string("nul\0bel\x07", 8), "nul\\u{00}bel\\u{07}"},
      {"del\x7f", "del\\u{7f}"},
      // C1 controls as characters (U+009B is a one-character CSI) ...
      {"red \xC2\x9B"
       "31mtext \xC2\x85",
       "red \\u{9b}31mtext \\u{85}"},
      // ... and as raw bytes, which an 8-bit terminal reads as controls.
      {"red \x9B"
       "31m",
       "red \\x9b31m"},
      {"\x80\xFF\xC2", "\\x80\\xff\\xc2"},
      // Text outside ASCII stays, continuation bytes from 0x80 to 0x9F too.
      {"\xC2\xA0\xC3\xA9 \xE2\x80\x9C\xE6\x97\xA5\xF0\x9F\x98\x80",
       "\xC2\xA0\xC3\xA9 \xE2\x80\x9C\xE6\x97\xA5\xF0\x9F\x98\x80"},
      // A surrogate in the three-byte form is no UTF-8.
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.input), c.shown) << c.shown;
  }
}

TEST(StatusText, DefaultRecord) {
  EXPECT_EQ(status_text(settings_store::SyncSettings{}, "/h/settings.json", kNow, one_hour_east),
            "state:             unset\n"
            "failures in a row: 0\n"
            "last failure:      none\n"
            "next attempt:      due now (no back-off)\n"
            "back-off:          none\n"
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
      "nonzero: Rebasing (1/1)\rerror: could not apply\nhint: \x1b[1mresolve \xC2\x9B\x9B";
  record.next_retry_after_ts = "2024-05-06T07:10:09Z";
  EXPECT_EQ(status_text(record, "/h/settings.json", kNow, one_hour_east),
            "state:             failing\n"
            "remote:            https://***@example.invalid/data.git\n"
            "failures in a row: 2\n"
            "last failure:      3 minutes ago (today at 08:05:09)\n"
            "reason:            nonzero: Rebasing (1/1)\n"
            "                   error: could not apply\n"
            "                   hint: \\u{1b}[1mresolve \\u{9b}\\x9b\n"
            "next attempt:      in 2 minutes (today at 08:10:09)\n"
            "back-off:          scheduled pulls wait 5 minutes after 2 failures in a row (from 1 "
            "minute up to 1 day); a pull that succeeds ends it\n"
            "recovered aborts:  1\n"
            "settings file:     /h/settings.json\n");
}

TEST(StatusText, BackOffOfEachCount) {
  const struct {
    std::uint32_t failures;
    std::string_view wait;
  } cases[] = {{1, "1 minute after 1 failure"}, {3, "15 minutes after 3 failures"},
               {4, "1 hour after 4 failures"},  {5, "6 hours after 5 failures"},
               {6, "1 day after 6 failures"},   {4294967295U, "1 day after 4294967295 failures"}};
  for (const auto& c : cases) {
    settings_store::SyncSettings record;
    record.consecutive_failures = c.failures;
    const std::string text = status_text(record, "s", kNow, one_hour_east);
    EXPECT_NE(
        text.find("back-off:          scheduled pulls wait " + std::string(c.wait) + " in a row"),
        std::string::npos)
        << text;
  }
}

TEST(StatusText, PastRetryAndTimesThatAreNoTimestamps) {
  settings_store::SyncSettings record;
  record.last_failure_ts = "yesterday\x07\xC2\x9B";
  record.next_retry_after_ts = "2024-05-06T07:00:00Z";
  const std::string text = status_text(record, "s\xC2\x9B", kNow, one_hour_east);
  EXPECT_NE(text.find("last failure:      yesterday\\u{07}\\u{9b} (not a time)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("next attempt:      due now (since today at 08:00:00)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("settings file:     s\\u{9b}\n"), std::string::npos) << text;

  // Read as the application's scheduler reads it (next_pull_due), which
  // takes no leap second.
  record.next_retry_after_ts = "2024-05-06T07:10:60Z";
  EXPECT_NE(status_text(record, "s", kNow, one_hour_east)
                .find("next attempt:      2024-05-06T07:10:60Z (not a time: due now)\n"),
            std::string::npos);
  record.next_retry_after_ts = "soon\xC2\x9B";
  EXPECT_NE(status_text(record, "s", kNow, one_hour_east)
                .find("next attempt:      soon\\u{9b} (not a time: due now)\n"),
            std::string::npos);
}

// Each way a pull can end, as the lines after the work tree's: when, how,
// why and the last success, in the record's local time.
TEST(LastPullText, EachOutcome) {
  using Outcome = sync::LastPull::Outcome;
  using sync::PullStep;
  const struct {
    Outcome outcome;
    std::optional<PullStep> step;
    std::string reason;
    std::string_view how;
  } cases[] = {
      {Outcome::kSucceeded, std::nullopt, "", "succeeded"},
      {Outcome::kFailed, PullStep::kFetch, "nonzero: fatal: unable to access",
       "failed: the fetch from origin failed (the record above does not count a failed fetch)"},
      {Outcome::kFailed, PullStep::kRebase, "nonzero: error: could not apply",
       "failed: the rebase failed"},
      {Outcome::kFailed, PullStep::kStash, "timeout", "failed: the stash failed"},
      {Outcome::kFailed, std::nullopt, "io: x", "failed"},
      {Outcome::kCancelled, PullStep::kFetch, "cancelled", "stopped during the fetch from origin"},
      {Outcome::kCancelled, std::nullopt, "cancelled", "stopped"},
      {Outcome::kPullInProgress, PullStep::kWaitForLock, "pull-in-progress: /r/.git/zem-pull.lck",
       "gave up waiting for another pull of the repository"},
      {Outcome::kRecoveryBlocked, PullStep::kAbortRebase, "/r/.git/index.lock: made 2 h ago",
       "not run: the pull found something it must not clear by itself"},
      {Outcome::kDied, PullStep::kRebase, "the pull ended before it could write its outcome",
       "ended during the rebase before it could write its outcome"},
      {Outcome::kOther, std::nullopt, "invalid-branch-name: a..b",
       "failed before any of its steps ran"},
  };
  for (const auto& c : cases) {
    sync::LastPull last;
    last.ended = kNow - std::chrono::minutes{4};
    last.outcome = c.outcome;
    last.step = c.step;
    last.reason = c.reason;
    last.last_success = kNow - std::chrono::days{3};
    std::string expected =
        "work tree:         /w\n"
        "last pull:         4 minutes ago (today at 08:04:09)\n"
        "outcome:           " +
        std::string(c.how) + "\n";
    if (!c.reason.empty()) expected += "why:               " + c.reason + "\n";
    expected += "last success:      3 days ago (on 2024-05-03 at 08:08:09)\n";
    EXPECT_EQ(last_pull_text(last, "/w", kNow, one_hour_east), expected) << c.how;
  }
}

TEST(LastPullText, NeverPulledNeverSucceededAndStoredText) {
  EXPECT_EQ(last_pull_text(std::nullopt, "/w", kNow, one_hour_east),
            "work tree:         /w\n"
            "last pull:         no pull recorded for this work tree\n");
  sync::LastPull last;
  last.ended = kNow;
  last.outcome = sync::LastPull::Outcome::kFailed;
  last.step = sync::PullStep::kRebase;
  // git's progress lines and a control character, as the state file holds
  // them; the path as the person typed it.
  last.reason = "nonzero: Rebasing (1/1)\rerror: \x1b[31mcould not apply";
  EXPECT_EQ(last_pull_text(last, "/w\xC2\x9B", kNow, one_hour_east),
            "work tree:         /w\\u{9b}\n"
            "last pull:         just now (today at 08:08:09)\n"
            "outcome:           failed: the rebase failed\n"
            "why:               nonzero: Rebasing (1/1)\n"
            "                   error: \\u{1b}[31mcould not apply\n"
            "last success:      none\n");
}

}  // namespace
}  // namespace zem::cli
