#include "common/sync/failure_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include "common/settings_store/sync_settings.h"
#include "common/support/text.h"
#include "common/sync/rebase_recovery.h"
#include "sync/sync_testing.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using settings_store::SyncSettings;
using settings_store::SyncState;
using test_support::SyncSettingsTest;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// 2024-05-06T07:08:09.750Z: the fraction must not show.
const system_clock::time_point kNow =
    sys_days{year{2024} / May / 6} + hours{7} + minutes{8} + seconds{9} + milliseconds{750};
constexpr const char* kNowText = "2024-05-06T07:08:09Z";

GitResult failure(GitError error) { return Err{std::move(error)}; }

TEST(Timestamp, WholeSecondsInUtc) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(format_timestamp(kNow), kNowText);
  EXPECT_EQ(format_timestamp(epoch), "1970-01-01T00:00:00Z");
  // Before 1970 the fraction is dropped towards the past too.
  EXPECT_EQ(format_timestamp(epoch - milliseconds{1}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_timestamp(epoch - milliseconds{1500}), "1969-12-31T23:59:58Z");
  EXPECT_EQ(format_timestamp(sys_days{year{2000} / February / 29} + hours{23} + minutes{59} +
                             seconds{59} + milliseconds{999}),
            "2000-02-29T23:59:59Z");
}

TEST_F(SyncSettingsTest, CountedFailuresBackOffAndASuccessClearsThem) {
  SyncSettings before;
  before.state = SyncState::kEnabled;
  before.remote_url = "https://example.invalid/notes.git";
  before.acked_ts = "2024-01-02T03:04:05Z";
  before.recovered_aborts = 4;
  store(before);

  const char* const next_retry[] = {
      "2024-05-06T07:09:09Z",  // 1: +60
      "2024-05-06T07:13:09Z",  // 2: +300
      "2024-05-06T07:23:09Z",  // 3: +900
      "2024-05-06T08:08:09Z",  // 4: +3600
      "2024-05-06T13:08:09Z",  // 5: +21600
      "2024-05-07T07:08:09Z",  // 6: +86400
      "2024-05-07T07:08:09Z",  // 7: +86400
  };
  std::uint32_t n = 0;
  for (const char* retry : next_retry) {
    ++n;
    SCOPED_TRACE(n);
    record_pull_outcome_at(failure(Timeout{}), kNow);
    SyncSettings expected = before;
    expected.consecutive_failures = n;
    expected.last_failure_ts = kNowText;
    expected.last_failure_reason = "timeout";
    expected.next_retry_after_ts = retry;
    EXPECT_EQ(stored(), expected);
  }

  record_pull_outcome_at(std::string("done"), kNow);
  EXPECT_EQ(stored(), before);
}

TEST_F(SyncSettingsTest, CountersSaturate) {
  SyncSettings before;
  before.consecutive_failures = kMax;
  before.recovered_aborts = kMax;
  store(before);

  record_pull_outcome_at(failure(SpawnFailed{}), kNow);
  bump_recovered_aborts();
  const SyncSettings after = stored();
  EXPECT_EQ(after.consecutive_failures, kMax);
  EXPECT_EQ(after.recovered_aborts, kMax);
  EXPECT_EQ(after.last_failure_reason, "spawn-failed");
  EXPECT_EQ(after.next_retry_after_ts, "2024-05-07T07:08:09Z");
}

TEST_F(SyncSettingsTest, BumpWithoutSettingsFileStartsFromTheDefaultRecord) {
  ASSERT_FALSE(fs::exists(settings_file()));
  bump_recovered_aborts();
  SyncSettings expected;
  expected.recovered_aborts = 1;
  EXPECT_EQ(stored(), expected);
}

TEST_F(SyncSettingsTest, MissingRemoteMarksTheFeatureFailingWithoutCounting) {
  struct Case {
    std::string stderr_text;
    bool remote_missing;
  };
  const Case cases[] = {
      {"remote: Repository not found.\nfatal: repository 'https://h/x.git/' not found\n", true},
      {"ERROR: Repository not found.\n", true},
      {"remote: Repository moved\n", true},
      {"fatal: unable to access 'https://h/x/': The requested URL returned error: 404\n", true},
      {"error: 14045 objects missing\n", true},
      {"fatal: cannot open file_404.txt\n", true},
      {"fatal: repository 'https://h/x.git/' not found\n", false},
      {"  remote: repository not found\n", false},
      {"fatal: 40 4\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    SyncSettings before;
    before.state = SyncState::kEnabled;
    before.consecutive_failures = 2;
    before.next_retry_after_ts = "unchanged";
    store(before);

    record_pull_outcome_at(failure(Nonzero{c.stderr_text}), kNow);
    SyncSettings expected = before;
    expected.last_failure_ts = kNowText;
    if (c.remote_missing) {
      expected.state = SyncState::kFailing;
      expected.last_failure_reason = "remote-404";
    } else {
      expected.consecutive_failures = 3;
      expected.last_failure_reason =
          "nonzero: " + std::string(zem::trim_unicode_white_space(c.stderr_text));
      expected.next_retry_after_ts = "2024-05-06T07:23:09Z";
    }
    EXPECT_EQ(stored(), expected);
  }
}

TEST_F(SyncSettingsTest, StoredReasonHidesCredentials) {
  record_pull_outcome_at(
      failure(Nonzero{"fatal: unable to access 'https://user:s3cret@host/r.git/': 403\n"}), kNow);
  EXPECT_EQ(stored().last_failure_reason,
            "nonzero: fatal: unable to access 'https://***@host/r.git/': 403");
}

TEST_F(SyncSettingsTest, RecordingReadsTheSystemClock) {
  const std::string before = format_timestamp(system_clock::now());
  record_pull_outcome(failure(Timeout{}));
  const std::string after = format_timestamp(system_clock::now());
  const SyncSettings record = stored();
  ASSERT_TRUE(record.last_failure_ts.has_value());
  // The form is fixed, so text order is time order.
  EXPECT_LE(before, *record.last_failure_ts);
  EXPECT_LE(*record.last_failure_ts, after);
  EXPECT_EQ(record.last_failure_ts->size(), 20U);
}

}  // namespace
}  // namespace zem::sync
