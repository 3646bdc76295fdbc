// UTF-16 text (the form Windows gives names, values and paths in) and UTF-8.
// Pure text code, built and tested on every system.
#ifndef ZEM_SUPPORT_UTF16_H_
#define ZEM_SUPPORT_UTF16_H_

#include <optional>
#include <string>
#include <string_view>

namespace zem {

// UTF-16 as UTF-8, each unpaired surrogate replaced by U+FFFD; `*exact`
// (when given) tells whether there was none.
std::string utf16_to_utf8(std::u16string_view text, bool* exact = nullptr);

// UTF-8 as UTF-16; invalid UTF-8 becomes U+FFFD first.
std::u16string utf8_to_utf16(std::string_view text);

// For text that must arrive unchanged (names, values, arguments): nullopt
// for invalid UTF-8 rather than silently different text.
std::optional<std::u16string> utf8_to_utf16_exact(std::string_view text);

// The UTF-16 text quoted as quote_escaped() does, with each unpaired
// surrogate written as \u{d800}.
std::string quote_utf16(std::u16string_view text);

}  // namespace zem

#endif  // ZEM_SUPPORT_UTF16_H_
