// Unicode text helpers shared by the sync engine, the settings store and the
// test fixtures. All texts are UTF-8 in std::string.
#ifndef ZEM_SUPPORT_TEXT_H_
#define ZEM_SUPPORT_TEXT_H_

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zem {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by
// U+FFFD (the WHATWG / Unicode "best practice" rule), so the result is
// always valid UTF-8. Valid input is returned unchanged.
std::string decode_utf8_lossy(std::string_view bytes);
// Same, moving the input when it is already valid (no copy).
std::string decode_utf8_lossy(std::string&& bytes);

bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 form of a code point up to U+10FFFF: the project's one
// UTF-8 encoder. A surrogate gets the three-byte form that UTF-8 itself
// forbids (the settings reader keeps a lone surrogate escape that way).
void append_utf8(std::string& out, char32_t c);

// The code point of the valid UTF-8 sequence that starts at `i`, and its
// length in `*length`. The sequence must be valid (checked by the caller).
char32_t code_point_at(std::string_view valid_utf8, std::size_t i, std::size_t* length) noexcept;

// True for every code point with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// Removes White_Space characters at both ends of UTF-8 text; trimming stops
// at an invalid sequence.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// The text in double quotes with each '"' and '\' preceded by a backslash,
// LF, CR and TAB written as \n, \r, \t, other control characters (C0 below
// U+0020, U+007F, and C1 from U+0080 to U+009F) as \u{XX}, so that no text
// can drive the terminal that shows it. A byte from 0x80 to 0x9F that is not
// part of a valid UTF-8 sequence (a C1 control to a terminal that reads 8-bit
// text) is written as \xNN. Other non-ASCII text stays as it is.
std::string quote_escaped(std::string_view text);

// Bytes that may not be UTF-8, quoted as quote_escaped() does, with each
// byte that is not part of a valid sequence written as \xNN.
std::string quote_bytes(std::string_view bytes);

// What kind of failure an I/O error is, by its portable condition:
// "NotFound", "PermissionDenied", "AlreadyExists", ... and "Other" for the
// rest.
std::string_view io_error_kind(const std::error_code& ec) noexcept;
// Debug form of an I/O error: Os { code: 2, kind: "NotFound", message: "No such file or directory"
// }
std::string io_error_debug_text(const std::error_code& ec);
// Display form of an I/O error: the system's message for its code (the
// system error text source's, where it renders the code), always valid
// UTF-8.
std::string io_error_display_text(const std::error_code& ec);

// Where the platform layer renders some error codes itself rather than
// through their category's message(): the text for such a code, nullopt for
// any other. The platform layer sets it as the program starts (Windows:
// every Windows error code, whatever its category, from the system's UTF-16
// text); without it, every code gives its category's message(). Returns the
// source it replaces.
using SystemErrorTextSource = std::optional<std::string> (*)(const std::error_code& ec);
SystemErrorTextSource set_system_error_text_source(SystemErrorTextSource source) noexcept;

// The lines of a text, ended by LF, CR LF or a bare CR; a final line
// ending gives no empty line.
std::vector<std::string_view> text_lines(std::string_view text);

// The first `shown` items joined by ", ", and " and N more" for the rest:
// "a.txt, b.txt, c.txt and 2 more".
std::string list_of_first(const std::vector<std::string>& items, std::size_t shown);

}  // namespace zem

#endif  // ZEM_SUPPORT_TEXT_H_
