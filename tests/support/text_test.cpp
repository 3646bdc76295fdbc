/*
 * Pins the text helpers to exact bytes: UTF-8 decoding and encoding, trimming, quoting, error
 * texts, and listing and splitting. Most tests walk a table, with a trace that tells which row
 * failed. The helpers also check each other: append_utf8() builds the input of the trim test, and
 * is_valid_utf8() judges decoded and quoted results. One test replaces the source of system error
 * text that the other error tests share, so it has to put the previous one back.
 */
#include "common/support/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/os_testing.h"

namespace zem {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// Every code point with the White_Space property.
const std::set<char32_t> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// A sequence that starts well and is cut short counts as one error: E2 82 before "A" gives one
// U+FFFD. A second byte that its lead does not allow ends the error at once: E0 needs A0 to BF
// next, so E0 80 80 gives three, one for the lead and one for each stray byte.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpartByOneReplacementCharacter) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Some literals are split because a \x escape takes in every hex digit after it, and the letter
  // b is one. Input with a NUL needs an explicit length, or it would end there.
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII with line end", "git version 2.39.5\n", "git version 2.39.5\n"},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"range boundaries",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
       "\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80"
       "\xF4\x8F\xBF\xBF"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + kR + kR + "b"},
      {"truncated two-byte at the end", "ab\xC3", "ab" + kR},
      {"truncated three-byte at the end", "ab\xE2\x82", "ab" + kR},
      {"truncated four-byte at the end", "ab\xF0\x9D\x84", "ab" + kR},
      {"truncated three-byte before ASCII",
       "\xE2\x82"
       "A",
       kR + "A"},
      {"truncated four-byte before ASCII",
       "\xF0\x9D"
       "A",
       kR + "A"},
      {"truncated before a full sequence", "\xE2\x82\xE2\x82\xAC", kR + "\xE2\x82\xAC"},
      {"truncated four-byte before a lead", "\xF0\x9D\x84\xC3\xA9", kR + "\xC3\xA9"},
      {"overlong C0 80", "\xC0\x80", repeat(kR, 2)},
      {"overlong C1 BF", "\xC1\xBF", repeat(kR, 2)},
      {"overlong three-byte", "\xE0\x80\x80", repeat(kR, 3)},
      {"overlong three-byte below U+0800", "\xE0\x9F\xBF", repeat(kR, 3)},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", repeat(kR, 4)},
      {"surrogate D800", "\xED\xA0\x80", repeat(kR, 3)},
      {"surrogate DFFF", "\xED\xBF\xBF", repeat(kR, 3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat(kR, 4)},
      {"F5 lead", "\xF5\x80\x80\x80", repeat(kR, 4)},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", repeat(kR, 5)},
      {"six-byte lead", "\xFC\x84\x80\x80\x80\x80", repeat(kR, 6)},
      {"FE and FF", "\xFE\xFF", repeat(kR, 2)},
      {"invalid inside text", "seed\xFF\r\n", "seed" + kR + "\r\n"},
      {"replacement character itself", kR, kR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_lossy(std::string_view(c.input)), c.expected);
    EXPECT_EQ(decode_utf8_lossy(std::string(c.input)), c.expected);
    // Decoding changes the text exactly when something in it is invalid, so the same two columns
    // also give the expected validity. A U+FFFD already in the input is valid.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    EXPECT_TRUE(is_valid_utf8(c.expected));
  }
}

// The rows lie on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000.
// D7FF and E000 enclose the surrogates, which have no valid encoding.
TEST(AppendUtf8, EncodesEachLengthUpToItsBoundaries) {
  struct Case {
    char32_t code_point;
    std::string expected;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xFC, "\xC3\xBC"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned long>(c.code_point));
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.expected);
    // Reads the bytes back: U+0800, for example, is E0 A0 80 and has to report a length of 3.
    std::size_t length = 0;
    EXPECT_EQ(code_point_at(c.expected, 0, &length), c.code_point);
    EXPECT_EQ(length, c.expected.size());
  }
}

TEST(IsUnicodeWhiteSpace, HoldsForExactlyTheWhiteSpaceCodePoints) {
  int mismatches = 0;
  // Covers the surrogates too. Ten mismatches end the loop, so a broken predicate cannot print
  // over a million failures.
  for (char32_t c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    if (is_unicode_white_space(c) != (kWhiteSpace.count(c) == 1)) {
      ++mismatches;
      ADD_FAILURE() << "code point U+" << std::hex << static_cast<unsigned long>(c);
    }
  }
}

TEST(TrimUnicodeWhiteSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  for (const char32_t c : kWhiteSpace) {
    const std::string ws = utf8_of(c);
    SCOPED_TRACE(static_cast<unsigned long>(c));
    EXPECT_EQ(trim_unicode_white_space(ws + "a" + ws + "b" + ws), "a" + ws + "b");
    EXPECT_EQ(trim_unicode_white_space(ws + ws + "x"), "x");
    EXPECT_EQ(trim_unicode_white_space("x" + ws + ws), "x");
    EXPECT_EQ(trim_unicode_white_space(ws), "");
  }
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Whole characters are removed: the mixed row loses U+3000 and U+00A0 in front and U+2028
  // behind. A character that is not white space ends the trim, so a leading NUL keeps the space
  // after it.
  const Case cases[] = {
      {"empty", "", ""},
      {"git's line", "main\n", "main"},
      {"inner line breaks stay", " \r\na\r\nb\n\n", "a\r\nb"},
      {"mixed ends", "\t\xE3\x80\x80 \xC2\xA0x\xE2\x80\xA8\x0B\x0C", "x"},
      {"zero width space is not white space",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B"},
      {"byte order mark is not white space", "\xEF\xBB\xBFx\xEF\xBB\xBF",
       "\xEF\xBB\xBFx\xEF\xBB\xBF"},
      {"Mongolian vowel separator is not white space", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"information separators are not white space", "\x1C\x1Fx\x1E", "\x1C\x1Fx\x1E"},
      {"NUL is not white space", std::string("\0 x", 3), std::string("\0 x", 3)},
      {"non-ASCII next to the ends", " \xC3\xA9x\xF0\x9D\x84\x9E ", "\xC3\xA9x\xF0\x9D\x84\x9E"},
      // Invalid input stops the trim and is never read past its end.
      {"truncated sequence at the end", " x\xF0\x80 ", "x\xF0\x80"},
      {"truncated sequence alone", "\xF0\x80", "\xF0\x80"},
      {"stray continuation bytes", "\x80\x80 x \x80", "\x80\x80 x \x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_white_space(c.input), c.expected);
  }
}

TEST(QuoteEscaped, QuotesAndEscapesBackslashQuoteAndControlCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"ZEM_HOME", "\"ZEM_HOME\""},
      {"C:\\Users\\me\\zem", "\"C:\\\\Users\\\\me\\\\zem\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\0\x01\x1F\x7F", 4), "\"\\u{0}\\u{1}\\u{1f}\\u{7f}\""},
      {"h\xC3\xB6me \xE2\x82\xAC", "\"h\xC3\xB6me \xE2\x82\xAC\""},
      {"'single' ~!", "\"'single' ~!\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quote_escaped(c.input), c.expected);
  }
}

TEST(QuoteBytes, EscapesEachByteThatIsNotPartOfValidUtf8) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", "\"\""},
      {"valid text is quoted as quote_escaped does", "say \"h\xC3\xA9\"\n",
       "\"say \\\"h\xC3\xA9\\\"\\n\""},
      {"an environment value", "a\xFF\"\xC3\xA9\xE2\x82\n\x1F",
       "\"a\\xFF\\\"\xC3\xA9\\xE2\\x82\\n\\u{1f}\""},
      {"truncated four-byte before a lead", "\xF0\x9D\x84\xC3\xA9", "\"\\xF0\\x9D\\x84\xC3\xA9\""},
      {"overlong and surrogate", "\xC0\x80\xED\xA0\x80", "\"\\xC0\\x80\\xED\\xA0\\x80\""},
      {"lone continuation at the end", "x\x80", "\"x\\x80\""},
      {"control bytes stay escaped as characters", std::string("\0\x7F", 2), "\"\\u{0}\\u{7f}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_bytes(c.input), c.expected);
    EXPECT_TRUE(is_valid_utf8(quote_bytes(c.input)));
  }
}

// U+0080 to U+009F are controls too (U+009B is a one-character CSI), and a
// terminal that reads 8-bit text takes the raw bytes 0x80 to 0x9F for them.
TEST(QuoteEscaped, EscapesC1ControlsAsCharactersAndAsBytes) {
  // escaped is the result for quote_escaped(), bytes the one for quote_bytes(). They differ for
  // invalid bytes outside 80 to 9F: a raw A0 stays in the first and becomes \xA0 in the second,
  // and of E2 9B the first escapes just 9B.
  struct Case {
    const char* name;
    std::string input;
    std::string escaped;
    std::string bytes;
  };
  const Case cases[] = {
      {"CSI as a character",
       "x\xC2\x9B"
       "31m",
       "\"x\\u{9b}31m\"", "\"x\\u{9b}31m\""},
      {"the first and the last C1 character", "\xC2\x80\xC2\x9F", "\"\\u{80}\\u{9f}\"",
       "\"\\u{80}\\u{9f}\""},
      {"NBSP and Latin-1 letters stay", "\xC2\xA0\xC2\xBF\xC3\x80", "\"\xC2\xA0\xC2\xBF\xC3\x80\"",
       "\"\xC2\xA0\xC2\xBF\xC3\x80\""},
      {"raw CSI byte",
       "x\x9B"
       "31m",
       "\"x\\x9B31m\"", "\"x\\x9B31m\""},
      {"raw bytes around the C1 range", "\x7F\x80\x9F\xA0\xFF", "\"\\u{7f}\\x80\\x9F\xA0\xFF\"",
       "\"\\u{7f}\\x80\\x9F\\xA0\\xFF\""},
      {"continuation bytes of valid text stay", "\xE2\x80\x9C\xE2\x80\xA6\xF0\x9F\x98\x80",
       "\"\xE2\x80\x9C\xE2\x80\xA6\xF0\x9F\x98\x80\"",
       "\"\xE2\x80\x9C\xE2\x80\xA6\xF0\x9F\x98\x80\""},
      {"a lead byte cut short before a C1 byte", "\xE2\x9B", "\"\xE2\\x9B\"", "\"\\xE2\\x9B\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_escaped(c.input), c.escaped);
    EXPECT_EQ(quote_bytes(c.input), c.bytes);
    // Beyond the exact results, neither may hold a C1 character: U+0080 to U+009F are encoded as
    // C2 and a byte up to 9F, while NBSP is C2 A0.
    for (const std::string& quoted : {quote_escaped(c.input), quote_bytes(c.input)}) {
      for (std::size_t i = 0; i < quoted.size(); ++i) {
        // Plain char may be signed, and a negative value would never equal 0xC2.
        const auto b = static_cast<unsigned char>(quoted[i]);
        const bool c1_char =
            b == 0xC2 && i + 1 < quoted.size() && static_cast<unsigned char>(quoted[i + 1]) <= 0x9F;
        EXPECT_FALSE(c1_char) << i;
      }
    }
  }
}

TEST(IoErrorText, DebugTextNamesCodeKindAndMessage) {
  // generic_category() takes errno values on Windows too, so ENOENT means the same on each
  // platform.
  const std::error_code ec(ENOENT, std::generic_category());
  EXPECT_EQ(io_error_display_text(ec), "No such file or directory");
  EXPECT_EQ(io_error_debug_text(ec), "Os { code: " + std::to_string(ENOENT) +
                                         ", kind: \"NotFound\", message: \"No such file or "
                                         "directory\" }");
}

TEST(IoErrorText, KindFollowsThePortableCondition) {
  struct Case {
    std::error_code error;
    const char* kind;
  };
  // Different codes can share a kind, as permission_denied and operation_not_permitted do. A
  // condition without a kind of its own, such as bad_file_descriptor, is Other.
  const Case cases[] = {
      {std::make_error_code(std::errc::no_such_file_or_directory), "NotFound"},
      {std::make_error_code(std::errc::permission_denied), "PermissionDenied"},
      {std::make_error_code(std::errc::operation_not_permitted), "PermissionDenied"},
      {std::make_error_code(std::errc::file_exists), "AlreadyExists"},
      {std::make_error_code(std::errc::invalid_argument), "InvalidInput"},
      {std::make_error_code(std::errc::filename_too_long), "InvalidFilename"},
      {std::make_error_code(std::errc::not_a_directory), "NotADirectory"},
      {std::make_error_code(std::errc::device_or_resource_busy), "ResourceBusy"},
      {std::make_error_code(std::errc::no_space_on_device), "StorageFull"},
      {std::make_error_code(std::errc::timed_out), "TimedOut"},
      {std::make_error_code(std::errc::bad_file_descriptor), "Other"},
      // A category without portable conditions.
      {std::error_code(5, std::future_category()), "Other"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // On Windows system_category() numbers are Win32 error codes, so an errno value need not mean
  // the same error there.
  if (!zem::testing::on_windows()) {
    // The system's own codes by the condition they map to (errno values).
    all.push_back({std::error_code(ENOENT, std::system_category()), "NotFound"});
    all.push_back({std::error_code(EACCES, std::system_category()), "PermissionDenied"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(io_error_kind(c.error), c.kind);
  }
}

// A category whose messages are in a legacy code page, as Windows gives them.
class Latin1Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "latin1"; }
  // Ignores the code. C9 and E8 are Latin-1 letters, but in UTF-8 they are lead bytes whose
  // continuation is missing here, so each becomes one U+FFFD.
  std::string message(int) const override {
    return "\xC9"
           "chec d'acc\xE8"
           "s";
  }
};

TEST(IoErrorText, MessagesThatAreNotUtf8BecomeValidText) {
  // An error_code keeps a pointer to its category, so the category has to outlive it.
  static const Latin1Category category;
  const std::error_code ec(5, category);
  EXPECT_EQ(io_error_display_text(ec),
            "\xEF\xBF\xBD"
            "chec d'acc\xEF\xBF\xBD"
            "s");
  EXPECT_TRUE(is_valid_utf8(io_error_debug_text(ec)));
}

// Renders the codes of one category, as the platform layer does with the
// system's.
std::optional<std::string> future_codes_text(const std::error_code& ec) {
  // An empty result declines the code, and its own message is used instead.
  if (ec.category() != std::future_category()) return std::nullopt;
  return std::string("own text \xFF");
}

TEST(IoErrorText, TheSystemErrorTextSourceRendersTheCodesItTakes) {
  // The source stays in force for later calls, so the one it replaces is kept for the end of the
  // test.
  const SystemErrorTextSource previous = set_system_error_text_source(&future_codes_text);
  const std::error_code taken(1, std::future_category());
  EXPECT_EQ(io_error_display_text(taken), "own text \xEF\xBF\xBD");
  EXPECT_NE(io_error_debug_text(taken).find("message: \"own text \xEF\xBF\xBD\""),
            std::string::npos)
      << io_error_debug_text(taken);
  const std::error_code other = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(io_error_display_text(other), decode_utf8_lossy(other.message()));
  // The setter returns the source it replaces, so this restores the previous one and proves that
  // ours was in use. A failed EXPECT does not leave the test, so the line is still reached.
  EXPECT_EQ(set_system_error_text_source(previous), &future_codes_text);
}

TEST(ListOfFirst, NamesTheFirstItemsAndCountsTheRest) {
  // The count appears just when items are left over: 3 items with a limit of 3 are listed in full,
  // 5 with a limit of 2 leave "and 3 more".
  const struct {
    std::vector<std::string> items;
    std::size_t shown;
    std::string expected;
  } cases[] = {
      {{}, 3, ""},
      {{"a"}, 3, "a"},
      {{"a", "b", "c"}, 3, "a, b, c"},
      {{"a", "b", "c", "d"}, 3, "a, b, c and 1 more"},
      {{"a", "b", "c", "d", "e"}, 2, "a, b and 3 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(list_of_first(c.items, c.shown), c.expected);
  }
}

TEST(TextLines, EachLineEndingEndsALine) {
  // An ending closes a line and does not open another, so "one\n" is one line and empty text has
  // none. CR LF counts once: in "one\n\r\n" the LF closes "one" and the pair closes one empty
  // line.
  const struct {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\rtwo", {"one", "two"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"one\n\r\n", {"one", ""}},
      {"\r\r", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote_bytes(c.text));
    EXPECT_EQ(text_lines(c.text), c.lines);
  }
}

}  // namespace
}  // namespace zem
