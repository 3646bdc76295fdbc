/*
 * Turns the sync record into JSON and back, and tells from its retry timestamp whether a pull is
 * due. Decoding accepts an object, matched by member name, or an array, matched by position; both
 * end in the same decoders, chosen by an index into the table of field names, so the table and the
 * switch have to agree. The first bad value ends decoding with an error and the partly filled
 * record is dropped. Timestamps stay plain text in the record and are parsed when the due time is
 * asked for, so a malformed one is no decoding error.
 */
#include "zem/settings_store/sync_settings.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/support/text.h"
#include "zem/settings_store/sync_settings_json.h"

namespace zem::settings_store {
namespace {

using Json = nlohmann::ordered_json;

// A text's index is the numeric value of its SyncState, and both conversions below cast on that.
// The texts are also the stored form: after a change of one, a record that holds the old text is
// refused as a whole.
constexpr std::array<std::string_view, 5> kStateTexts = {"unset", "enabled", "declined",
                                                         "remind-later", "failing"};

// Member names in field order: the order of the encoding and of the
// positional form.
constexpr std::array<std::string_view, 10> kFieldNames = {"state",
                                                          "remote_url",
                                                          "last_prompted_ts",
                                                          "remind_after_ts",
                                                          "acked_ts",
                                                          "consecutive_failures",
                                                          "recovered_aborts",
                                                          "last_failure_ts",
                                                          "last_failure_reason",
                                                          "next_retry_after_ts"};

// Each decoder leaves `out` alone and returns false when the value breaks
// its field's rule.
bool decode_state(const Json& value, SyncState& out) {
  // Held apart from `out`, so that an unknown text leaves the caller's state as it was.
  std::optional<SyncState> state;
  if (value.is_string()) {
    state = sync_state_from_text(value.get_ref<const Json::string_t&>());
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // The one-member object form: {"declined": null}.
    state = sync_state_from_text(value.begin().key());
  }
  // Unknown texts, other JSON types and objects such as {"declined": 1} all end here.
  if (!state) return false;
  out = *state;
  return true;
}

// Digits alone: the reader gives every non-negative integer written without
// sign, fraction or exponent as number_unsigned, and "-0" as number_integer.
bool decode_counter(const Json& value, std::uint32_t& out) {
  if (!value.is_number_unsigned()) return false;
  const auto n = value.get<Json::number_unsigned_t>();
  // Refuses 4294967296, which the cast below would turn into 0; 4294967295 still passes.
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// The record's texts are Unicode text: a string that is not UTF-8 (such as
// the settings reader's form of a lone surrogate escape) is refused, and so
// never reaches a save that could not write it.
bool decode_text(Json& value, std::optional<std::string>& out) {
  // Null is a proper value here and means "no text", unlike for the state and the counters, which
  // refuse it.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  // The type test has to come first: get_ref throws when the value is not a string.
  if (!value.is_string() || !is_valid_utf8(value.get_ref<const Json::string_t&>())) return false;
  // Takes the characters out of the caller's JSON instead of copying them, which is why `value` is
  // not const.
  out = std::move(value.get_ref<Json::string_t&>());
  return true;
}

// The case numbers are indexes into kFieldNames: 5 is "consecutive_failures" there and has to be
// here. Moving or adding a name means changing this switch and encode_sync_settings() with it.
bool decode_field(std::size_t field, Json& value, SyncSettings& out) {
  switch (field) {
    case 0:
      return decode_state(value, out.state);
    case 1:
      return decode_text(value, out.remote_url);
    case 2:
      return decode_text(value, out.last_prompted_ts);
    case 3:
      return decode_text(value, out.remind_after_ts);
    case 4:
      return decode_text(value, out.acked_ts);
    case 5:
      return decode_counter(value, out.consecutive_failures);
    case 6:
      return decode_counter(value, out.recovered_aborts);
    case 7:
      return decode_text(value, out.last_failure_ts);
    case 8:
      return decode_text(value, out.last_failure_reason);
    case 9:
      return decode_text(value, out.next_retry_after_ts);
    // Callers keep `field` below kFieldNames.size(), so this is reached only if a name gets no
    // case of its own.
    default:
      return false;
  }
}

// Names the field and the JSON type but leaves the value itself out of the message, as in: invalid
// value for "acked_ts" (number). An array element is reported by its field name too.
Err<DecodeError> bad_value(std::size_t field, const Json& value) {
  return Err<DecodeError>{DecodeError{"invalid value for \"" + std::string(kFieldNames[field]) +
                                      "\" (" + value.type_name() + ")"}};
}

// Absent becomes null, which decode_text() reads back as absent; an empty string stays a string
// and so remains distinct from it.
Json encode_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The number written by the digits of text[at, at + count), or -1 when one
// of them is no digit.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // The caller must have checked that text holds at + count characters. "20" goes 0, 2, 20.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Indexes without a check, so `state` must be one of the enumerators.
std::string_view to_text(SyncState state) noexcept {
  return kStateTexts[static_cast<std::size_t>(state)];
}

// The match is exact, case included: "declined" is found at index 2, "Declined" gives nullopt.
std::optional<SyncState> sync_state_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<SyncState>(i);
  }
  return std::nullopt;
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// output. Absent texts are written as null rather than left out.
nlohmann::ordered_json encode_sync_settings(const SyncSettings& settings) {
  Json out = Json::object();
  out["state"] = std::string(to_text(settings.state));
  out["remote_url"] = encode_text(settings.remote_url);
  out["last_prompted_ts"] = encode_text(settings.last_prompted_ts);
  out["remind_after_ts"] = encode_text(settings.remind_after_ts);
  out["acked_ts"] = encode_text(settings.acked_ts);
  out["consecutive_failures"] = settings.consecutive_failures;
  out["recovered_aborts"] = settings.recovered_aborts;
  out["last_failure_ts"] = encode_text(settings.last_failure_ts);
  out["last_failure_reason"] = encode_text(settings.last_failure_reason);
  out["next_retry_after_ts"] = encode_text(settings.next_retry_after_ts);
  return out;
}

// Takes the JSON by value because decode_text() moves strings out of it.
Result<SyncSettings, DecodeError> decode_sync_settings(nlohmann::ordered_json value) {
  // A field that the input does not mention keeps the default it gets here.
  SyncSettings out;
  if (value.is_object()) {
    for (auto& [name, member] : value.get_ref<Json::object_t&>()) {
      std::size_t field = 0;
      while (field < kFieldNames.size() && kFieldNames[field] != name) ++field;
      if (field == kFieldNames.size()) continue;  // not ours: skipped whatever it holds
      if (!decode_field(field, member, out)) return bad_value(field, member);
    }
    return out;
  }
  if (value.is_array()) {
    // A short array is fine: ["enabled", null] sets the first two fields and leaves eight at their
    // defaults. An extra element is an error, whereas an unknown object member is skipped.
    if (value.size() > kFieldNames.size()) {
      return Err<DecodeError>{DecodeError{"array of " + std::to_string(value.size()) +
                                          " elements; at most 10 expected"}};
    }
    for (std::size_t field = 0; field < value.size(); ++field) {
      if (!decode_field(field, value[field], out)) return bad_value(field, value[field]);
    }
    return out;
  }
  return Err<DecodeError>{
      DecodeError{std::string("expected an object or an array, found ") + value.type_name()}};
}

// Accepts this one form only, without fractions or offsets. The length test comes first, so the
// fixed positions read here and below all exist.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const int y = digits_at(text, 0, 4);
  const int mo = digits_at(text, 5, 2);
  const int d = digits_at(text, 8, 2);
  const int h = digits_at(text, 11, 2);
  const int mi = digits_at(text, 14, 2);
  const int s = digits_at(text, 17, 2);
  // Month and day are only tested for being digits, which keeps -1 out of the casts to unsigned;
  // their ranges are left to date.ok(). A second of 60 is refused.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // Catches month 13 and days the month lacks: 2023-02-29 stops here, 2024-02-29 passes.
  if (!date.ok()) return std::nullopt;
  // The text is UTC, so no zone is applied: 1970-01-02T00:00:01Z gives 86401 seconds after the
  // epoch.
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s);
}

// Gives nullopt alike for no timestamp, one that does not parse and one the clock cannot hold.
std::optional<std::chrono::system_clock::time_point> next_pull_due(const SyncSettings& settings) {
  using namespace std::chrono;
  if (!settings.next_retry_after_ts) return std::nullopt;
  const std::optional<sys_seconds> at = parse_timestamp(*settings.next_retry_after_ts);
  // A system_clock of nanoseconds holds the years 1678 to 2262 only.
  if (!at || *at < ceil<seconds>(system_clock::time_point::min()) ||
      *at > floor<seconds>(system_clock::time_point::max())) {
    return std::nullopt;
  }
  // Must follow the range test, since converting a far-off year to a finer unit would overflow.
  // ceil and floor round the clock's limits inward, so each second let through fits.
  return time_point_cast<system_clock::duration>(*at);
}

// Without a usable due time the pull is due at once, so a damaged timestamp cannot hold pulls
// back. The due moment itself already counts.
bool pull_due(const SyncSettings& settings, std::chrono::system_clock::time_point now) {
  const auto due = next_pull_due(settings);
  return !due || now >= *due;
}

}  // namespace zem::settings_store
