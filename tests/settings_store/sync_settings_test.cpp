/*
 * Checks how a sync record is read from JSON, written back as JSON, and turned into the time of
 * the next pull. Most tests are tables that pair an input with its outcome, where nullopt stands
 * for a refusal. JSON texts go through a helper that parses and decodes them, and the encoder's
 * output is fed back to the decoder so that the two must agree. The time tests build a record from
 * one text and compare the resulting due time, or the yes or no for a given now, with plain
 * seconds since 1970. No test leaves state for another, so their order is free.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings_store/sync_settings_testing.h"
#include "zem/settings_store/sync_settings_json.h"

namespace zem::settings_store {
namespace {

using Json = nlohmann::ordered_json;

// nullopt and a default record are different outcomes: "{}" must decode to the defaults, while
// "null" must fail.
struct DecodeCase {
  const char* json;
  std::optional<SyncSettings> expected;  // nullopt: the decode fails
};

// Turns a decode error into nullopt so that a table can compare both outcomes with one EXPECT_EQ.
// The text must be well-formed JSON, because Json::parse throws on anything else before the
// decoder runs.
std::optional<SyncSettings> decode_text(const char* json) {
  auto result = decode_sync_settings(Json::parse(json));
  if (!result) {
    // Each refused case also checks that the error carries a description, here once for all tables
    // instead of per case.
    EXPECT_FALSE(result.error().description.empty());
    return std::nullopt;
  }
  return std::move(result).value();
}

// A record may be an object or an array that lists the members by position. A shorter array leaves
// the rest at their defaults, so ["enabled"] sets the state alone. Ten elements fill the record,
// and an eleventh fails the decode even when it is null.
TEST(DecodeSyncSettings, ValueRules) {
  const SyncSettings defaults;
  // The counter cases depend on how the JSON library types a number, not just on its value.
  // 18446744073709551616 is 2^64, one too large for a 64-bit integer, so it arrives as floating
  // point; 3.0 and 1e1 are floating point as well. -0 arrives as a signed integer equal to 0, so a
  // check for values below zero would let it through.
  const std::vector<DecodeCase> cases = {
      {"{}", defaults},
      {"[]", defaults},
      // Record forms and other values.
      {R"(["enabled"])", with_state(SyncState::kEnabled)},
      {R"(["failing", "u", "a", "b", "c", 7, 8, "d", "e", "f"])",
       SyncSettings{SyncState::kFailing, "u", "a", "b", "c", 7, 8, "d", "e", "f"}},
      {R"(["failing", "u", "a", "b", "c", 7, 8, "d", "e", "f", null])", std::nullopt},
      {R"(["enabled", 5])", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"3", std::nullopt},
      {R"("enabled")", std::nullopt},
      // state
      {R"({"state": "unset"})", defaults},
      {R"({"state": "enabled"})", with_state(SyncState::kEnabled)},
      {R"({"state": "declined"})", with_state(SyncState::kDeclined)},
      {R"({"state": "remind-later"})", with_state(SyncState::kRemindLater)},
      {R"({"state": "failing"})", with_state(SyncState::kFailing)},
      {R"({"state": {"declined": null}})", with_state(SyncState::kDeclined)},
      {R"({"state": {"declined": 1}})", std::nullopt},
      {R"({"state": {"Declined": null}})", std::nullopt},
      {R"({"state": {}})", std::nullopt},
      {R"({"state": {"declined": null, "enabled": null}})", std::nullopt},
      {R"({"state": "Enabled"})", std::nullopt},
      {R"({"state": "remind_later"})", std::nullopt},
      {R"({"state": null})", std::nullopt},
      {R"({"state": 1})", std::nullopt},
      {R"({"state": ["enabled"]})", std::nullopt},
      // One bad member costs the whole record.
      {R"({"state": "Enabled", "consecutive_failures": 3})", std::nullopt},
      {R"({"consecutive_failures": 3, "recovered_aborts": -1})", std::nullopt},
      // Names match exactly; other members are skipped whatever they hold.
      {R"({"State": "enabled", "Consecutive_failures": "x"})", defaults},
      {R"({"extra": {"a": [1, {}]}, "state": "failing"})", with_state(SyncState::kFailing)},
      // Optional texts.
      {R"({"remote_url": ""})", changed([](SyncSettings& s) { s.remote_url = ""; })},
      {R"({"remote_url": null})", defaults},
      {R"({"last_failure_ts": "not a time"})",
       changed([](SyncSettings& s) { s.last_failure_ts = "not a time"; })},
      {R"({"remote_url": 5})", std::nullopt},
      {R"({"last_prompted_ts": true})", std::nullopt},
      {R"({"remind_after_ts": []})", std::nullopt},
      {R"({"acked_ts": {}})", std::nullopt},
      {R"({"next_retry_after_ts": 1.5})", std::nullopt},
      {R"({"last_failure_reason": false})", std::nullopt},
      // Counters: digits alone, at most 4294967295.
      {R"({"consecutive_failures": 0})", defaults},
      {R"({"consecutive_failures": 4294967295})",
       changed([](SyncSettings& s) { s.consecutive_failures = 4294967295U; })},
      {R"({"recovered_aborts": 12})", changed([](SyncSettings& s) { s.recovered_aborts = 12; })},
      {R"({"consecutive_failures": 4294967296})", std::nullopt},
      {R"({"consecutive_failures": 18446744073709551616})", std::nullopt},
      {R"({"consecutive_failures": -1})", std::nullopt},
      {R"({"consecutive_failures": -0})", std::nullopt},
      {R"({"consecutive_failures": 3.0})", std::nullopt},
      {R"({"recovered_aborts": 5.0})", std::nullopt},
      {R"({"recovered_aborts": 1e1})", std::nullopt},
      {R"({"recovered_aborts": "3"})", std::nullopt},
      {R"({"recovered_aborts": null})", std::nullopt},
      {R"({"recovered_aborts": true})", std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.json);
    // Compares whole records, so a case also fails when a member it does not mention has moved
    // from its default.
    EXPECT_EQ(decode_text(c.json), c.expected);
  }
}

// The record's texts are Unicode text: the settings reader's form of a lone
// surrogate escape (its three-byte encoding), or any other byte sequence that
// is not UTF-8, fails the decode.
TEST(DecodeSyncSettings, TextsAreUtf8) {
  // The first two hold the surrogates U+D800 and U+DFFF, the ends of that range, in three-byte
  // form. 0xFF occurs nowhere in UTF-8, and 0xC3 starts a two-byte sequence that is cut short.
  for (const char* bytes : {"\xED\xA0\x80", "a\xED\xBF\xBF", "\xFF", "\xC3"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
    // The value is built directly since Json::parse would refuse these bytes itself, and the
    // decoder's own check would go untested.
    EXPECT_FALSE(decode_sync_settings(Json{{"last_failure_reason", bytes}}).has_value());
    // The same bytes in the array form, where the second position is remote_url.
    EXPECT_FALSE(decode_sync_settings(Json::array({"enabled", bytes})).has_value());
  }
  // Valid sequences of two and four bytes (U+00E9 and U+1F600) must pass unchanged, so the check
  // cannot simply refuse everything outside ASCII.
  const auto decoded = decode_sync_settings(Json{{"remote_url", "\xC3\xA9\xF0\x9F\x98\x80"}});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded.value().remote_url, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(DecodeSyncSettings, MemberOrderDoesNotMatter) {
  const auto forward = decode_text(
      R"({"state": "declined", "remote_url": "r", "consecutive_failures": 2, "acked_ts": "a"})");
  const auto backward = decode_text(
      R"({"acked_ts": "a", "consecutive_failures": 2, "remote_url": "r", "state": "declined"})");
  // Without this, two failed decodes would compare equal as nullopt and the test would pass.
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward, backward);
}

// Compares the dumped text, not a parsed value, so it also pins the order of the members and that
// absent texts are written as null instead of being left out.
TEST(EncodeSyncSettings, DefaultRecordHasAllTenMembersInOrder) {
  EXPECT_EQ(encode_sync_settings(SyncSettings{}).dump(),
            R"({"state":"unset","remote_url":null,"last_prompted_ts":null,)"
            R"("remind_after_ts":null,"acked_ts":null,"consecutive_failures":0,)"
            R"("recovered_aborts":0,"last_failure_ts":null,"last_failure_reason":null,)"
            R"("next_retry_after_ts":null})");
}

TEST(EncodeSyncSettings, FullRecordRoundTrips) {
  // Values chosen to get lost easily: an empty remote_url must not turn into an absent one,
  // 4294967295 is the largest counter, and "whenever" shows that a time text is kept without being
  // checked as a time.
  const SyncSettings full{SyncState::kRemindLater,
                          "",
                          "2025-03-01T08:05:09Z",
                          "2025-03-02T08:05:09Z",
                          "whenever",
                          4294967295U,
                          1,
                          "2025-03-01T08:05:10Z",
                          "timeout",
                          "2025-03-01T08:06:10Z"};
  const Json encoded = encode_sync_settings(full);
  EXPECT_EQ(encoded["state"], "remind-later");
  EXPECT_EQ(encoded["remote_url"], "");
  auto decoded = decode_sync_settings(encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description;
  EXPECT_EQ(decoded.value(), full);
  // And through the text form, where the counters come back as parsed numbers.
  auto reparsed = decode_sync_settings(Json::parse(encoded.dump()));
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(reparsed.value(), full);
}

TEST(EncodeSyncSettings, OneMemberStateObjectIsWrittenAsText) {
  auto decoded = decode_sync_settings(Json::parse(R"({"state": {"declined": null}})"));
  ASSERT_TRUE(decoded.has_value());
  // Decoding accepts both forms of the state, but saving settles on the plain text, so a read
  // followed by a write changes the form and not the meaning.
  EXPECT_EQ(encode_sync_settings(decoded.value())["state"], "declined");
}

TEST(SyncStateText, ExactMatchOnly) {
  for (const SyncState state : {SyncState::kUnset, SyncState::kEnabled, SyncState::kDeclined,
                                SyncState::kRemindLater, SyncState::kFailing}) {
    // The list above is written by hand: a new state is covered only once it is added there.
    EXPECT_EQ(sync_state_from_text(to_text(state)), state);
  }
  EXPECT_EQ(to_text(SyncState::kRemindLater), "remind-later");
  EXPECT_EQ(sync_state_from_text("FAILING"), std::nullopt);
  EXPECT_EQ(sync_state_from_text("failing "), std::nullopt);
  EXPECT_EQ(sync_state_from_text(""), std::nullopt);
}

// A record whose next_retry_after_ts is `text` (none for nullptr).
SyncSettings due_at(const char* text) {
  SyncSettings record;
  // A std::string must not be made from a null pointer, so nullptr leaves the member at its
  // default.
  if (text != nullptr) record.next_retry_after_ts = text;
  return record;
}

// The conversion to the clock's own tick can overflow for distant years, so callers pass only
// seconds that the clock can hold.
std::chrono::system_clock::time_point at_seconds(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

TEST(NextPullDue, ReadsTheStoredFormStrictly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;  // since 1970; nullopt: no due time
  };
  // The largest time point in seconds, for the year 9999.
  const auto largest = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::time_point::max().time_since_epoch())
                           .count();
  // Where the clock counts nanoseconds in 64 bits it ends after about 9223372036 seconds, in the
  // year 2262, so this time has no time point and the case expects no due time. A clock with 100
  // ns ticks reaches it, and the case expects the value.
  const std::int64_t year_9999 = 253402300799;
  // 2100 is divisible by 100 but not by 400, so it is no leap year: February 28 is read and
  // February 29 is refused. "+025" catches a number parser that accepts a sign, and the byte 0xD9
  // is negative where char is signed, which a careless digit test can mishandle.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"2025-03-01T08:05:09Z", 1740816309},
      {"1970-01-01T00:00:00Z", 0},
      {"1999-12-31T23:59:59Z", 946684799},
      {"2000-01-01T00:00:00Z", 946684800},
      {"2024-02-29T23:59:59Z", 1709251199},  // a leap day
      {"2100-02-28T12:00:00Z", 4107499200},
      {"9999-12-31T23:59:59Z",
       year_9999 <= largest ? std::optional<std::int64_t>(year_9999) : std::nullopt},
      // Fields out of range.
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-00-10T00:00:00Z", std::nullopt},
      {"2025-13-10T00:00:00Z", std::nullopt},
      {"2025-01-00T00:00:00Z", std::nullopt},
      {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-01T00:60:00Z", std::nullopt},
      {"2025-01-01T00:00:60Z", std::nullopt},  // a leap second
      // Other forms of RFC 3339, and no form at all.
      {"2025-03-01t08:05:09z", std::nullopt},
      {"2025-03-01 08:05:09Z", std::nullopt},
      {"2025-03-01T08:05:09+00:00", std::nullopt},
      {"2025-03-01T08:05:09.5Z", std::nullopt},
      {"2025-03-01T08:05:9Z", std::nullopt},
      {" 2025-03-01T08:05:09Z", std::nullopt},
      {"2025-03-01T08:05:09Z ", std::nullopt},
      {"+025-03-01T08:05:09Z", std::nullopt},
      {"2025-03-01T08:05:0\xD9Z", std::nullopt},
      {"2025/03/01T08:05:09Z", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "absent" : c.text);
    const auto due = next_pull_due(due_at(c.text));
    // The expected time is converted only when there is one; reading an empty optional would be
    // undefined.
    if (c.seconds) {
      ASSERT_TRUE(due.has_value());
      EXPECT_EQ(*due, at_seconds(*c.seconds));
    } else {
      EXPECT_FALSE(due.has_value());
    }
  }
}

TEST(ParseTimestamp, ReadsTheStoredForm) {
  EXPECT_EQ(parse_timestamp("2024-05-06T07:08:09Z"),
            std::chrono::sys_seconds{std::chrono::seconds{1714979289}});
  // The epoch is a real result equal to a zero time point, so zero cannot double as the sign of
  // failure.
  EXPECT_EQ(parse_timestamp("1970-01-01T00:00:00Z"), std::chrono::sys_seconds{});
  // 1709164800 is the start of the leap day; the first case lies 67 days and 25689 seconds later,
  // at 1714979289.
  EXPECT_EQ(parse_timestamp("2024-02-29T00:00:00Z"),
            std::chrono::sys_seconds{std::chrono::seconds{1709164800}});
}

// Each text departs from the stored form in one respect, such as a missing Z, a lower-case letter,
// a fraction, an offset or a field out of range, so a failure points at the rule that was
// loosened.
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

// A missing or unreadable time counts as due at once, so a damaged text cannot hold back pulls for
// good. The due second itself is included: for 1740816309 the answer is false at 1740816308 and
// true from 1740816309 on.
TEST(PullDue, AtAndAfterTheDueTime) {
  struct Case {
    const char* text;
    std::int64_t now;  // seconds since 1970
    bool due;
  };
  const Case cases[] = {
      {nullptr, 0, true},
      {"soon", 0, true},
      {"2025-03-01T08:05:09Z", 1740816308, false},
      {"2025-03-01T08:05:09Z", 1740816309, true},
      {"2025-03-01T08:05:09Z", 1740816310, true},
      {"2025-03-01T08:05:09Z", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text == nullptr ? "absent" : c.text) + " at " +
                 std::to_string(c.now));
    EXPECT_EQ(pull_due(due_at(c.text), at_seconds(c.now)), c.due);
  }
  // Half a second before is not yet.
  EXPECT_FALSE(pull_due(due_at("2025-03-01T08:05:09Z"),
                        at_seconds(1740816309) - std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace zem::settings_store
