// The lossy UTF-8 decoding and the Unicode trimming on any bytes, against a
// plain reference decoder: the output is valid UTF-8, valid input comes back
// unchanged, each maximal invalid subpart becomes one U+FFFD, and trimming
// removes exactly the White_Space code points at both ends and is idempotent.
// The UTF-16 conversions round-trip, and both quotings give valid text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/support/text.h"
#include "common/support/utf16.h"
#include "fuzz_check.h"

namespace {

using zem::fuzz::check;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};

// The next code point of `bytes` at `i`, or the length of the maximal
// subpart that is invalid there.
CodePoint next_code_point(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0FU;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07U;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {U'\uFFFD', 1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t got = 0; got < needed; ++got, ++j) {
    if (j >= bytes.size()) return {U'\uFFFD', j - i, false};
    const auto next = static_cast<unsigned char>(bytes[j]);
    if (next < low || next > high) return {U'\uFFFD', j - i, false};
    value = (value << 6) | (next & 0x3FU);
    low = 0x80;
    high = 0xBF;
  }
  return {value, j - i, true};
}

std::string reference_decode(std::string_view bytes, bool& valid) {
  std::string out;
  valid = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const CodePoint c = next_code_point(bytes, i);
    if (c.valid) {
      out += bytes.substr(i, c.length);
    } else {
      valid = false;
      out += kReplacement;
    }
    i += c.length;
  }
  return out;
}

bool reference_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code points of valid UTF-8 text with their byte offsets.
std::vector<std::pair<std::size_t, CodePoint>> code_points(std::string_view text) {
  std::vector<std::pair<std::size_t, CodePoint>> result;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = next_code_point(text, i);
    result.emplace_back(i, c);
    i += c.length;
  }
  return result;
}

std::string_view reference_trim(std::string_view text) {
  const auto points = code_points(text);
  std::size_t first = 0;
  while (first < points.size() && reference_white_space(points[first].second.value)) ++first;
  std::size_t last = points.size();
  while (last > first && reference_white_space(points[last - 1].second.value)) --last;
  if (first == last) return text.substr(text.size(), 0);
  const std::size_t begin = points[first].first;
  const std::size_t end = points[last - 1].first + points[last - 1].second.length;
  return text.substr(begin, end - begin);
}

// The input's bytes taken two at a time as UTF-16 code units.
std::u16string code_units_of(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return units;
}

bool has_unpaired_surrogate(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDFFF) return true;
  }
  return false;
}

void check_quoted(const std::string& quoted) {
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
        "the quoting puts the text in double quotes");
  check(zem::is_valid_utf8(quoted), "the quoted text is valid UTF-8");
  for (const char ch : quoted) {
    const auto byte = static_cast<unsigned char>(ch);
    check(byte >= 0x20 && byte != 0x7F, "the quoting leaves no raw control character");
  }
}

bool is_subview(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  bool valid = false;
  const std::string expected = reference_decode(bytes, valid);
  check(zem::is_valid_utf8(bytes) == valid, "is_valid_utf8 agrees with the reference");

  const std::string decoded = zem::decode_utf8_lossy(bytes);
  check(decoded == expected, "each maximal invalid subpart becomes one U+FFFD");
  check(zem::is_valid_utf8(decoded), "the decoded text is valid UTF-8");
  if (valid) check(decoded == bytes, "valid input comes back unchanged");
  check(zem::decode_utf8_lossy(std::string(bytes)) == decoded, "both overloads agree");
  check(zem::decode_utf8_lossy(decoded) == decoded, "decoding is idempotent");

  // Git's output is decoded first, then trimmed.
  const std::string_view trimmed = zem::trim_unicode_white_space(decoded);
  check(is_subview(trimmed, decoded), "the trimmed text lies within its input");
  check(trimmed == reference_trim(decoded), "exactly the White_Space code points go at both ends");
  check(zem::is_valid_utf8(trimmed), "the trimmed text is valid UTF-8");
  check(zem::trim_unicode_white_space(trimmed) == trimmed, "trimming is idempotent");

  // Undecoded bytes: the trim stops at an invalid sequence and stays inside.
  const std::string_view raw_trimmed = zem::trim_unicode_white_space(bytes);
  check(is_subview(raw_trimmed, bytes), "the raw trim lies within its input");
  check(zem::trim_unicode_white_space(raw_trimmed) == raw_trimmed, "the raw trim is idempotent");

  for (const auto& [offset, c] : code_points(decoded)) {
    if (zem::is_unicode_white_space(c.value) != reference_white_space(c.value)) {
      zem::fuzz::fail("is_unicode_white_space agrees with the reference");
    }
  }
  // Code points from the raw bytes, four at a time, reach the whole range.
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const char32_t c = static_cast<char32_t>(data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) |
                                             ((data[i + 3] & 0x1F) << 24)) %
                       0x110000;
    check(zem::is_unicode_white_space(c) == reference_white_space(c),
          "is_unicode_white_space agrees with the reference on any code point");
  }

  const std::string quoted = zem::quote_escaped(decoded);
  check_quoted(quoted);
  check_quoted(zem::quote_bytes(bytes));
  if (valid) check(zem::quote_bytes(bytes) == quoted, "valid bytes are quoted as text is");

  // UTF-8 to UTF-16 and back gives the decoded text.
  const std::u16string utf16 = zem::utf8_to_utf16(bytes);
  bool exact = false;
  check(zem::utf16_to_utf8(utf16, &exact) == decoded, "UTF-8 round-trips through UTF-16");
  check(exact, "UTF-16 made from UTF-8 has no unpaired surrogate");
  check(zem::utf8_to_utf16_exact(bytes).has_value() == valid,
        "the exact conversion fails just for invalid UTF-8");

  // Any UTF-16: valid UTF-8 comes out, exact just without unpaired
  // surrogates, and then the way back gives the same code units.
  const std::u16string units = code_units_of(bytes);
  const std::string from_units = zem::utf16_to_utf8(units, &exact);
  check(zem::is_valid_utf8(from_units), "UTF-16 becomes valid UTF-8");
  check(exact == !has_unpaired_surrogate(units), "exact tells whether a surrogate was unpaired");
  if (exact) check(zem::utf8_to_utf16(from_units) == units, "proper UTF-16 round-trips");
  const std::string quoted_units = zem::quote_utf16(units);
  check_quoted(quoted_units);
  if (exact) check(quoted_units == zem::quote_escaped(from_units), "proper UTF-16 quotes as text");
  return 0;
}
