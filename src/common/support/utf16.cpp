/*
 * Converts text between UTF-16 and UTF-8, and renders UTF-16 as a quoted, escaped string. Both
 * functions that read UTF-16 share one walker, which joins surrogate pairs and leaves each caller
 * to decide what an unpaired one becomes. In the other direction, invalid UTF-8 is replaced or
 * rejected before decoding, because code_point_at() needs valid sequences.
 */
#include "common/support/utf16.h"

#include <cstdio>

#include "common/support/text.h"

namespace zem {
namespace {

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Walks UTF-16 text: calls on_char for each code point and on_lone for each
// unpaired surrogate.
template <typename OnChar, typename OnLone>
void walk_utf16(std::u16string_view s, OnChar on_char, OnLone on_lone) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t u = s[i];
    if (is_high_surrogate(u) && i + 1 < s.size()) {
      const char32_t next = s[i + 1];
      if (is_low_surrogate(next)) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        on_char(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    if (is_high_surrogate(u) || is_low_surrogate(u)) {
      on_lone(u);
    } else {
      on_char(u);
    }
  }
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text, bool* exact) {
  std::string out;
  out.reserve(text.size());
  bool clean = true;
  walk_utf16(
      text, [&](char32_t c) { append_utf8(out, c); },
      [&](char32_t) {
        append_utf8(out, 0xFFFD);
        // Cleared only here, so a U+FFFD already present in the input still counts as exact.
        clean = false;
      });
  if (exact != nullptr) *exact = clean;
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  const std::string valid = decode_utf8_lossy(text);
  std::u16string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    std::size_t length = 0;
    char32_t c = code_point_at(valid, i, &length);
    i += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      // After the subtraction c fits in 20 bits, so both halves stay in their surrogate ranges:
      // U+1F600 leaves 0xF600, giving D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::optional<std::u16string> utf8_to_utf16_exact(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return utf8_to_utf16(text);
}

std::string quote_utf16(std::u16string_view text) {
  std::string out = "\"";
  std::string run;
  // Runs of proper text are quoted by quote_escaped(), without its quotes.
  const auto flush = [&] {
    if (run.empty()) return;
    const std::string q = quote_escaped(run);
    out.append(q, 1, q.size() - 2);
    run.clear();
  };
  walk_utf16(
      text, [&](char32_t c) { append_utf8(run, c); },
      [&](char32_t u) {
        // The pending run must go out first, or the escape would land ahead of text that precedes
        // it.
        flush();
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
        out += buf;
      });
  // Writes the text after the last unpaired surrogate.
  flush();
  out.push_back('"');
  return out;
}

}  // namespace zem
