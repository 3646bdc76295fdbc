/*
 * Validates and repairs UTF-8, trims, splits and quotes text, and renders system error codes. One
 * function judges what a valid sequence is; checking, lossy decoding, trimming and quoting all
 * advance by the lengths it reports, while reading a code point relies on that check having been
 * made. Error messages come from a replaceable source or the code's category, pass through lossy
 * decoding, and are quoted for the debug form. The pointer to that source is the only mutable
 * state shared between calls.
 */
#include "common/support/text.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace zem {
namespace {

// U+FFFD in UTF-8. It takes three bytes, so replacing a single bad byte makes the text longer.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid; then
// `*bad` holds the length of the maximal invalid subpart (at least 1).
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t* bad) noexcept {
  // char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the second byte only; later ones take 0x80 to 0xBF. The narrowed bounds refuse
  // overlong forms (E0 below A0, F0 below 90) and values above U+10FFFF (F4 above 8F).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  // `k` counts the bytes accepted so far, the lead included. For E2 82 41 it stops at 2, so those
  // two bytes are one bad part and 41 is read afresh. For ED A0 80 it stops at 1, and A0 and 80
  // then count as bad parts of their own.
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // The text ends inside the sequence; what is there becomes the bad part.
    if (i + k >= s.size()) break;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // Only a loop that accepted every continuation byte ends at need + 1, which is also the full
  // length: E2 82 AC has need 2 and returns 3.
  if (k == need + 1) return k;
  *bad = k;
  return 0;
}

// `Out` needs only an append() that takes a string_view. The loop always ends, because a bad part
// is at least one byte long.
template <typename Out>
void decode_into(std::string_view bytes, Out& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence_length(bytes, i, &bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // One replacement for each bad part, not for each byte: the cut-off pair E2 82 gives a
      // single U+FFFD.
      out.append(kReplacement);
      i += bad;
    }
  }
}

// Start of the sequence that ends just before `end`: at most three
// continuation bytes back, never before `floor`.
std::size_t previous_start(std::string_view s, std::size_t floor, std::size_t end) noexcept {
  // Needs end > floor. The result is only a candidate: with stray continuation bytes the sequence
  // found there may not reach `end`, which the caller has to check.
  std::size_t i = end - 1;
  while (i > floor && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII fast path, eight bytes at a time would be faster still; git
    // output is small next to the cost of starting git.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = valid_sequence_length(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `i` must be the start of a complete, valid sequence: neither the continuation bytes nor the end
// of the text are checked. That is also why comparing the lead byte with 0xE0 and 0xF0 is enough
// to tell the length.
char32_t code_point_at(std::string_view valid_utf8, std::size_t i, std::size_t* length) noexcept {
  const auto b = [&](std::size_t k) {
    // By way of unsigned char, since a negative char would widen to a huge char32_t.
    return static_cast<char32_t>(static_cast<unsigned char>(valid_utf8[k]));
  };
  const char32_t b0 = b(i);
  if (b0 < 0x80) {
    *length = 1;
    return b0;
  }
  if (b0 < 0xE0) {
    *length = 2;
    // For C3 A9: (0x03 << 6) | 0x29 = 0xE9.
    return ((b0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (b0 < 0xF0) {
    *length = 3;
    return ((b0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  *length = 4;
  return ((b0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
}

// `c` must be a Unicode scalar value for the output to be valid UTF-8; surrogates are not filtered
// out. 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A starting guess, not a limit: a text of mostly bad bytes can triple in size, and the string
  // then grows.
  out.reserve(bytes.size() + bytes.size() / 2);
  decode_into(bytes, out);
  return out;
}

// Valid text keeps its buffer and is moved through without a copy; only text that needs repair is
// built anew.
std::string decode_utf8_lossy(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return decode_utf8_lossy(std::string_view(bytes));
}

bool is_unicode_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic spaces; U+200B, the zero width space, lies just
      // outside and is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result points into `text` and lives no longer than its characters.
std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  // Stops at anything that is not a complete, valid sequence, so invalid
  // input is never read past its end.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad = 0;
    if (valid_sequence_length(text, begin, &bad) == 0) break;
    std::size_t len = 0;
    if (!is_unicode_white_space(code_point_at(text, begin, &len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  // `begin` is the floor, so the two scans cannot cross; text that is all white space is used up
  // by the first and gives an empty view.
  while (end > begin) {
    const std::size_t start = previous_start(text, begin, end);
    std::size_t bad = 0;
    // The sequence must end exactly at `end`. For "a" followed by a stray 80, `start` falls on the
    // "a", whose length 1 is not 2, and trimming stops.
    if (valid_sequence_length(text, start, &bad) != end - start) break;
    std::size_t len = 0;
    if (!is_unicode_white_space(code_point_at(text, start, &len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

// quote_escaped() and quote_bytes(): bytes that are not UTF-8 are written
// as \xNN when `every_invalid_byte`, else only those a terminal would take
// for C1 controls.
std::string quoted(std::string_view text, bool every_invalid_byte) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto code_point = [&out](unsigned value) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", value);
    out += buf;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x80) {
      std::size_t bad = 0;
      const std::size_t n = valid_sequence_length(text, i, &bad);
      if (n == 2 && u == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        // U+0080 to U+009F, the C1 controls (U+009B is a one-character CSI).
        code_point(static_cast<unsigned char>(text[i + 1]));
        i += n;
        continue;
      }
      if (n != 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
      // Not UTF-8: a terminal that reads 8-bit text takes a byte from 0x80
      // to 0x9F for a C1 control.
      for (const std::size_t end = i + bad; i < end; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Byte E9 outside a valid sequence is kept by quote_escaped() and becomes \xE9 in
        // quote_bytes(); byte 9B becomes \x9B in both.
        if (every_invalid_byte || b <= 0x9F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(b));
          out += buf;
        } else {
          out.push_back(text[i]);
        }
      }
      // `i` already stands past the bad part; falling through to the ++i below would skip a byte.
      continue;
    }
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          code_point(u);
        } else {
          out.push_back(ch);
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Invalid bytes from 0xA0 up pass through, so the result is UTF-8 only when `text` is.
std::string quote_escaped(std::string_view text) { return quoted(text, false); }

// The result is valid UTF-8 for any input. Since a backslash in the input is doubled, an escaped
// byte cannot be confused with text that spells out \xE9.
std::string quote_bytes(std::string_view bytes) { return quoted(bytes, true); }

namespace {

// constinit rules out run-time initialization, so the pointer is usable even from initializers of
// other static objects. Being atomic, it can be replaced while other threads read it.
constinit std::atomic<SystemErrorTextSource> system_error_text_source{nullptr};

}  // namespace

// Returns the former source, so a caller can put it back; null restores the category's own
// messages.
SystemErrorTextSource set_system_error_text_source(SystemErrorTextSource source) noexcept {
  return system_error_text_source.exchange(source);
}

// A category's messages are not always UTF-8 (the standard library's system
// category reads Windows texts in the ANSI code page); they end up in
// settings.json, which must stay valid UTF-8.
std::string io_error_display_text(const std::error_code& ec) {
  // Loaded once, so the pointer tested is the pointer called even if another thread swaps it in
  // between.
  if (const SystemErrorTextSource source = system_error_text_source.load(); source != nullptr) {
    // A source may decline a code by returning nullopt, which leads to the category's message
    // below.
    if (std::optional<std::string> text = source(ec)) return decode_utf8_lossy(std::move(*text));
  }
  return decode_utf8_lossy(ec.message());
}

std::string_view io_error_kind(const std::error_code& ec) noexcept {
  // By the portable condition, so that the same failure has the same kind
  // on every system (ENOENT and ERROR_PATH_NOT_FOUND are both "NotFound").
  const std::error_condition condition = ec.default_error_condition();
  // A code with no portable counterpart keeps its own category, and its number would be misread as
  // an errc in the switch.
  if (condition.category() != std::generic_category()) return "Other";
  switch (static_cast<std::errc>(condition.value())) {
    case std::errc::no_such_file_or_directory:
    case std::errc::no_such_device:
    case std::errc::no_such_device_or_address:
      return "NotFound";
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
      return "PermissionDenied";
    case std::errc::file_exists:
      return "AlreadyExists";
    case std::errc::invalid_argument:
      return "InvalidInput";
    case std::errc::filename_too_long:
      return "InvalidFilename";
    case std::errc::not_a_directory:
      return "NotADirectory";
    case std::errc::is_a_directory:
      return "IsADirectory";
    case std::errc::directory_not_empty:
      return "DirectoryNotEmpty";
    case std::errc::read_only_file_system:
      return "ReadOnlyFilesystem";
    case std::errc::no_space_on_device:
      return "StorageFull";
    case std::errc::device_or_resource_busy:
    case std::errc::text_file_busy:
      return "ResourceBusy";
    case std::errc::timed_out:
      return "TimedOut";
    case std::errc::interrupted:
      return "Interrupted";
    case std::errc::resource_unavailable_try_again:
      return "WouldBlock";
    case std::errc::broken_pipe:
      return "BrokenPipe";
    case std::errc::not_enough_memory:
      return "OutOfMemory";
    case std::errc::too_many_symbolic_link_levels:
      return "FilesystemLoop";
    case std::errc::cross_device_link:
      return "CrossesDevices";
    case std::errc::function_not_supported:
    case std::errc::not_supported:
      return "Unsupported";
    default:
      return "Other";
  }
}

// The code is the system's raw number while the kind is portable. On Linux with no source set,
// ENOENT gives: Os { code: 2, kind: "NotFound", message: "No such file or directory" }.
std::string io_error_debug_text(const std::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) +
         ", kind: " + quote_escaped(io_error_kind(ec)) +
         ", message: " + quote_escaped(io_error_display_text(ec)) + " }";
}

// Five items with `shown` 2 give "a, b and 3 more"; an empty list gives an empty string.
std::string list_of_first(const std::vector<std::string>& items, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  // The comparison also keeps the unsigned subtraction from wrapping when there are fewer items
  // than `shown`.
  if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
  return out;
}

// The views point into `text`. A line end closes a line rather than opening one: "a\r\nb\n" gives
// "a" and "b", "\n\n" gives two empty lines, and empty text gives none.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    // Steps over the second half of a CR LF pair, which would otherwise add an empty line; a lone
    // CR ends a line by itself.
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    // After a last line without a line end this is text.size() + 1, which ends the loop.
    begin = end + 1;
  }
  return lines;
}

}  // namespace zem
