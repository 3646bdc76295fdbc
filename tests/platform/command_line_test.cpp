// The Windows command-line quoting, checked on every system against the C
// runtime's parsing rules.
#include "common/platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem::platform {
namespace {

// The C runtime's split of a command line after the program name: blanks
// separate arguments outside quotes; 2n backslashes before a quote give n
// and the quote opens or closes; 2n+1 give n and a literal quote; other
// backslashes are literal.
std::vector<std::u16string> parse_arguments(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i == line.size()) return args;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == u'"') {
        arg.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(u'"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, u'\\');
        if (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
          arg.push_back(line[i]);
          ++i;
        }
      }
    }
    args.push_back(arg);
  }
}

TEST(CommandLine, QuotesOnlyWhereNeeded) {
  struct Case {
    std::u16string arg;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"plain", u"plain"},
      {u"", u"\"\""},
      {u"two words", u"\"two words\""},
      {u"tab\there", u"\"tab\there\""},
      {u"q\"uote", u"\"q\\\"uote\""},
      {u"back\\slash", u"back\\slash"},
      {u"trail\\", u"trail\\"},
      {u"trail space\\", u"\"trail space\\\\\""},
      {u"\\\\\"x", u"\"\\\\\\\\\\\"x\""},
      {u"*", u"*"},
  };
  for (const Case& c : cases) {
    std::u16string line;
    append_command_line_argument(line, c.arg);
    EXPECT_EQ(line, c.expected);
  }
  std::u16string line = u"\"C:\\git.exe\"";
  append_command_line_argument(line, u"a");
  EXPECT_EQ(line, u"\"C:\\git.exe\" a");
}

TEST(CommandLine, TheRuntimeGivesEveryArgumentBackUnchanged) {
  const std::vector<std::u16string> args = {
      u"plain",
      u"",
      u"two words",
      u"tab\there",
      u"q\"uote",
      u"\"",
      u"back\\slash",
      u"trail\\",
      u"trail space\\",
      u"\\\\\"x",
      u"\u00FC\u20AC",
      u"*",
      u"a\\\\b c",
      u"\"\"",
      u"\\",
      u"\\\"",
      u" ",
      u"new\nline",
      u"v\vtab",
      u"x\\\\",
  };
  std::u16string line;
  for (const std::u16string& arg : args) append_command_line_argument(line, arg);
  EXPECT_EQ(parse_arguments(line), args);
}

}  // namespace
}  // namespace zem::platform
