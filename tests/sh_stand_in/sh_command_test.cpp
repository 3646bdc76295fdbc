/*
 * Checks the splitting, parsing and quoting of command lines as plain string functions, without
 * starting a process. Tables pair each input with the expected words or with part of the expected
 * message, and failures print the input to identify the row. Splitting is also checked against
 * msys2_quote, which must be undone exactly. Where a result is opened, an ASSERT on has_value
 * comes first, so a wrong outcome ends the test before value() or error() is read.
 */
#include "sh_stand_in/sh_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sh_stand_in/msys2_quote.h"

namespace zem::testing::sh {
namespace {

using Words = std::vector<std::string>;

// The raw strings show the backslashes exactly as they stand on the command line: C:\\Users inside
// double quotes must come out as C:\Users, while a\\b outside them keeps both.
TEST(ShCommandLine, SplitsTheWayTheMsys2RuntimeReadsGitsQuoting) {
  const struct {
    std::string line;
    Words words;
  } cases[] = {
      // What git starts for a clone or fetch of a local path.
      {R"(sh -c "git-upload-pack 'C:\\Users\\me\\r.git'")",
       {"sh", "-c", R"(git-upload-pack 'C:\Users\me\r.git')"}},
      {R"(sh -c "git-receive-pack \"$@\"" git-receive-pack "C:\\a b")",
       {"sh", "-c", R"(git-receive-pack "$@")", "git-receive-pack", R"(C:\a b)"}},
      {"sh \t -c   x  ", {"sh", "-c", "x"}},
      {R"(sh "")", {"sh", ""}},
      {R"(a"b c"d)", {"ab cd"}},
      // Inside quotes only \\ and \" are escapes; other backslashes stay.
      {R"("C:\dir\x" "a\\\"b")", {R"(C:\dir\x)", R"(a\"b)"}},
      // Outside quotes every backslash stays.
      {R"(a\\b \\server\share)", {R"(a\\b)", R"(\\server\share)"}},
      {R"(sh "unterminated x)", {"sh", "unterminated x"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_msys2_command_line(c.line), c.words) << c.line;
  }
}

// The words cover both branches of msys2_quote: plain is passed through, while the empty word must
// gain quotes or it would disappear. The word \" has both of its characters escaped and must
// shrink back to two.
TEST(ShCommandLine, ReadsBackEveryWordAsGitQuotedIt) {
  const Words words = {"sh",
                       "",
                       "plain",
                       "a b",
                       R"(C:\x\)",
                       R"(\\server\share)",
                       R"(quote"inside)",
                       R"(\")",
                       "'single'",
                       "tab\tx",
                       "\"$@\"",
                       "{~?*}",
                       "ünicöde"};
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + msys2_quote(word);
  EXPECT_EQ(split_msys2_command_line(line), words) << line;
}

// Parts that touch form one word: 'b c'"d e"f is read as b cd ef. Inside double quotes the
// backslash goes before ", \, $ and `, but stays before q.
TEST(ShCommand, ReadsOneSimpleCommand) {
  const struct {
    std::string script;
    Words positional;
    Words words;
  } cases[] = {
      {R"(git-upload-pack 'C:\Users\me\r.git')", {}, {"git-upload-pack", R"(C:\Users\me\r.git)"}},
      {R"(git-receive-pack "$@")", {"x", "y z"}, {"git-receive-pack", "x", "y z"}},
      {R"(git-receive-pack "$@")", {}, {"git-receive-pack"}},
      {R"("$@" tail)", {"cmd", ""}, {"cmd", "", "tail"}},
      {R"(a 'b c'"d e"f)", {}, {"a", "b cd ef"}},
      {"a '' \"\"", {}, {"a", "", ""}},
      {R"(a "x\"y\\z\$w\q\`")", {}, {"a", R"(x"y\z$w\q`)"}},
      {R"(a b\ c \'d)", {}, {"a", "b c", "'d"}},
      {"  a \t b  ", {}, {"a", "b"}},
      {"a 'it''s' \"don't\"", {}, {"a", "its", "don't"}},
      {"a \\\nb", {}, {"a", "b"}},
      {"git -c a=b 'if' x#y x~y", {}, {"git", "-c", "a=b", "if", "x#y", "x~y"}},
      {"'if' then", {}, {"if", "then"}},
      {"x\\", {}, {"x\\"}},
  };
  for (const auto& c : cases) {
    const auto words = parse_simple_command(c.script, c.positional);
    // The message calls error(), but it is evaluated only when the assertion fails, when there is
    // an error to read.
    ASSERT_TRUE(words.has_value()) << c.script << ": " << words.error();
    EXPECT_EQ(words.value(), c.words) << c.script;
  }
}

// Each reason names the first thing refused from the left: 2>&1 stops at >, because 2 is an
// ordinary character, and { a; } stops at { before the semicolon is seen.
TEST(ShCommand, RefusesAnythingButOneSimpleCommand) {
  const struct {
    std::string script;
    std::string reason;
  } cases[] = {
      {"a | b", "'|'"},
      {"a; b", "';'"},
      {"a && b", "'&'"},
      {"a &", "'&'"},
      {"a > f", "'>'"},
      {"a 2>&1", "'>'"},
      {"a < f", "'<'"},
      {"(a)", "'('"},
      {"a $HOME", "'$'"},
      {"a ${x}", "'$'"},
      {"a \"$HOME\"", "'$' inside"},
      {"a \"$@\"x", "'$' inside"},
      {"a \"$@$@\"", "'$' inside"},
      {"a `b`", "'`'"},
      {"a \"`b`\"", "'`' inside"},
      {"a *.txt", "'*'"},
      {"a ?", "'?'"},
      {"a [x]", "'['"},
      {"a # c", "'#'"},
      {"~/a", "'~'"},
      {"{ a; }", "'{'"},
      {"! a", "'!'"},
      {"a\nb", "line break"},
      {"X=1 a", "assignment"},
      {"if a", "reserved word 'if'"},
      {"while a", "reserved word 'while'"},
      {"", "empty command"},
      {"   ", "empty command"},
      {"\"$@\"", "empty command"},
      {"a 'open", "unterminated '...'"},
      {"a \"open", "unterminated \"...\""},
  };
  for (const auto& c : cases) {
    // The empty parameter list is what turns the row with "$@" alone into an empty command.
    const auto words = parse_simple_command(c.script, {});
    ASSERT_FALSE(words.has_value()) << c.script;
    // Searching with the prefix ties the reason to the start of the complaint, so a match in the
    // quoted script cannot satisfy it by itself.
    EXPECT_NE(words.error().find("unsupported " + c.reason), std::string::npos)
        << c.script << ": " << words.error();
    EXPECT_NE(words.error().find(c.script), std::string::npos) << words.error();
  }
}

TEST(ShCommand, TakesOnlyDashCWithNameAndArguments) {
  const auto run = command_to_run({"sh", "-c", "a \"$@\"", "name", "x", "y"});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run.value(), (Words{"a", "x", "y"}));

  // With a NAME but no ARG, "$@" adds no word at all, not an empty one.
  const auto name_only = command_to_run({"sh", "-c", "a \"$@\"", "name"});
  ASSERT_TRUE(name_only.has_value()) << name_only.error();
  EXPECT_EQ(name_only.value(), Words{"a"});

  // These are too short, lack -c, or have it in the wrong place: sh -e -c a is long enough, but
  // its second word is -e.
  for (const Words& argv : {Words{"sh"}, Words{"sh", "-c"}, Words{"sh", "script.sh"},
                            Words{"sh", "-e", "-c", "a"}, Words{"sh", "-s", "a", "b"}}) {
    const auto refused = command_to_run(argv);
    ASSERT_FALSE(refused.has_value()) << argv.size();
    EXPECT_NE(refused.error().find("sh -c COMMAND"), std::string::npos) << refused.error();
  }
  // A well-formed call still fails when its script is refused, and the parser's message must come
  // through.
  const auto bad_script = command_to_run({"sh", "-c", "a | b"});
  ASSERT_FALSE(bad_script.has_value());
  EXPECT_NE(bad_script.error().find("'|'"), std::string::npos) << bad_script.error();
}

TEST(ShCommand, QuotesEachWordForTheMicrosoftCRuntime) {
  const struct {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"tab\tx", "\"tab\tx\""},
      // Backslashes count only before a quote, also the closing one.
      {R"(C:\x\)", R"(C:\x\)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {"'x'", "'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_ms_crt(c.word), c.quoted) << c.word;
  // The empty last word must show up as "", or the program would receive one argument fewer.
  EXPECT_EQ(ms_crt_command_line({"git-upload-pack", R"(C:\my repo\r.git)", ""}),
            R"(git-upload-pack "C:\my repo\r.git" "")");
}

}  // namespace
}  // namespace zem::testing::sh
