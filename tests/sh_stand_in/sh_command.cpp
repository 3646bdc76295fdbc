/*
 * Turns the command line a shell was started with into the words of one program to run, and those
 * words into a command line for that program. The incoming text is split into arguments,
 * command_to_run picks the script and its parameters out of them, and parse_simple_command reads
 * the script in one pass. A refusal travels back as the error text of the Result. Splitting and
 * the final quoting follow different backslash rules, so neither undoes the other.
 */
#include "sh_stand_in/sh_command.h"

#include <array>
#include <cstddef>

namespace zem::testing::sh {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Unquoted characters that would make the command more than one simple
// command with literal words; the second set only at the start of a word
// (a comment, a tilde expansion).
constexpr std::string_view kRefusedUnquoted = "|&;<>()$`*?[{}!\n\r";
constexpr std::string_view kRefusedAtWordStart = "#~";

constexpr std::array<std::string_view, 17> kReservedWords = {
    "if",    "then",  "else", "elif", "fi",       "do",     "done", "case", "esac",
    "while", "until", "for",  "in",   "function", "select", "time", "[["};

// Line breaks get a name, because printed raw they would break up the message.
std::string describe(char c) {
  if (c == '\n') return "line break";
  if (c == '\r') return "carriage return";
  return std::string("'") + c + "'";
}

}  // namespace

std::vector<std::string> split_msys2_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && is_blank(line[i])) ++i;
    if (i == n) break;
    std::string word;
    // Only a blank outside quotes ends the word, so adjoining parts merge: a"b c"d gives ab cd. A
    // lone "" still reaches push_back and gives an empty word.
    while (i < n && !is_blank(line[i])) {
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      ++i;  // the opening quote
      while (i < n && line[i] != '"') {
        // Stepping over the backslash here makes the next line append the escaped character
        // without testing it as a closing quote. In "C:\dir" the backslash is followed by d, so it
        // is kept.
        if (line[i] == '\\' && i + 1 < n && (line[i + 1] == '\\' || line[i + 1] == '"')) ++i;
        word += line[i++];
      }
      if (i < n) ++i;  // the closing quote; a missing one ends the line
    }
    words.push_back(std::move(word));
  }
  return words;
}

Result<std::vector<std::string>, std::string> parse_simple_command(
    std::string_view script, const std::vector<std::string>& positional) {
  using Words = std::vector<std::string>;
  const auto refuse = [&](const std::string& what) -> Result<Words, std::string> {
    return Err{"unsupported " + what + " in command: " + std::string(script)};
  };
  Words words;
  std::string word;
  bool in_word = false;          // a word has begun, maybe an empty quoted one
  bool first_word_plain = true;  // the first word has no quoted or escaped part
  const auto end_word = [&] {
    words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is emptied before the next word.
    word.clear();
    in_word = false;
  };
  // While words is empty the first word is still being built, so a quoted part seen then belongs
  // to it.
  const auto quoted_part = [&] {
    in_word = true;
    if (words.empty()) first_word_plain = false;
  };

  const std::size_t n = script.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = script[i];
    if (is_blank(c)) {
      if (in_word) end_word();
      ++i;
    } else if (c == '\'') {
      const std::size_t close = script.find('\'', i + 1);
      if (close == std::string_view::npos) return refuse("unterminated '...'");
      quoted_part();
      word.append(script.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      // "$@" counts only as a whole word. In "$@"x the test fails, and the quoted part below
      // refuses the $.
      if (!in_word && script.substr(i, 4) == "\"$@\"" && (i + 4 == n || is_blank(script[i + 4]))) {
        if (words.empty()) first_word_plain = false;
        words.insert(words.end(), positional.begin(), positional.end());
        i += 4;
        continue;
      }
      quoted_part();
      ++i;
      while (true) {
        if (i >= n) return refuse("unterminated \"...\"");
        const char d = script[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Before any other character the backslash is literal: \q stays \q. An escaped line break
        // vanishes together with its backslash.
        if (d == '\\' && i + 1 < n &&
            std::string_view("$`\"\\\n").find(script[i + 1]) != std::string_view::npos) {
          if (script[i + 1] != '\n') word += script[i + 1];
          i += 2;
          continue;
        }
        if (d == '$' || d == '`') return refuse(describe(d) + " inside \"...\"");
        word += d;
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 == n) {
        quoted_part();
        word += '\\';
        ++i;
      } else if (script[i + 1] == '\n') {
        // in_word is left alone, so a word can go on across the break: a, backslash, line break, b
        // reads as ab.
        i += 2;  // a line continuation joins the two lines
      } else {
        quoted_part();
        word += script[i + 1];
        i += 2;
      }
    } else if (kRefusedUnquoted.find(c) != std::string_view::npos ||
               (!in_word && kRefusedAtWordStart.find(c) != std::string_view::npos)) {
      return refuse(describe(c));
    } else if (c == '=' && words.empty()) {
      // Only the first word is affected; in git -c a=b the = is an ordinary character.
      return refuse("assignment");
    } else {
      in_word = true;
      word += c;
      ++i;
    }
  }
  if (in_word) end_word();
  // Also reached by "$@" alone when there are no positional parameters.
  if (words.empty()) return refuse("empty command");
  // Quoting takes away a reserved word's meaning, so 'if' is accepted as a program name while a
  // bare if is refused.
  if (first_word_plain) {
    for (const std::string_view reserved : kReservedWords) {
      if (words.front() == reserved) return refuse("reserved word '" + words.front() + "'");
    }
  }
  return words;
}

Result<std::vector<std::string>, std::string> command_to_run(const std::vector<std::string>& argv) {
  if (argv.size() < 3 || argv[1] != "-c") {
    return Err{std::string("only 'sh -c COMMAND [NAME [ARG...]]' is supported")};
  }
  std::vector<std::string> positional;
  // argv[3] is NAME and is dropped; the parameters start at index 4.
  if (argv.size() > 4) positional.assign(argv.begin() + 4, argv.end());
  return parse_simple_command(argv[2], positional);
}

std::string quote_for_ms_crt(std::string_view word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(word);
  }
  std::string quoted = "\"";
  std::size_t i = 0;
  while (true) {
    // Backslashes are counted as a run because their meaning depends on what follows. In a\"b the
    // run of 1 before the quote becomes 1 * 2 + 1 = 3; before an ordinary character it is copied
    // unchanged.
    std::size_t backslashes = 0;
    while (i < word.size() && word[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == word.size()) {
      // Before the closing quote every backslash is doubled.
      quoted.append(backslashes * 2, '\\');
      break;
    }
    if (word[i] == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += word[i++];
  }
  quoted += '"';
  return quoted;
}

std::string ms_crt_command_line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    // A quoted word is never empty, since an empty one becomes "", so line is empty only before
    // the first word.
    if (!line.empty()) line += ' ';
    line += quote_for_ms_crt(word);
  }
  return line;
}

}  // namespace zem::testing::sh
