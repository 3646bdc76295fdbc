/*
 * Pins the conversions between UTF-16 and UTF-8 and the quoting of UTF-16. The lossy conversions
 * put U+FFFD for what cannot be converted; towards UTF-8 a flag tells of the loss, and towards
 * UTF-16 a separate exact function returns no value instead. Quoting keeps an unpaired surrogate
 * visible as an escape.
 */
#include "common/support/utf16.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/support/text.h"

namespace zem {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf16ToUtf8, ReplacesEachUnpairedSurrogateAndTellsWhetherThereWasOne) {
  struct Case {
    const char* name;
    std::u16string input;
    std::string expected;
    bool exact;
  };
  const Case cases[] = {
      {"empty", u"", "", true},
      {"ASCII", u"git", "git", true},
      {"two and three bytes", u"\u00FC\u20AC", "\xC3\xBC\xE2\x82\xAC", true},
      {"a proper surrogate pair is one character",
       {0xD83D, 0xDE00, u'x'},
       "\xF0\x9F\x98\x80x",
       true},
      {"highest pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF", true},
      {"path with unpaired surrogates",
       {u'd', u'i', u'r', u'\\', u'a', 0xD800, u'b', 0xDC00},
       "dir\\a" + kR + "b" + kR,
       false},
      {"high surrogate at the end", {u'a', 0xD83D}, "a" + kR, false},
      {"low before high", {0xDE00, 0xD83D}, kR + kR, false},
      {"two high surrogates then a low", {0xD800, 0xD83D, 0xDE00}, kR + "\xF0\x9F\x98\x80", false},
      {"NUL is a character", std::u16string(1, u'\0'), std::string(1, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite, so a call that does not set the flag fails.
    bool exact = !c.exact;
    EXPECT_EQ(utf16_to_utf8(c.input, &exact), c.expected);
    EXPECT_EQ(exact, c.exact);
    EXPECT_EQ(utf16_to_utf8(c.input), c.expected);
    EXPECT_TRUE(is_valid_utf8(c.expected));
  }
}

TEST(Utf8ToUtf16, ConvertsValidTextAndReplacesInvalidBytes) {
  EXPECT_EQ(utf8_to_utf16("\xC3\xBC\xF0\x9F\x98\x80"), (std::u16string{0xFC, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf8_to_utf16("a\xFF"
                          "b\xE2\x82"),
            (std::u16string{u'a', 0xFFFD, u'b', 0xFFFD}));
  EXPECT_EQ(utf8_to_utf16(""), u"");
  // 0x10FFFF less 0x10000 is 0xFFFFF; its two halves of ten bits, 3FF each, give D800 + 3FF and
  // DC00 + 3FF.
  EXPECT_EQ(utf8_to_utf16("\xF4\x8F\xBF\xBF"), (std::u16string{0xDBFF, 0xDFFF}));
  // Surrogates encoded in UTF-8 are invalid UTF-8, not surrogates.
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));

  EXPECT_EQ(utf8_to_utf16_exact("x\xE2\x82\xAC"), std::optional<std::u16string>(u"x\u20AC"));
  EXPECT_EQ(utf8_to_utf16_exact("x\xFF"), std::nullopt);
  EXPECT_EQ(utf8_to_utf16_exact("\xE2\x82"), std::nullopt);
}

TEST(Utf16, ValidTextRoundTrips) {
  // U+FFFD in the text is a real character here, so its round trip is exact.
  for (const std::string text : {"", "plain", "h\xC3\xB6me \xE2\x82\xAC \xF0\x9D\x84\x9E",
                                 "\xEF\xBF\xBD", "\x7F\xC2\x80\xEF\xBF\xBF\xF0\x90\x80\x80"}) {
    SCOPED_TRACE(text);
    bool exact = false;
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text), &exact), text);
    EXPECT_TRUE(exact);
  }
}

TEST(QuoteUtf16, WritesUnpairedSurrogatesAsEscapes) {
  // D800 is followed by a quote and DE00 has no high surrogate before it, so neither pairs up.
  EXPECT_EQ(quote_utf16(std::u16string{u'a', 0xD800, u'"', 0xDE00, u'\n', 0xD83D}),
            "\"a\\u{d800}\\\"\\u{de00}\\n\\u{d83d}\"");
  EXPECT_EQ(quote_utf16(std::u16string{0xD83D, 0xDE00, u'x'}), "\"\xF0\x9F\x98\x80x\"");
  EXPECT_EQ(quote_utf16(u""), "\"\"");
  // Proper text is quoted exactly as quote_escaped() quotes its UTF-8.
  const std::string text = "C:\\Users\\m\xC3\xA9\t\x01";
  EXPECT_EQ(quote_utf16(utf8_to_utf16(text)), quote_escaped(text));
}

}  // namespace
}  // namespace zem
