#include "zem/sync/failure_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/files_testing.h"
#include "common/support/text.h"
#include "sync/sync_testing.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/sync/rebase_recovery.h"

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

// A bounded reason taken apart at its marker line.
struct Cut {
  std::string head;
  std::size_t left_out = 0;
  std::string tail;
};

std::optional<Cut> split_at_marker(const std::string& bounded) {
  constexpr std::string_view kOpen = "\n[... ";
  constexpr std::string_view kClose = " bytes left out ...]\n";
  const std::size_t open = bounded.find(kOpen);
  if (open == std::string::npos) return std::nullopt;
  const std::size_t digits = open + kOpen.size();
  const std::size_t close = bounded.find(kClose, digits);
  if (close == std::string::npos || close == digits) return std::nullopt;
  Cut cut;
  for (std::size_t i = digits; i < close; ++i) {
    if (bounded[i] < '0' || bounded[i] > '9') return std::nullopt;
    cut.left_out = cut.left_out * 10 + static_cast<std::size_t>(bounded[i] - '0');
  }
  cut.head = bounded.substr(0, open);
  cut.tail = bounded.substr(close + kClose.size());
  return cut;
}

// Exactly `size` bytes (at least 50): a recognisable first line,
// `ascii_offset` hyphens, `unit` over and over, a few 'x' to make up the
// size, and a recognisable last line.
std::string long_text(std::size_t size, std::string_view unit, std::size_t ascii_offset) {
  std::string text = "error: the first line\n";
  text.append(ascii_offset, '-');
  const std::string_view last = "\nfatal: the last line";
  while (text.size() + unit.size() + last.size() <= size) text += unit;
  text.append(size - text.size() - last.size(), 'x');
  text += last;
  return text;
}

void expect_bounded(const std::string& reason) {
  const std::string bounded = bounded_reason(reason);
  EXPECT_LE(bounded.size(), kMaxStoredReasonBytes);
  EXPECT_TRUE(is_valid_utf8(bounded));
  const std::optional<Cut> cut = split_at_marker(bounded);
  ASSERT_TRUE(cut.has_value()) << bounded.substr(0, 200);
  EXPECT_EQ(reason.compare(0, cut->head.size(), cut->head), 0);
  ASSERT_LE(cut->tail.size(), reason.size());
  EXPECT_EQ(reason.compare(reason.size() - cut->tail.size(), cut->tail.size(), cut->tail), 0);
  // The marker counts exactly what lies between the two kept parts.
  EXPECT_EQ(cut->head.size() + cut->left_out + cut->tail.size(), reason.size());
  // Both ends are kept at length: no more is lost than the characters cut
  // through at either end.
  EXPECT_GE(cut->head.size(), kMaxStoredReasonBytes / 4);
  EXPECT_GE(cut->tail.size(), kMaxStoredReasonBytes / 4);
  EXPECT_GE(bounded.size() + 2 * 3, kMaxStoredReasonBytes);
}

TEST(BoundedReason, KeepsTheBeginningAndTheEndWholeCharacters) {
  // Texts made of one multibyte character over and over, shifted by up to
  // three bytes: a cut at any place goes through some character.
  for (const std::string_view unit : {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      for (const std::size_t size : {kMaxStoredReasonBytes + 1, kMaxStoredReasonBytes + 40,
                                     std::size_t{200'000}, std::size_t{1'000'003}}) {
        SCOPED_TRACE(::testing::Message() << unit.size() << "-byte characters, offset " << offset
                                          << ", " << size << " bytes");
        expect_bounded(long_text(size, unit, offset));
      }
    }
  }
}

TEST(BoundedReason, SeventyMegabytesComeDownToTheLimit) {
  const std::string reason = long_text(70'000'000, "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\n", 1);
  expect_bounded(reason);
}

TEST(BoundedReason, TextWithinTheLimitStaysWhole) {
  EXPECT_EQ(bounded_reason(""), "");
  EXPECT_EQ(bounded_reason("nonzero: fatal: x"), "nonzero: fatal: x");
  for (const std::size_t size : {kMaxStoredReasonBytes - 1, kMaxStoredReasonBytes}) {
    SCOPED_TRACE(size);
    const std::string text = long_text(size, "\xE6\x97\xA5", 0);
    ASSERT_EQ(text.size(), size);
    EXPECT_EQ(bounded_reason(text), text);
  }
  // One byte more is cut.
  const std::string over = long_text(kMaxStoredReasonBytes + 1, "\xE6\x97\xA5", 0);
  EXPECT_NE(bounded_reason(over), over);
  EXPECT_LE(bounded_reason(over).size(), kMaxStoredReasonBytes);
}

// A git whose standard error runs to megabytes must neither blow up the
// settings file past what the next load reads nor cost the file's other
// members.
TEST_F(SyncSettingsTest, SeventyMegabytesOfStandardErrorAreStoredBounded) {
  fs::create_directories(home());
  zem::testing::write_file(settings_file(), R"({"theme": "dark"})");
  std::string stderr_text = "error: could not apply 1234abc... a commit\n";
  const std::string_view line = "hint: \xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80 resolve it\n";
  while (stderr_text.size() < 70'000'000) stderr_text += line;
  stderr_text += "fatal: the end\n";
  const GitError error = Nonzero{stderr_text};

  for (std::uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const std::error_code saved = record_pull_outcome_at(failure(error), kNow);
    EXPECT_FALSE(saved) << saved.message();
    const SyncSettings record = stored();
    EXPECT_EQ(record.consecutive_failures, n);
    ASSERT_TRUE(record.last_failure_reason.has_value());
    EXPECT_EQ(*record.last_failure_reason, bounded_reason(reason_text(error)));
    EXPECT_LE(record.last_failure_reason->size(), kMaxStoredReasonBytes);
    EXPECT_EQ(record.last_failure_reason->rfind("nonzero: error: could not apply", 0), 0U);
    EXPECT_TRUE(record.last_failure_reason->ends_with("fatal: the end"));

    const std::string text = zem::testing::read_file(settings_file());
    EXPECT_LT(text.size(), std::size_t{1} << 20);
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(document.is_object()) << text.substr(0, 200);
    EXPECT_EQ(document.value("theme", ""), "dark");
  }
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
